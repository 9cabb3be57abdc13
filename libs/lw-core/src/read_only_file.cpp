/*
 * Owns the descriptor of one regular file and reads from it by explicit offset. Both open and
 * adopt end in the same check, so an object exists only for a regular file. The reads use pread
 * and leave the descriptor's own position alone, so their order does not matter.
 */
#include "lw/core/read_only_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace lw::core {
namespace {

FileError from_errno(int e) {
  const std::error_code code(e, std::system_category());
  return {code, code.message()};
}

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lw_file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_a_regular_file() noexcept {
  // A single object, because error codes compare their categories by address.
  static const FileCategory category;
  return {1, category};
}

std::expected<ReadOnlyFile, FileError> ReadOnlyFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open return at once on a FIFO with no writer; adopt then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(from_errno(errno));
  return adopt(fd);
}

// Takes ownership of `fd` in every case: it is closed here on failure and by the destructor
// otherwise.
std::expected<ReadOnlyFile, FileError> ReadOnlyFile::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(from_errno(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(from_errno(EISDIR));
    return std::unexpected(FileError{not_a_regular_file(), "not a regular file"});
  }
  // Size and time are those of this moment; they do not follow later writes.
  return ReadOnlyFile(fd, std::uint64_t(st.st_size), st.st_mtim);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(other.fd_), size_(other.size_), modified_(other.modified_) {
  // Keeps the moved-from object's destructor from closing the descriptor now held here.
  other.fd_ = -1;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileError> ReadOnlyFile::read_exact_at(std::uint64_t offset, unsigned char* out,
                                                     std::size_t size) const {
  // Compared by subtraction so that the sum of offset and size, which could wrap, is not formed.
  if (offset > std::uint64_t(std::numeric_limits<off_t>::max()) - size)
    return FileError{std::make_error_code(std::errc::invalid_argument), "invalid seek to an overflowing position"};
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, out + done, size - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    // The file ended before `size` bytes were read; a partial result counts as failure.
    if (n == 0) return FileError{std::make_error_code(std::errc::io_error), "failed to fill whole buffer"};
    done += std::size_t(n);
  }
  return std::nullopt;
}

// Makes one successful read only: the count may be less than `size`, and 0 means the end of the
// file.
std::expected<std::size_t, FileError> ReadOnlyFile::read_at(std::uint64_t offset, unsigned char* out,
                                                            std::size_t size) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, out, size, off_t(offset));
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return std::unexpected(from_errno(errno));
  }
}

std::expected<std::string, FileError> ReadOnlyFile::read_all(std::uint64_t cap) const {
  std::string out;
  // Room for the whole file up front (never past the cap): grown by doubling
  // instead, a 15 MB file is copied several times over and faults in fresh
  // pages at every step.
  if (struct stat st {}; ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), cap)));
  unsigned char buf[65536];
  // Reads until pread gives 0 and does not rely on the reported size, so files that grow, or that
  // report size 0 as those in /proc do, are read to their end.
  for (;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, off_t(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) return out;
    // Tested before the append, so the result never exceeds the cap. With a cap of 10, a file of
    // 10 bytes passes and one of 11 fails.
    if (out.size() + std::size_t(n) > cap)
      return std::unexpected(
          FileError{std::make_error_code(std::errc::file_too_large), "longer than " + std::to_string(cap) + " bytes"});
    out.append(reinterpret_cast<const char*>(buf), std::size_t(n));
  }
}

}  // namespace lw::core
