#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lw::media {
namespace {

class MediaFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lw_media"; }
  std::string message(int code) const override {
    return code == kNotRegularFile ? "not a regular file" : "unknown media file error";
  }
};

}  // namespace

const std::error_category& media_file_category() noexcept {
  static const MediaFileCategory category;
  return category;
}

int open_regular_file(const std::filesystem::path& path, std::error_code& error) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = {errno, std::system_category()};
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISREG(st.st_mode) ? std::error_code{errno, std::system_category()}
                                : std::error_code{kNotRegularFile, media_file_category()};
    ::close(fd);
    return -1;
  }
  // Regular files ignore O_NONBLOCK; cleared all the same so reads stay plain.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  error.clear();
  return fd;
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::error_code& error) {
  const int fd = open_regular_file(path, error);
  if (fd < 0) return {};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = {errno, std::system_category()};
      break;
    }
    if (n == 0) break;
    // Checked as it arrives: the file may grow while it is read.
    if (std::size_t(n) > max_bytes - text.size()) {
      error = std::make_error_code(std::errc::file_too_large);
      break;
    }
    text.append(buffer, std::size_t(n));
  }
  ::close(fd);
  if (error) text.clear();
  return text;
}

}  // namespace lw::media
