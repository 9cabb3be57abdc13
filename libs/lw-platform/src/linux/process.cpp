#include "lw/platform/process.hpp"

#include <cerrno>
#include <limits>

#include <signal.h>
#include <sys/types.h>

namespace lw::platform {

bool process_alive(std::uint64_t pid) noexcept {
  // kill() reads 0 and negative ids as process groups, and would probe the
  // wrong processes for an id that does not fit pid_t.
  if (pid == 0 || pid > std::uint64_t(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: it exists but belongs to someone else.
  return errno == EPERM;
}

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

}  // namespace lw::platform
