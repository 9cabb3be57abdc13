#include "file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lw::config::detail {

std::expected<FileSnapshot, std::error_code> read_snapshot(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  FileSnapshot snap;
  std::error_code ec;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = std::error_code(errno, std::system_category());
  } else {
    snap.size = static_cast<std::uint64_t>(st.st_size);
    snap.modified = st.st_mtim;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = std::error_code(errno, std::system_category());
        break;
      }
      if (n == 0) break;
      snap.bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return snap;
}

}  // namespace lw::config::detail
