#pragma once
// The settings page's model and checks: which settings need a restart, how a
// folder text is cleaned up, and which edits a settings change becomes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/config/config.hpp"
#include "lw/config/edit.hpp"
#include "lw/webui/http.hpp"
#include "lw/webui/state.hpp"

namespace lw::webui {

inline constexpr std::uint16_t kDefaultWebPort = 8089;

// The body of POST /api/config; every member optional, null as absent.
struct SettingsBody {
  std::optional<std::string> player;
  std::optional<std::uint16_t> web_port;
  std::optional<std::string> log_level;
  std::optional<std::string> interface;
  std::optional<std::string> media_dir;
  std::optional<std::string> videos_dir;
  std::optional<std::string> show_dir;
};

// Reads a SettingsBody: an unknown member, a member given twice or a value of
// the wrong type (a port above 65535 included) is refused with the reader's
// message.
std::expected<SettingsBody, std::string> read_settings_body(const wire::Value& value);

ResolvedSettings resolve_settings(const config::ConnectorConfig& config, bool windows);
bool needs_restart(const WebContext& context, const config::ConnectorConfig& config);
std::string normalize_folder(std::string_view text);
std::vector<config::PlayerKind> offered_players(bool windows);

struct SettingRefusal {
  std::string message;
  std::string field;
  friend bool operator==(const SettingRefusal&, const SettingRefusal&) = default;
};
using FolderCheck = std::function<bool(const std::filesystem::path&)>;

// The edits a change makes, members checked in the order player, web_port,
// log_level, interface, media_dir, videos_dir, show_dir; the first refusal
// ends the check.
std::expected<std::vector<config::ConfigEdit>, SettingRefusal> validate_setting(const SettingsBody& body,
                                                                                 bool windows,
                                                                                 const FolderCheck& is_folder);

}  // namespace lw::webui
