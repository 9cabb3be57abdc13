#pragma once
// The connector's settings: where the configuration file lives, the settings
// record read from it, and the accessors that turn raw settings into
// decisions with this component's defaults.
//
// The parser sets no defaults: a field is what the file says or absent, and
// each reader of a value supplies its own default.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "lw/config/warning.hpp"
#include "lw/wire/words.hpp"

namespace lw::config {

// The folder `lumenweft` under LOCALAPPDATA, else APPDATA (the first that is
// set and not empty); else, on Linux, under XDG_CONFIG_HOME (when absolute),
// else under $HOME/.config (HOME, else the account's home folder). Never the
// temporary folder: another local user could create it first and plant a
// configuration there. Computed from the environment at every call; not
// created (see prepare_config_dir).
std::filesystem::path config_dir();

// Makes `dir` ready to hold the configuration, its credentials, the lock and
// the logs: creates it (mode 0700) when missing, and refuses a folder that
// another user owns or that group or others may write to, since whoever can
// write there can plant a configuration or take the lock. Errors are texts
// for the user ("owned by user 1001, not by this user (0)"). Blocking.
[[nodiscard]] std::expected<void, std::string> prepare_config_dir(const std::filesystem::path& dir);
// config_dir() / "plugin.fpp-lumenweft".
std::filesystem::path config_file_path();
// The state directory used when [v2] state_dir is absent: config_dir().
std::filesystem::path default_state_dir();

// The settings record: one optional field per key read, named after its key.
// A record with every field absent is the empty configuration.
struct ConnectorConfig {
  // top level
  std::optional<std::string> Token;  // the classic connection's credential
  std::optional<std::string> V2;     // the FPP plugin's choice of connector
  std::optional<std::string> LogLevel;
  std::optional<std::string> Interface;
  // [v2]
  std::optional<std::string> authority_url;
  std::optional<std::string> display_id;
  std::optional<std::string> device_token;  // the device credential
  std::optional<std::string> bootstrap_url;
  std::optional<std::string> connector_id;
  std::optional<std::string> player;               // trimmed; absent when blank
  std::optional<std::filesystem::path> media_dir;  // absent when empty
  std::optional<std::filesystem::path> videos_dir;  // an empty value is present
  std::optional<std::filesystem::path> show_dir;    // absent when blank; not trimmed
  std::optional<std::filesystem::path> lumen_socket;
  std::optional<std::filesystem::path> rf_log;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::uint16_t> web_port;
  std::optional<std::uint64_t> heartbeat_interval_ms;
  std::optional<std::string> support_url;
  // [audience]
  std::optional<std::string> playlist;  // absent when empty; not trimmed
  // [v2]
  std::optional<std::string> fpp_api_url;
  std::optional<std::string> site_url;
  std::optional<std::string> switch_call_home;
  // [update]
  std::optional<std::string> base_url;  // trimmed; absent when blank
  std::optional<std::string> channel;   // trimmed; absent when blank
  // [v2]
  std::optional<std::string> web_hosts;  // trimmed; absent when blank

  // Exact equality, paths compared by their text.
  friend bool operator==(const ConnectorConfig&, const ConnectorConfig&) = default;
};

// Whether two records hold the same settings: texts and numbers equal, paths
// naming the same components (a trailing or doubled separator is no
// difference). The hot reload publishes only when this is false.
bool same_settings(const ConnectorConfig& a, const ConnectorConfig& b);

// Paths equal component by component ("/a/b/" and "/a//b" name "/a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The longest configuration file read: the file holds a few dozen lines
// (under 4 KiB even with comments), so 1 MiB leaves room for any hand edit
// while a file that is not a configuration (a log moved over it, a link to
// a device) costs no more than this in memory and in reader time.
inline constexpr std::uint64_t kMaxConfigBytes = 1'048'576;

// Reads the whole file as UTF-8 text and parses it. A missing file, no
// access, bytes that are not UTF-8, something other than a regular file (a
// FIFO, a device: refused at once, never waited on) or a file longer than
// kMaxConfigBytes give `Read`. Blocking, short.
[[nodiscard]] std::expected<ConnectorConfig, ConfigWarning> read_config(const std::filesystem::path& path);

// Loads the text (lint, flattened-key recovery) and takes every field. All or
// nothing: a lint finding or reader failure is returned and no field is read;
// a single value that fails its rule only leaves its field absent.
[[nodiscard]] std::expected<ConnectorConfig, ConfigWarning> parse_config(std::string_view text);

enum class PlayerKind : std::uint8_t { Fpp = 0, Xschedule = 1, Ezplayer = 2, Lor = 3 };

// "fpp", "xschedule", "ezplayer", "lor": the setting's words, also the
// words the uplink writes (read through lw/wire/words.hpp).
std::span<const std::string_view> words(PlayerKind) noexcept;
using wire::wire_word;

// A player setting that names no known player: the text, trimmed, as written.
struct UnknownPlayer {
  std::string text;
  // "unknown [v2] player `{text}` (expected fpp, xschedule, ezplayer or lor)"
  std::string display() const;
  friend bool operator==(const UnknownPlayer&, const UnknownPlayer&) = default;
};

// Trimmed, then compared ignoring ASCII case with the four text forms.
[[nodiscard]] std::expected<PlayerKind, UnknownPlayer> parse_player_kind(std::string_view text);

// The configured player, or nullopt when none is usable: an absent setting
// means fpp unless `fpp_unavailable`, and fpp itself means none where FPP
// cannot run. A caller that must tell an explicit fpp from an absent key
// looks at the `player` field itself.
[[nodiscard]] std::expected<std::optional<PlayerKind>, UnknownPlayer> configured_player(const ConnectorConfig& config,
                                                                          bool fpp_unavailable);

// The folders to scan, in order, without duplicates: media_dir, else the FPP
// music folder; then videos_dir (an empty one: none), else the FPP videos
// folder. The FPP defaults apply when the player is absent, unknown or fpp.
std::vector<std::filesystem::path> media_folders(const ConnectorConfig& config);

// The top-level V2 setting as a flag: "1", "on", "yes", "true" (trimmed, any
// ASCII case) are true; anything else, absent or blank is false.
bool setting_is_true(const ConnectorConfig& config);
bool setting_is_true(const std::optional<std::string>& value);

// On unless the value is "0", "no", "off" or "false" (trimmed, any ASCII
// case); absent or blank is on.
bool setting_is_not_false(const std::optional<std::string>& value);

// On unless [v2] switch_call_home is "0", "no", "off" or "false" (trimmed,
// any ASCII case).
bool switch_call_home_enabled(const ConnectorConfig& config);

// The extra host names the local page answers to: [v2] web_hosts split at
// commas, each trimmed, blanks left out, in the order written, each read as
// the host it names: lower case, without a port (":8089") and without a
// final dot, as a Host header names it. An IPv6 address keeps its brackets.
// Entries that name no host (a URL, a name with other characters) are left
// out, and listed by unusable_web_hosts; a repeated name is listed once.
std::vector<std::string> web_host_names(const ConnectorConfig& config);

// The [v2] web_hosts entries, trimmed and as written, that name no host and
// so are left out of web_host_names.
std::vector<std::string> unusable_web_hosts(const ConnectorConfig& config);

// The trimmed connector_id when it is not blank; otherwise the player's text
// form, "-" and the host name (HOSTNAME, else COMPUTERNAME, trimmed, the first
// set, valid and not blank); without one the text form and "-connector".
std::string default_connector_name(const std::optional<std::string>& connector_id, PlayerKind player);

}  // namespace lw::config
