#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace lw::platform {

// Whether a process with this id exists. A process owned by another user
// counts as alive. An id that cannot name a single process (0, or beyond the
// system's id range) is not alive: it is never handed to a call that would
// read it as a process group.
bool process_alive(std::uint64_t pid) noexcept;

// The full path of the running program's executable, as the system records it.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> current_executable_path();

// What a finished program left: its exit status (none when a signal ended
// it) and everything it wrote to standard output.
struct ProgramOutput {
  std::optional<int> exit_status;
  std::string standard_output;
};

// Runs `program` (looked up on PATH when it has no slash) with exactly
// `arguments`, never through a shell, and waits for it. Standard input is
// the null device, standard error is discarded, standard output is captured
// up to `max_output` bytes (the rest is read and dropped). The child inherits
// no descriptor beyond 0-2. Blocking. Fails when the program cannot start.
[[nodiscard]] std::expected<ProgramOutput, std::error_code> run_program(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::size_t max_output = 64 * 1024);

// Starts `program` (an exact path, never through a shell) with exactly
// `arguments` and lets it run on its own: in a session of its own, with
// standard input, output and error on the null device, no other descriptor
// inherited, the environment and working folder of this process. The
// program is not a child of this process, so nothing here ever has to reap
// it. Returns its process id, or the error that kept it from starting (a
// missing or non-executable program included), in which case nothing is
// left running.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments);

}  // namespace lw::platform
