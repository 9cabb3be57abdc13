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
[[nodiscard]] std::expected<SettingsBody, std::string> read_settings_body(const wire::Value& value);

// The context's FPP support; a Windows context never runs FPP.
config::FppSupport fpp_of(const WebContext& context);
ResolvedSettings resolve_settings(const config::ConnectorConfig& config, config::FppSupport fpp);
bool needs_restart(const WebContext& context, const config::ConnectorConfig& config);
std::string normalize_folder(std::string_view text);
// The players the page offers: on Windows xSchedule, EZPlayer and LOR; on an
// FPP box FPP first, then those three; on another Linux computer the players
// this build follows there, xSchedule and EZPlayer (FPP's files and fppd are
// local to an FPP box; LOR runs only on Windows and has no integration).
std::vector<config::PlayerKind> offered_players(config::FppSupport fpp);

struct SettingRefusal {
  std::string message;
  std::string field;
  friend bool operator==(const SettingRefusal&, const SettingRefusal&) = default;
};
using FolderCheck = std::function<bool(const std::filesystem::path&)>;

// The edits a change makes, members checked in the order player, web_port,
// log_level, interface, media_dir, videos_dir, show_dir; the first refusal
// ends the check.
// `fpp` names the offered players; nullopt: none on Windows, else the FPP
// box's list.
[[nodiscard]] std::expected<std::vector<config::ConfigEdit>, SettingRefusal> validate_setting(
    const SettingsBody& body, bool windows, const FolderCheck& is_folder,
    std::optional<config::FppSupport> fpp = std::nullopt);

}  // namespace lw::webui
