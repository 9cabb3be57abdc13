#pragma once
// The state files of the directive shell and the local disable: read whole,
// written whole through "<name>.tmp" and a rename, flushed to the device
// before the rename, after creating the missing folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lw::fpp::detail {

// The file's text; a missing file is std::errc::no_such_file_or_directory.
std::expected<std::string, std::error_code> read_state_file(const std::filesystem::path& path, std::uint64_t cap);

std::error_code write_state_file(const std::filesystem::path& path, std::string_view text);

bool is_missing(const std::error_code& ec) noexcept;

}  // namespace lw::fpp::detail
