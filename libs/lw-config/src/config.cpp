/*
 * Turns the text of the configuration file into a ConnectorConfig and answers the questions its
 * settings raise: which player, which media folders, which web hosts, which connector name.
 * read_config takes the bytes from disk, refuses invalid UTF-8 and hands them to parse_config,
 * which walks the kConfigKeys table and lets read_field store each value found under its key's
 * rule. same_settings walks the same table, so one table decides both what is loaded and what
 * counts as a change. The player, the switches and the web hosts stay text in the record; the
 * later functions interpret them on each call, so a misspelt player does not make the load fail.
 */
#include "lw/config/config.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "file.hpp"
#include "lw/config/flattened.hpp"
#include "lw/config/ini.hpp"
#include "lw/config/machine.hpp"
#include "lw/core/read_only_file.hpp"
#include "lw/core/text.hpp"
#include "keys.hpp"
#include "text.hpp"

namespace lw::config {
namespace {

constexpr std::string_view kFileName = "plugin.fpp-lumenweft";
// A host name file is a line; anything longer is not one.
constexpr std::size_t kMaxHostFileBytes = 4096;

// An optional "+" and one or more ASCII digits whose number is at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  // One sign at most is dropped: "+80" gives 80, while "++80" fails in the loop and a lone "+"
  // fails the empty check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against `max` before computing it, so the multiplication cannot
    // wrap. With max 65535 and "65536", value is 6553 at the last digit and (65535 - 6) / 10 is
    // 6552, so it is refused; for "65535" the bound is 6553 and it passes. `max` must be at least
    // 9, or max - digit could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A value under its key's rule, as text; nullopt when the rule leaves the
// field absent. Numbers are not text and never come here.
std::optional<std::string> text_under(std::string_view value, detail::ValueRule rule) {
  switch (rule) {
    // An empty value stays present here, so a key written with nothing after it differs from a
    // missing key.
    case detail::ValueRule::as_written: return std::string(value);
    case detail::ValueRule::not_empty:
      if (value.empty()) return std::nullopt;
      return std::string(value);
    // Blankness is tested on the trimmed text but the value is kept as written: " a " stays " a "
    // here and becomes "a" under trimmed_not_blank.
    case detail::ValueRule::not_blank:
      if (detail::trim(value).empty()) return std::nullopt;
      return std::string(value);
    case detail::ValueRule::trimmed_not_blank: {
      const std::string_view t = detail::trim(value);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    case detail::ValueRule::number: break;
  }
  assert(false && "a number rule on a text field");
  return std::nullopt;
}

// Stores one raw value into its field of the record.
void read_field(ConnectorConfig& c, const detail::ConfigKey& k, std::string_view value) {
  std::visit(
      [&]<class Field>(Field field) {
        if constexpr (std::is_same_v<Field, detail::TextField>) {
          c.*field = text_under(value, k.rule);
        } else if constexpr (std::is_same_v<Field, detail::PathField>) {
          // A path or port that its rule refuses leaves the field as the record was constructed,
          // whereas the text and number branches overwrite it with an absent value. Port "70000"
          // therefore changes nothing.
          if (auto text = text_under(value, k.rule)) c.*field = std::filesystem::path(std::move(*text));
        } else if constexpr (std::is_same_v<Field, detail::PortField>) {
          if (const auto n = parse_number(value, 65535)) c.*field = static_cast<std::uint16_t>(*n);
        } else {
          c.*field = parse_number(value, UINT64_MAX);
        }
      },
      k.field);
}

// Whether FPP's standard media folders stand in for absent ones. A player text that cannot be
// parsed counts as fpp here, although configured_player reports it as an error.
bool fpp_defaults_apply(const ConnectorConfig& config) {
  if (!config.player) return true;
  const auto kind = parse_player_kind(*config.player);
  return !kind || *kind == PlayerKind::Fpp;
}

}  // namespace

bool is_fpp_box(const std::filesystem::path& fpp_media) {
  std::error_code ec;
  // The error_code overload keeps this from throwing on a file system error; a folder that cannot
  // be examined counts as absent.
  return std::filesystem::is_directory(fpp_media, ec);
}

std::filesystem::path config_file_path() { return config_dir() / kFileName; }

std::filesystem::path machine_config_file_path(const std::filesystem::path& fpp_media) {
  // The FPP plugin and FPP's settings page share this one file with us.
  if (is_fpp_box(fpp_media)) return fpp_media / "config" / kFileName;
  return config_file_path();
}

std::filesystem::path default_state_dir() { return config_dir(); }

// Compares the spelling by component, without looking at the disk: "/a/./b/" equals "/a/b", but
// ".." and links are not resolved. A leading "." is kept, so "./a" and "a" differ.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Empty components (a trailing or doubled separator) and "." after the
  // first component name nothing.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (part.empty()) continue;
      if (part == "." && !out.empty()) continue;
      out.push_back(part);
    }
    return out;
  };
  return components(a) == components(b);
}

bool same_settings(const ConnectorConfig& a, const ConnectorConfig& b) {
  // A field without a row in kConfigKeys is not compared, so a change to it alone would look like
  // no change and a reload would not wake the receivers.
  for (const detail::ConfigKey& k : detail::kConfigKeys) {
    const bool same = std::visit(
        [&]<class Field>(Field field) {
          if constexpr (std::is_same_v<Field, detail::PathField>) {
            const auto& x = a.*field;
            const auto& y = b.*field;
            if (x.has_value() != y.has_value()) return false;
            return !x || same_path(*x, *y);
          } else {
            return a.*field == b.*field;
          }
        },
        k.field);
    if (!same) return false;
  }
  return true;
}

std::expected<ConnectorConfig, ConfigWarning> read_config(const std::filesystem::path& path) {
  auto snap = detail::read_snapshot(path);
  if (!snap) return std::unexpected(warning::Read{snap.error()});
  // Reported as `Read`, so is_io_failure is true for it and the text never reaches the parser.
  if (!core::is_valid_utf8(snap->bytes)) return std::unexpected(warning::Read{make_error_code(ConfigErrc::not_utf8)});
  return parse_config(snap->bytes);
}

std::expected<ConnectorConfig, ConfigWarning> parse_config(std::string_view text) {
  auto loaded = read_flattened_keys(text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const IniDocument& doc = *loaded;
  ConnectorConfig c;
  // Keys absent from the document leave their fields as constructed. `value` is a view into `doc`,
  // so read_field has to copy what it keeps while `loaded` is alive.
  for (const detail::ConfigKey& k : detail::kConfigKeys)
    if (const auto value = doc.get(detail::section_of(k), k.key)) read_field(c, k, *value);
  return c;
}

namespace {
// UnknownPlayer::display spells these words out again, so a change here needs the same change
// there.
constexpr std::array<std::string_view, 4> kPlayerKindWords{"fpp", "xschedule", "ezplayer", "lor"};
}  // namespace

// The argument's value is unused; its type selects the overload.
std::span<const std::string_view> words(PlayerKind) noexcept { return kPlayerKindWords; }


std::string UnknownPlayer::display() const {
  return "unknown [v2] player `" + text + "` (expected fpp, xschedule, ezplayer or lor)";
}

std::expected<PlayerKind, UnknownPlayer> parse_player_kind(std::string_view text) {
  const std::string_view t = detail::trim(text);
  // Case is ignored and surrounding blanks are dropped, so " FPP " is accepted; the error carries
  // the trimmed text.
  if (const auto kind = wire::parse_word<PlayerKind>(t, core::ascii_iequals)) return *kind;
  return std::unexpected(UnknownPlayer{std::string(t)});
}

FppSupport fpp_support(bool windows, bool fpp_box) noexcept {
  if (windows) return FppSupport::none;
  return fpp_box ? FppSupport::default_player : FppSupport::when_chosen;
}

// An unknown word is an error under every `support`, but a valid "fpp" where FPP cannot run gives
// no player rather than an error. An absent setting means fpp under default_player alone.
std::expected<std::optional<PlayerKind>, UnknownPlayer> configured_player(const ConnectorConfig& config,
                                                                          FppSupport support) {
  if (!config.player) {
    if (support == FppSupport::default_player) return PlayerKind::Fpp;
    return std::nullopt;
  }
  auto kind = parse_player_kind(*config.player);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == PlayerKind::Fpp && support == FppSupport::none) return std::nullopt;
  return *kind;
}

// The two-state form: false behaves like default_player and true like none. It has no equivalent
// of when_chosen, so with false an absent setting gives Fpp even away from an FPP box.
std::expected<std::optional<PlayerKind>, UnknownPlayer> configured_player(const ConnectorConfig& config,
                                                                          bool fpp_unavailable) {
  if (!config.player) return fpp_unavailable ? std::nullopt : std::optional(PlayerKind::Fpp);
  auto kind = parse_player_kind(*config.player);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == PlayerKind::Fpp && fpp_unavailable) return std::nullopt;
  return *kind;
}

// Music folder first, then videos, each set value taking precedence over FPP's default. With
// player "lor" and neither folder set the list is empty.
std::vector<std::filesystem::path> media_folders(const ConnectorConfig& config) {
  const bool fpp = fpp_defaults_apply(config);
  std::vector<std::filesystem::path> folders;
  if (config.media_dir) {
    folders.push_back(*config.media_dir);
  } else if (fpp) {
    folders.emplace_back("/home/fpp/media/music");
  }
  std::optional<std::filesystem::path> second;
  if (config.videos_dir) {
    // A videos_dir that is set but empty switches the second folder off instead of falling back to
    // the default.
    if (!config.videos_dir->empty()) second = *config.videos_dir;
  } else if (fpp) {
    second = "/home/fpp/media/videos";
  }
  // Keeps one folder from being listed twice: "/srv/show" and "/srv/show/" give a single entry, in
  // the first spelling.
  if (second && (folders.empty() || !same_path(folders.front(), *second))) folders.push_back(*second);
  return folders;
}

// Anything outside the four words is false, including blank text; setting_is_not_false leans the
// other way, so "maybe" is false here and true there.
bool setting_is_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = core::ascii_lower(detail::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool setting_is_true(const ConnectorConfig& config) { return setting_is_true(config.V2); }

bool setting_is_not_false(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string v = core::ascii_lower(detail::trim(*value));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool switch_call_home_enabled(const ConnectorConfig& config) { return setting_is_not_false(config.switch_call_home); }

namespace {

// A [v2] web_hosts entry read as the host it names: a port (":8089") and a
// final dot are what a Host header or an address bar adds to a name, so the
// entry names the host without them. None when what is left is neither a
// DNS name (letters, digits, '-' and '_' in labels of 1 to 63) nor an IPv6
// address in brackets.
std::optional<std::string> web_host_of(std::string_view entry) {
  std::string_view host = entry;
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  // A colon before the closing bracket belongs to the address: "[::1]" has no port, while
  // "[::1]:8089" is cut to "[::1]".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = host.substr(colon + 1);
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A second colon outside brackets is an IPv6 address written without
    // them, not a port.
    if (!digits) return std::nullopt;
    // "::1" would otherwise pass as host ":" with port 1.
    if (bracket == std::string_view::npos && host.substr(0, colon).find(':') != std::string_view::npos)
      return std::nullopt;
    host = host.substr(0, colon);
  }
  // Runs after the port is cut, so "show.local.:8089" becomes "show.local". One dot is removed;
  // "a.." keeps its second and is refused by the last label check.
  if (host.size() > 1 && host.back() == '.' && host.front() != '[') host.remove_suffix(1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string_view inner = host.substr(1, host.size() - 2);
    const bool v6 = std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!v6 || inner.find(':') == std::string_view::npos) return std::nullopt;
    return core::ascii_lower(host);
  }
  if (host.empty() || host.size() > 253) return std::nullopt;
  // Characters since the last dot. Zero at a dot means an empty label, as in ".a" or "a..b".
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed || ++label > 63) return std::nullopt;
  }
  if (label == 0) return std::nullopt;
  return core::ascii_lower(host);
}

// The entries of [v2] web_hosts split at commas, each trimmed, blanks left out.
std::vector<std::string_view> web_host_entries(const ConnectorConfig& config) {
  std::vector<std::string_view> entries;
  if (!config.web_hosts) return entries;
  std::string_view rest = *config.web_hosts;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the count is npos and substr takes the whole rest, so the last entry
    // is stored before the loop breaks.
    const std::string_view entry = detail::trim(rest.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

std::vector<std::string> web_host_names(const ConnectorConfig& config) {
  std::vector<std::string> names;
  for (std::string_view entry : web_host_entries(config)) {
    std::optional<std::string> host = web_host_of(entry);
    // Duplicates are found after web_host_of has lower-cased and shortened the entry: "Show.local,
    // show.local:8089" gives one name, in the place of the first.
    if (host && std::find(names.begin(), names.end(), *host) == names.end()) names.push_back(std::move(*host));
  }
  return names;
}

// The complement of web_host_names: the refused entries as the user wrote them, trimmed, with
// repeats kept.
std::vector<std::string> unusable_web_hosts(const ConnectorConfig& config) {
  std::vector<std::string> unusable;
  for (std::string_view entry : web_host_entries(config))
    if (!web_host_of(entry)) unusable.emplace_back(entry);
  return unusable;
}

std::optional<std::string> machine_host_name(const std::filesystem::path& hostname_file) {
  auto usable = [](std::string_view raw) -> std::optional<std::string> {
    if (!core::is_valid_utf8(raw)) return std::nullopt;
    const std::string_view trimmed = detail::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // An unusable variable does not end the search; the next source is tried. `usable` returns a
    // copy, so the result does not depend on the environment's own string.
    if (auto host = usable(value)) return host;
  }
  auto file = core::ReadOnlyFile::open(hostname_file);
  if (!file) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kMaxHostFileBytes)), '\0');
  // A true result is a failed read and gives no name, so a partly filled buffer is not used.
  if (file->read_exact_at(0, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())) return std::nullopt;
  return usable(bytes);
}

std::string default_connector_name(const std::optional<std::string>& connector_id, PlayerKind player,
                                   const std::filesystem::path& hostname_file) {
  if (connector_id) {
    const std::string_view id = detail::trim(*connector_id);
    if (!id.empty()) return std::string(id);
  }
  // Reached only without a usable id, so a configured id costs no disk access. With host "shed"
  // the name is the player's word followed by "-shed".
  const std::optional<std::string> host = machine_host_name(hostname_file);
  std::string name(wire_word(player));
  if (host) return name + "-" + *host;
  return name + "-connector";
}

std::string default_connector_name(const std::optional<std::string>& connector_id, PlayerKind player) {
  return default_connector_name(connector_id, player, "/etc/hostname");
}

}  // namespace lw::config
