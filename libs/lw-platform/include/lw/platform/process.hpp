#pragma once
#include <cstdint>

namespace lw::platform {

// Whether a process with this id exists. A process owned by another user
// counts as alive. An id that cannot name a single process (0, or beyond the
// system's id range) is not alive: it is never handed to a call that would
// read it as a process group.
bool process_alive(std::uint64_t pid) noexcept;

}  // namespace lw::platform
