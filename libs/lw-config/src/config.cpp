#include "lw/config/config.hpp"

#include <array>
#include <cstdlib>

#include "file.hpp"
#include "lw/config/flattened.hpp"
#include "lw/config/ini.hpp"
#include "lw/core/text.hpp"
#include "text.hpp"

namespace lw::config {
namespace {

constexpr std::string_view kFileName = "plugin.fpp-lumenweft";

std::optional<std::string_view> env_not_empty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// An optional "+" and one or more ASCII digits whose number is at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> text_of(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> trimmed_not_blank(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = detail::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::filesystem::path> path_of(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::filesystem::path(std::string(*v));
}

bool fpp_defaults_apply(const ConnectorConfig& config) {
  if (!config.player) return true;
  const auto kind = parse_player_kind(*config.player);
  return !kind || *kind == PlayerKind::Fpp;
}

}  // namespace

std::filesystem::path config_dir() {
  std::filesystem::path base;
  if (const auto v = env_not_empty("LOCALAPPDATA")) {
    base = *v;
  } else if (const auto v = env_not_empty("APPDATA")) {
    base = *v;
  } else if (const auto v = env_not_empty("TMPDIR")) {
    base = *v;
  } else {
    base = "/tmp";
  }
  return base / "lumenweft";
}

std::filesystem::path config_file_path() { return config_dir() / kFileName; }

std::filesystem::path default_state_dir() { return config_dir(); }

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
  auto path_eq = [](const std::optional<std::filesystem::path>& x, const std::optional<std::filesystem::path>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || same_path(*x, *y);
  };
  return a.Token == b.Token && a.V2 == b.V2 && a.LogLevel == b.LogLevel && a.Interface == b.Interface &&
         a.authority_url == b.authority_url && a.display_id == b.display_id && a.device_token == b.device_token &&
         a.bootstrap_url == b.bootstrap_url && a.connector_id == b.connector_id && a.player == b.player &&
         path_eq(a.media_dir, b.media_dir) && path_eq(a.videos_dir, b.videos_dir) &&
         path_eq(a.show_dir, b.show_dir) && path_eq(a.lumen_socket, b.lumen_socket) && path_eq(a.rf_log, b.rf_log) &&
         path_eq(a.state_dir, b.state_dir) && a.web_port == b.web_port &&
         a.heartbeat_interval_ms == b.heartbeat_interval_ms && a.support_url == b.support_url &&
         a.playlist == b.playlist && a.fpp_api_url == b.fpp_api_url && a.site_url == b.site_url &&
         a.switch_call_home == b.switch_call_home && a.base_url == b.base_url && a.channel == b.channel;
}

std::expected<ConnectorConfig, ConfigWarning> read_config(const std::filesystem::path& path) {
  auto snap = detail::read_snapshot(path);
  if (!snap) return std::unexpected(warning::Read{snap.error()});
  if (!core::is_valid_utf8(snap->bytes)) return std::unexpected(warning::Read{make_error_code(ConfigErrc::not_utf8)});
  return parse_config(snap->bytes);
}

std::expected<ConnectorConfig, ConfigWarning> parse_config(std::string_view text) {
  auto loaded = read_flattened_keys(text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const IniDocument& doc = *loaded;
  const std::optional<std::string_view> top = std::nullopt;
  const std::string_view v2 = "v2";

  ConnectorConfig c;
  c.Token = text_of(doc.get(top, "Token"));
  c.V2 = text_of(doc.get(top, "V2"));
  c.LogLevel = text_of(doc.get(top, "LogLevel"));
  c.Interface = text_of(doc.get(top, "Interface"));
  c.authority_url = text_of(doc.get(v2, "authority_url"));
  c.display_id = text_of(doc.get(v2, "display_id"));
  c.device_token = text_of(doc.get(v2, "device_token"));
  c.bootstrap_url = text_of(doc.get(v2, "bootstrap_url"));
  c.connector_id = text_of(doc.get(v2, "connector_id"));
  c.player = trimmed_not_blank(doc.get(v2, "player"));
  if (const auto v = doc.get(v2, "media_dir"); v && !v->empty()) c.media_dir = path_of(v);
  c.videos_dir = path_of(doc.get(v2, "videos_dir"));
  if (const auto v = doc.get(v2, "show_dir"); v && !detail::trim(*v).empty()) c.show_dir = path_of(v);
  c.lumen_socket = path_of(doc.get(v2, "lumen_socket"));
  c.rf_log = path_of(doc.get(v2, "rf_log"));
  c.state_dir = path_of(doc.get(v2, "state_dir"));
  if (const auto v = doc.get(v2, "web_port"))
    if (const auto n = parse_number(*v, 65535)) c.web_port = static_cast<std::uint16_t>(*n);
  if (const auto v = doc.get(v2, "heartbeat_interval_ms")) c.heartbeat_interval_ms = parse_number(*v, UINT64_MAX);
  c.support_url = text_of(doc.get(v2, "support_url"));
  if (const auto v = doc.get("audience", "playlist"); v && !v->empty()) c.playlist = std::string(*v);
  c.fpp_api_url = text_of(doc.get(v2, "fpp_api_url"));
  c.site_url = text_of(doc.get(v2, "site_url"));
  c.switch_call_home = text_of(doc.get(v2, "switch_call_home"));
  c.base_url = trimmed_not_blank(doc.get("update", "base_url"));
  c.channel = trimmed_not_blank(doc.get("update", "channel"));
  return c;
}

namespace {
constexpr std::array<std::string_view, 4> kPlayerKindWords{"fpp", "xschedule", "ezplayer", "lor"};
}  // namespace

std::span<const std::string_view> words(PlayerKind) noexcept { return kPlayerKindWords; }


std::string UnknownPlayer::display() const {
  return "unknown [v2] player `" + text + "` (expected fpp, xschedule, ezplayer or lor)";
}

std::expected<PlayerKind, UnknownPlayer> parse_player_kind(std::string_view text) {
  const std::string_view t = detail::trim(text);
  if (const auto kind = wire::parse_word<PlayerKind>(t, core::ascii_iequals)) return *kind;
  return std::unexpected(UnknownPlayer{std::string(t)});
}

std::expected<std::optional<PlayerKind>, UnknownPlayer> configured_player(const ConnectorConfig& config,
                                                                          bool fpp_unavailable) {
  if (!config.player) return fpp_unavailable ? std::nullopt : std::optional(PlayerKind::Fpp);
  auto kind = parse_player_kind(*config.player);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == PlayerKind::Fpp && fpp_unavailable) return std::nullopt;
  return *kind;
}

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
    if (!config.videos_dir->empty()) second = *config.videos_dir;
  } else if (fpp) {
    second = "/home/fpp/media/videos";
  }
  if (second && (folders.empty() || !same_path(folders.front(), *second))) folders.push_back(*second);
  return folders;
}

bool setting_is_true(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = core::ascii_lower(detail::trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool setting_is_true(const ConnectorConfig& config) { return setting_is_true(config.V2); }

bool switch_call_home_enabled(const ConnectorConfig& config) {
  if (!config.switch_call_home) return true;
  const std::string v = core::ascii_lower(detail::trim(*config.switch_call_home));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::string default_connector_name(const std::optional<std::string>& connector_id, PlayerKind player) {
  if (connector_id) {
    const std::string_view id = detail::trim(*connector_id);
    if (!id.empty()) return std::string(id);
  }
  std::optional<std::string_view> host;
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !core::is_valid_utf8(value)) continue;
    const std::string_view t = detail::trim(value);
    if (t.empty()) continue;
    host = t;
    break;
  }
  std::string name(wire_word(player));
  if (host) return name + "-" + std::string(*host);
  return name + "-connector";
}

}  // namespace lw::config
