/*
 * Undoes the flattening of a config file, where section keys sit at the top level and section
 * headers have become settings with an empty value. read_flattened_keys blanks those header lines,
 * parses the rest, then moves each top-level key that the key table gives to a section back into
 * it. The findings become a report, held for the whole process under a mutex and logged only when
 * it differs from the one before.
 */
#include "lw/config/flattened.hpp"

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "keys.hpp"
#include "lines.hpp"
#include "lw/log/log.hpp"
#include "text.hpp"

namespace lw::config {
namespace {

constexpr auto kV2Keys = detail::keys_of<detail::key_count("v2")>("v2");
constexpr auto kAudienceKeys = detail::keys_of<detail::key_count("audience")>("audience");
constexpr auto kUpdateKeys = detail::keys_of<detail::key_count("update")>("update");
constexpr std::array<SectionKeys, 3> kSectionKeys = {SectionKeys{detail::kSections[0], kV2Keys},
                                                     SectionKeys{detail::kSections[1], kAudienceKeys},
                                                     SectionKeys{detail::kSections[2], kUpdateKeys}};
// The key lists above are paired with kSections by index, so a reordered table must fail to build
// here instead of giving a section another one's keys.
static_assert(detail::kSections[0] == "v2" && detail::kSections[1] == "audience" && detail::kSections[2] == "update");

// The last report that was logged, for the whole process.
std::mutex last_report_mutex;
// Guarded by last_report_mutex. It holds nothing before the first successful read and after one
// that found nothing to repair.
std::optional<std::string> last_flattened_report;

std::string join_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

void log_flattened_warning(const std::string& report) {
  lw::log::warn("lw_config::flattened",
                "plugin config was flattened by FPP's settings API; read these keys from the top level, and the next "
                "config save writes them back into their sections",
                {{"keys", report}});
}

}  // namespace

std::span<const SectionKeys> section_keys() { return kSectionKeys; }

// The first section listing the key wins, so a key name must stay unique across sections for its
// recovery to be unambiguous.
std::optional<std::string_view> flattened_key_section(std::string_view key) {
  for (const SectionKeys& s : kSectionKeys)
    for (const std::string_view k : s.keys)
      if (k == key) return s.section;
  return std::nullopt;
}

// '[v2] = ""' gives the name 'v2' and an empty quoted value, so it is a marker. A plain '[v2]' has
// no '=' and stays a real header; '[v2]=x' carries a value and is left for the lint to refuse.
std::optional<std::string_view> flattened_marker_section(std::string_view line) {
  line = detail::trim(line);
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(1, close - 1);
  std::string_view rest = detail::trim(line.substr(close + 1));
  if (!rest.starts_with('=')) return std::nullopt;
  rest = detail::trim(rest.substr(1));
  if (!rest.empty() && rest != "\"\"") return std::nullopt;
  for (const SectionKeys& s : kSectionKeys)
    if (s.section == name) return s.section;
  return std::nullopt;
}

std::expected<IniDocument, ConfigWarning> read_flattened_keys(std::string_view text) {
  text = detail::strip_bom(text);

  std::vector<std::string> recovered, stale, markers;
  std::string blanked;  // built only when a marker line is present
  const std::vector<detail::Line> lines = detail::split_lines(text);
  bool any_marker = false;
  for (const detail::Line& line : lines) any_marker = any_marker || flattened_marker_section(line.content).has_value();
  if (any_marker) {
    blanked.reserve(text.size());
    for (const detail::Line& line : lines) {
      if (const auto section = flattened_marker_section(line.content)) {
        markers.push_back("[" + std::string(*section) + "]");
      } else {
        blanked += line.content;
      }
      // The line end stays even for a blanked marker, so line numbers in parse warnings still
      // match the file.
      blanked += line.end;
    }
    text = blanked;
  }

  auto loaded = parse_ini_text(text);
  if (!loaded) return loaded;
  IniDocument& doc = *loaded;

  struct Moved {
    std::string_view section;
    std::string key, value;
  };
  // Copied out first, because removing entries while walking them would invalidate the loop.
  std::vector<Moved> moved;
  for (const auto& [key, value] : doc.sections().front().entries)
    if (const auto section = flattened_key_section(key)) moved.push_back({*section, key, value});

  for (Moved& m : moved) {
    doc.remove(std::nullopt, m.key);
    std::string entry = "[" + std::string(m.section) + "] " + m.key;
    // A value already in its section wins: with 'player=a' at the top and 'player=b' under [v2], b
    // stays and a is dropped as stale.
    if (doc.get(m.section, m.key)) {
      stale.push_back(std::move(entry));
    } else {
      doc.set(m.section, m.key, std::move(m.value));
      recovered.push_back(std::move(entry));
    }
  }

  std::optional<std::string> report;
  if (!recovered.empty() || !stale.empty() || !markers.empty())
    report = "recovered: " + join_or_none(recovered) + "; stale top-level copies: " + join_or_none(stale) +
             "; markers: " + join_or_none(markers);

  bool log_it = false;
  {
    std::lock_guard lock(last_report_mutex);
    // A read with nothing to repair clears the held report, so the same flattening coming back
    // later is logged again.
    if (report != last_flattened_report) {
      log_it = report.has_value();
      last_flattened_report = report;
    }
  }
  // Logged outside the lock: a log writer must never wait on a loader.
  if (log_it) log_flattened_warning(*report);
  return loaded;
}

// Repeats the held report even if it was logged before, and keeps it.
void log_held_flattened_report() {
  std::optional<std::string> report;
  {
    std::lock_guard lock(last_report_mutex);
    report = last_flattened_report;
  }
  if (report) log_flattened_warning(*report);
}

}  // namespace lw::config
