#include "lw/app/host_platform.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "lw/app/text_input.hpp"
#include "lw/core/unicode.hpp"

namespace lw::app {

namespace {

// os-release and the firmware's names are a few dozen bytes; a file longer
// than this is not one of them.
constexpr std::size_t kHostFileCap = 4096;
// The report's platform texts are at most this long.
constexpr std::size_t kPlatformTextChars = 128;

// Trimmed, without the device tree's closing NUL, cut to the report's
// length on a character boundary; nothing for an empty text or one of the
// texts firmware leaves where the maker wrote nothing.
std::optional<std::string> platform_text(std::string text) {
  std::erase(text, '\0');
  text = core::trim_white_space(text);
  static constexpr std::array<std::string_view, 6> kPlaceholders{
      "To be filled by O.E.M.", "To Be Filled By O.E.M.", "Default string", "System Product Name",
      "System manufacturer", "Not Applicable"};
  if (text.empty() || std::find(kPlaceholders.begin(), kPlaceholders.end(), text) != kPlaceholders.end())
    return std::nullopt;
  return first_chars(text, kPlatformTextChars);
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  auto text = read_utf8_file(path, kHostFileCap);
  if (!text) return std::nullopt;
  return platform_text(std::move(*text));
}

// One KEY=value line of os-release; the value may be quoted.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(key) || line.substr(key.size()).rfind('=', 0) != 0) continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;  // shell-style escapes: \" \\ \$ \`
      out += value[i];
    }
    return platform_text(std::move(out));
  }
  return std::nullopt;
}

std::optional<std::string> os_name(const std::filesystem::path& root) {
  auto text = read_utf8_file(root / "etc/os-release", kHostFileCap);
  if (!text) text = read_utf8_file(root / "usr/lib/os-release", kHostFileCap);
  if (!text) return std::nullopt;
  if (auto pretty = os_release_value(*text, "PRETTY_NAME")) return pretty;
  auto name = os_release_value(*text, "NAME");
  auto version = os_release_value(*text, "VERSION");
  if (name && version) return platform_text(*name + " " + *version);
  return name;
}

}  // namespace

std::optional<uplink::PlayerPlatform> read_host_platform(const std::filesystem::path& root) {
  uplink::PlayerPlatform platform;
  platform.os = os_name(root);
  platform.model = file_text(root / "proc/device-tree/model");
  if (!platform.model) {
    platform.model = file_text(root / "sys/class/dmi/id/product_name");
    platform.name = file_text(root / "sys/class/dmi/id/sys_vendor");
  }
  if (!platform.os && !platform.model && !platform.name) return std::nullopt;
  return platform;
}

}  // namespace lw::app
