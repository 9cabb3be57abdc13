/*
 * Reads ALSA's text files under a given root to find the playback substream in use and to turn its
 * status and hardware parameters into numbers. Each read goes through a size-capped file reader,
 * then a "key : value" line lookup, then strict number parsing. A failure at any stage gives an
 * empty or default result, except in the reader that hands back an error code. The functions share
 * no state, so a substream path found earlier can be read again later, and that read may then give
 * nothing.
 */
#include "lw/fpp/alsa.hpp"

#include "box_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "lw/core/read_only_file.hpp"
#include "lw/core/text.hpp"

namespace lw::fpp {

namespace fs = std::filesystem;

namespace {

// Takes off one sign, reads the rest and negates at the end, so "-inf" gives minus infinity.
// Infinity and NaN words count as values in any letter case, so a result need not be finite.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign must be refused here because from_chars takes a leading minus itself: "--5"
  // would otherwise come out as 5.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  const std::string lower = core::ascii_lower(s);
  std::optional<double> value;
  if (lower == "inf" || lower == "infinity") {
    value = INFINITY;
  } else if (lower == "nan") {
    value = NAN;
  } else {
    value = detail::parse_whole<double>(s);
  }
  if (value && negative) *value = -*value;
  return value;
}

// An unreadable directory gives an empty list, and an error midway keeps the entries gathered so
// far. The order is unspecified.
std::vector<fs::directory_entry> list(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::string entry_name(const fs::directory_entry& e) { return core::to_valid_utf8(e.path().filename().string()); }

}  // namespace

std::expected<std::string, std::error_code> read_file_text(const fs::path& path, std::uint64_t cap) {
  auto file = core::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error().code);
  // /proc files report a size of 0, so the cap is checked on what was read.
  auto text = file->read_all(cap);
  // An error that carries no code is reported as file_too_large, so the caller never gets an error
  // that tests as success.
  if (!text) return std::unexpected(text.error().code ? text.error().code : std::make_error_code(std::errc::file_too_large));
  return std::move(*text);
}

std::optional<std::string> read_small_file(const fs::path& path, std::uint64_t cap) {
  auto text = read_file_text(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The first line with the key wins. The split is at the first colon, so a value may itself contain
// colons.
std::optional<std::string_view> proc_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (detail::trim_ascii_space(line.substr(0, colon)) == key) return detail::trim_ascii_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Takes the first run of digits and ignores what surrounds it: "44100 (44100/1)" gives 44100. A
// run beyond 32 bits gives nothing.
std::optional<std::uint32_t> first_digits_u32(std::string_view value) {
  const std::size_t start = value.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
  return detail::parse_whole<std::uint32_t>(value.substr(start, end - start));
}

// All four fields must be present and parse, or there is no result; a closed substream's lone word
// "closed" has no state line and ends here. A state other than RUNNING still gives a result, with
// running false.
std::optional<PcmStatus> parse_pcm_status(std::string_view text) {
  PcmStatus out;
  auto state = proc_value(text, "state");
  if (!state) return std::nullopt;
  out.running = *state == "RUNNING";
  auto tstamp = proc_value(text, "tstamp");
  if (!tstamp) return std::nullopt;
  auto t = parse_float(*tstamp);
  if (!t) return std::nullopt;
  out.tstamp = *t;
  auto delay = proc_value(text, "delay");
  if (!delay) return std::nullopt;
  // The delay may be negative, unlike hw_ptr below.
  auto dv = detail::parse_signed_digits(*delay);
  if (!dv) return std::nullopt;
  out.delay = *dv;
  auto hw = proc_value(text, "hw_ptr");
  if (!hw) return std::nullopt;
  auto hv = detail::parse_plus_digits<std::uint64_t>(*hw);
  if (!hv) return std::nullopt;
  out.hw_ptr = *hv;
  return out;
}

// All or nothing: one missing, unreadable or zero figure leaves the default HwParams.
HwParams parse_hw_params(std::string_view text) {
  HwParams out;
  auto take = [&](std::string_view key) -> std::optional<std::uint32_t> {
    auto v = proc_value(text, key);
    return v ? first_digits_u32(*v) : std::nullopt;
  };
  auto rate = take("rate");
  auto period = take("period_size");
  auto buffer = take("buffer_size");
  if (!rate || !period || !buffer || *rate == 0 || *period == 0 || *buffer == 0) return out;
  return HwParams{true, *rate, *period, *buffer};
}

std::optional<PcmStatus> read_pcm_status(const fs::path& substream) {
  auto text = read_small_file(substream / "status");
  if (!text) return std::nullopt;
  return parse_pcm_status(*text);
}

HwParams read_hw_params(const fs::path& substream) {
  auto text = read_small_file(substream / "hw_params");
  if (!text) return {};
  return parse_hw_params(*text);
}

// Returns the path of the running playback substream, not its status, and only when exactly one is
// running. The scan goes on after a match because a second one makes the choice ambiguous.
std::optional<fs::path> read_alsa_pcm_status(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  std::optional<fs::path> found;
  std::size_t running = 0;
  for (const auto& card : list(root)) {
    const std::string name = entry_name(card);
    // Accepts "card" or "card0" but not "cards", whose tail is not a number.
    if (!name.starts_with("card") || !(name.size() == 4 || detail::all_digits(std::string_view(name).substr(4)))) continue;
    for (const auto& device : list(card.path())) {
      const std::string dname = entry_name(device);
      // The final "p" marks playback: "pcm0p" passes, the capture device "pcm0c" does not.
      if (dname.size() < 3 || !dname.starts_with("pcm") || !dname.ends_with("p")) continue;
      for (const auto& sub : list(device.path())) {
        const std::string sname = entry_name(sub);
        if (sname.size() < 3 || !sname.starts_with("sub")) continue;
        auto status = read_pcm_status(sub.path());
        if (status && status->running) {
          ++running;
          found = sub.path();
        }
      }
    }
  }
  if (running != 1) return std::nullopt;
  return found;
}

}  // namespace lw::fpp
