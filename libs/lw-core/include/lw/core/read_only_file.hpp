#pragma once
// A regular file opened for reading, closed when the object goes. Opening
// never waits: a FIFO or a device put where a file was expected (a media file,
// a show file, a cache) is refused with "not a regular file" instead of
// blocking the opener or feeding it forever. Blocking reads: run them off the
// runtime's io threads.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace lw::core {

struct FileError {
  std::error_code code;  // errno values in the system category
  std::string text;
};

// The code of a path that names something other than a regular file or a
// folder; its message is "not a regular file".
[[nodiscard]] std::error_code not_a_regular_file() noexcept;

class ReadOnlyFile {
 public:
  // Opens `path` as the kernel resolves it, links followed wherever they
  // lie: for the show's files (media, sequences, a player's logs). The
  // program's own files are opened by the rule of lw/core/own_files.hpp.
  [[nodiscard]] static std::expected<ReadOnlyFile, FileError> open(const std::filesystem::path& path);
  // Takes over `fd`, open for reading; refused (and closed) when it is not
  // a regular file.
  [[nodiscard]] static std::expected<ReadOnlyFile, FileError> adopt(int fd);
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  std::uint64_t size() const { return size_; }
  // The modification time when the file was opened.
  std::timespec modified() const { return modified_; }
  // Fills `size` bytes at `offset`; a file that ends first is an error
  // ("failed to fill whole buffer").
  std::optional<FileError> read_exact_at(std::uint64_t offset, unsigned char* out, std::size_t size) const;
  // Up to `size` bytes at `offset`: how many were read, 0 at the end.
  [[nodiscard]] std::expected<std::size_t, FileError> read_at(std::uint64_t offset, unsigned char* out, std::size_t size) const;
  // The whole file, refused when it is longer than `cap` bytes.
  [[nodiscard]] std::expected<std::string, FileError> read_all(std::uint64_t cap) const;

 private:
  ReadOnlyFile(int fd, std::uint64_t size, std::timespec modified) : fd_(fd), size_(size), modified_(modified) {}
  int fd_;
  std::uint64_t size_;
  std::timespec modified_;
};

}  // namespace lw::core
