#pragma once
// The Linux sound system's view of a running playback stream, read from the
// text files under /proc/asound (a parameter, so tests use a temp tree).
// Only reads; every unreadable folder or file or malformed value gives
// nothing (or invalid parameters). Blocking: call off the runtime's threads.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lw::fpp {

inline constexpr std::string_view kAsoundRoot = "/proc/asound";

struct PcmStatus {
  double tstamp = 0;        // seconds
  std::int64_t delay = 0;   // frames
  std::uint64_t hw_ptr = 0; // frames
  bool running = false;     // "state" reads RUNNING exactly
  friend bool operator==(const PcmStatus&, const PcmStatus&) = default;
};

struct HwParams {
  bool valid = false;  // all three read, none 0
  std::uint32_t rate = 0;         // frames per second
  std::uint32_t period_size = 0;  // frames
  std::uint32_t buffer_size = 0;  // frames
  friend bool operator==(const HwParams&, const HwParams&) = default;
};

// The value of the first "key: value" line whose trimmed key matches,
// trimmed; nothing when no line has that key.
std::optional<std::string_view> proc_value(std::string_view text, std::string_view key);
// The first run of ASCII digits as a 32-bit number.
std::optional<std::uint32_t> first_digits_u32(std::string_view value);

std::optional<PcmStatus> parse_pcm_status(std::string_view text);
HwParams parse_hw_params(std::string_view text);

// The one running playback substream (card*/pcm*p/sub*) under `root`;
// nothing when none or several run.
std::optional<std::filesystem::path> read_alsa_pcm_status(const std::filesystem::path& root);
std::optional<PcmStatus> read_pcm_status(const std::filesystem::path& substream);
HwParams read_hw_params(const std::filesystem::path& substream);

// A small file of the box read whole, at most `cap` bytes (more is a failure
// with "larger than a ref file"'s kind, EFBIG); FIFOs and devices are refused
// without blocking. The error code tells a missing file (ENOENT) apart.
[[nodiscard]] std::expected<std::string, std::error_code> read_file_text(const std::filesystem::path& path, std::uint64_t cap);
// The same with every failure as nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t cap = 1u << 20);

}  // namespace lw::fpp
