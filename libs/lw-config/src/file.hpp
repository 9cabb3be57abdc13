#pragma once
// Reading the configuration file whole, with what a save needs to tell later
// whether someone else changed it.
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace lw::config::detail {

struct FileSnapshot {
  std::string bytes;
  std::uint64_t size = 0;
  std::timespec modified{};

  bool same_as(const FileSnapshot& other) const noexcept {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && bytes == other.bytes;
  }
};

// The file's bytes, size and modification time, or the failing call's error
// (no_such_file_or_directory for a missing file, core::not_a_regular_file()
// for a FIFO or device, ConfigErrc::too_long past kMaxConfigBytes, a refusal
// of core::atomic_write_category() for a link the program does not follow).
std::expected<FileSnapshot, std::error_code> read_snapshot(const std::filesystem::path& path);

}  // namespace lw::config::detail
