#pragma once
// Each run turns the configured player into its MultiSync settings (from the
// [v2] section, with validation and defaults), its adapter (FPP's record, the
// MultiSync adapter's configuration with the follower starter, or the idle
// adapter), and the initial connector status record.
// Log target "lumenweft_connector::player".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lw/adapter/events.hpp"
#include "lw/app/detect.hpp"
#include "lw/app/ezplayer.hpp"
#include "lw/app/ezplayer_state.hpp"
#include "lw/app/xschedule.hpp"
#include "lw/app/xschedule_status.hpp"
#include "lw/config/ini.hpp"
#include "lw/fpp_adapter/dispatch.hpp"
#include "lw/multisync/config.hpp"
#include "lw/uplink/connector_status.hpp"

namespace lw::app {

struct MultiSyncSettings {
  std::vector<std::filesystem::path> media_dirs;
  std::optional<std::filesystem::path> show_dir;
  multisync::MasterPolicy master = multisync::MasterPolicy::this_host();
  std::chrono::nanoseconds silence = std::chrono::seconds(3);
  std::chrono::nanoseconds hold = std::chrono::seconds(10);
  std::uint16_t port = multisync::kDefaultMultisyncPort;

  friend bool operator==(const MultiSyncSettings&, const MultiSyncSettings&) = default;
};

// `key` of the section (null: missing) as a number of milliseconds greater
// than 0; otherwise `fallback`, with a warning unless the key is absent or
// blank.
std::chrono::nanoseconds parse_positive_ms(const config::IniSection* v2, std::string_view key,
                                           std::chrono::nanoseconds fallback);

// The [v2] MultiSync settings of the configuration file; never fails (a
// missing or unreadable file gives the defaults).
MultiSyncSettings read_multisync_settings(const std::filesystem::path& config_file,
                                          std::vector<std::filesystem::path> media_dirs);

// xSchedule: the file's settings, the show folder from xSchedule's registry
// when show_dir is not set. EZPlayer: the file's settings. FPP and LOR: the
// defaults, nothing read.
MultiSyncSettings multisync_settings_for(PlayerKind player, const std::filesystem::path& config_file,
                                         std::vector<std::filesystem::path> media_dirs,
                                         const XscheduleRegistry& registry);

// The initial connector status record of a run.
uplink::ConnectorStatusState new_player_checks(PlayerKind player);

// What the follower starters need of the run.
struct PlayerContext {
  boost::asio::any_io_executor executor;
  core::TimeSource* time = &core::real_time();
  std::optional<std::filesystem::path> appdata = appdata_folder();
  XscheduleStatusSettings xschedule;
  EzplayerFollowerSettings ezplayer;
};

// The MultiSync adapter's configuration for xSchedule or EZPlayer, completed
// with its show catalogue and its follower starter. `publisher` goes into the
// EZPlayer starter; for xSchedule it is released.
std::unique_ptr<multisync::MultiSyncConfig> build_multisync_config(PlayerKind player,
                                                                   const MultiSyncSettings& settings,
                                                                   EzplayerStatePublisher publisher,
                                                                   const PlayerContext& context);

// The run's adapter for `player`: FPP's record as given, the MultiSync
// adapter for xSchedule and EZPlayer, the idle adapter ("lor") otherwise.
fpp_adapter::Adapter build_player_adapter(PlayerKind player, fpp_adapter::FppAdapter fpp,
                                          const MultiSyncSettings& settings, EzplayerStatePublisher publisher,
                                          const PlayerContext& context);

}  // namespace lw::app
