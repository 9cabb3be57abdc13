#pragma once
// The one table of the configuration file's keys: where each key lives, the
// record field it fills and the rule its value follows. Reading
// (parse_config), comparison (same_settings), the flattened-key recovery and
// the lint's list of known sections all walk this table, so a key added here
// is read, compared and recovered alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lw/config/config.hpp"

namespace lw::config::detail {

// The sections besides the top level, lower case as they must be written.
inline constexpr std::array<std::string_view, 3> kSections{"v2", "audience", "update"};

enum class ValueRule : std::uint8_t {
  as_written,         // any value, empty included
  not_empty,          // absent when empty; not trimmed
  not_blank,          // absent when only white space; not trimmed
  trimmed_not_blank,  // trimmed; absent when blank
  number,             // optional "+" and ASCII digits within the field's type; absent otherwise
};

using TextField = std::optional<std::string> ConnectorConfig::*;
using PathField = std::optional<std::filesystem::path> ConnectorConfig::*;
using PortField = std::optional<std::uint16_t> ConnectorConfig::*;
using CountField = std::optional<std::uint64_t> ConnectorConfig::*;
using Field = std::variant<TextField, PathField, PortField, CountField>;

struct ConfigKey {
  std::string_view section;  // one of kSections, or empty for the top level
  std::string_view key;      // exact spelling
  Field field;
  ValueRule rule;
};

inline constexpr std::array kConfigKeys{
    ConfigKey{"", "Token", &ConnectorConfig::Token, ValueRule::as_written},
    ConfigKey{"", "V2", &ConnectorConfig::V2, ValueRule::as_written},
    ConfigKey{"", "LogLevel", &ConnectorConfig::LogLevel, ValueRule::as_written},
    ConfigKey{"", "Interface", &ConnectorConfig::Interface, ValueRule::as_written},
    ConfigKey{"v2", "authority_url", &ConnectorConfig::authority_url, ValueRule::as_written},
    ConfigKey{"v2", "display_id", &ConnectorConfig::display_id, ValueRule::as_written},
    ConfigKey{"v2", "device_token", &ConnectorConfig::device_token, ValueRule::as_written},
    ConfigKey{"v2", "bootstrap_url", &ConnectorConfig::bootstrap_url, ValueRule::as_written},
    ConfigKey{"v2", "connector_id", &ConnectorConfig::connector_id, ValueRule::as_written},
    ConfigKey{"v2", "player", &ConnectorConfig::player, ValueRule::trimmed_not_blank},
    ConfigKey{"v2", "media_dir", &ConnectorConfig::media_dir, ValueRule::not_empty},
    ConfigKey{"v2", "videos_dir", &ConnectorConfig::videos_dir, ValueRule::as_written},
    ConfigKey{"v2", "show_dir", &ConnectorConfig::show_dir, ValueRule::not_blank},
    ConfigKey{"v2", "lumen_socket", &ConnectorConfig::lumen_socket, ValueRule::as_written},
    ConfigKey{"v2", "rf_log", &ConnectorConfig::rf_log, ValueRule::as_written},
    ConfigKey{"v2", "state_dir", &ConnectorConfig::state_dir, ValueRule::as_written},
    ConfigKey{"v2", "web_port", &ConnectorConfig::web_port, ValueRule::number},
    ConfigKey{"v2", "heartbeat_interval_ms", &ConnectorConfig::heartbeat_interval_ms, ValueRule::number},
    ConfigKey{"v2", "support_url", &ConnectorConfig::support_url, ValueRule::as_written},
    ConfigKey{"audience", "playlist", &ConnectorConfig::playlist, ValueRule::not_empty},
    ConfigKey{"v2", "fpp_api_url", &ConnectorConfig::fpp_api_url, ValueRule::as_written},
    ConfigKey{"v2", "site_url", &ConnectorConfig::site_url, ValueRule::as_written},
    ConfigKey{"v2", "switch_call_home", &ConnectorConfig::switch_call_home, ValueRule::as_written},
    ConfigKey{"update", "base_url", &ConnectorConfig::base_url, ValueRule::trimmed_not_blank},
    ConfigKey{"update", "channel", &ConnectorConfig::channel, ValueRule::trimmed_not_blank},
    ConfigKey{"v2", "web_hosts", &ConnectorConfig::web_hosts, ValueRule::trimmed_not_blank},
};

// The section argument of IniDocument's accessors for a table entry.
constexpr std::optional<std::string_view> section_of(const ConfigKey& k) {
  if (k.section.empty()) return std::nullopt;
  return k.section;
}

constexpr std::size_t key_count(std::string_view section) {
  std::size_t n = 0;
  for (const ConfigKey& k : kConfigKeys) n += k.section == section ? 1 : 0;
  return n;
}

// The keys of one section, in table order.
template <std::size_t N>
constexpr std::array<std::string_view, N> keys_of(std::string_view section) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  for (const ConfigKey& k : kConfigKeys)
    if (k.section == section) out[i++] = k.key;
  return out;
}

}  // namespace lw::config::detail
