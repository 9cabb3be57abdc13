#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace lw::platform {

// Whether a process with this id exists. A process owned by another user
// counts as alive. An id that cannot name a single process (0, or beyond the
// system's id range) is not alive: it is never handed to a call that would
// read it as a process group.
bool process_alive(std::uint64_t pid) noexcept;

// The full path of the running program's executable, as the system records it.
std::expected<std::filesystem::path, std::error_code> current_executable_path();

}  // namespace lw::platform
