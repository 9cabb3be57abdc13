#pragma once
// A regular file opened for reading, closed when the object goes. Opening
// never waits: a FIFO or device that a show file names is refused, not read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace lw::multisync::detail {

struct FileError {
  std::error_code code;
  std::string text;
};

class ReadOnlyFile {
 public:
  static std::expected<ReadOnlyFile, FileError> open(const std::filesystem::path& path);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  std::uint64_t size() const { return size_; }
  // Fills `size` bytes at `offset`; a file that ends first is an error
  // ("failed to fill whole buffer").
  std::optional<FileError> read_exact_at(std::uint64_t offset, unsigned char* out, std::size_t size) const;
  // The whole file, refused when it is longer than `cap` bytes.
  std::expected<std::string, FileError> read_all(std::uint64_t cap) const;

 private:
  ReadOnlyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

}  // namespace lw::multisync::detail
