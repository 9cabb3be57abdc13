/*
 * Turns the config file's v2 section into multisync settings and builds the adapter for the chosen
 * player from them. For xschedule and EZPlayer the settings go from multisync_settings_for through
 * build_player_adapter to build_multisync_config, which also installs a starter that spawns the
 * player's status task when called. A refused number, address or port is logged and a default
 * stands, so one bad value does not cost the others. Fpp and Lor leave the file unread and get
 * adapters without a multisync config.
 */
#include "lw/app/player.hpp"

#include <mutex>
#include <utility>

#include "lw/app/text_input.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/core/version.hpp"
#include "lw/log/log.hpp"
#include "lw/multisync/sequence_resolver.hpp"

namespace lw::app {
namespace {

constexpr std::string_view kPlayerTarget = "lumenweft_connector::player";
constexpr std::uint64_t kConfigFileCap = 1 << 20;
// Longer than any show runs; keeps instants plus the duration far from the
// clock's range.
constexpr std::uint64_t kLongestMs = 100ull * 365 * 24 * 3600 * 1000;

// The first value of `key` in the section, trimmed; nothing when absent or blank.
std::optional<std::string> v2_setting(const config::IniSection* v2, std::string_view key) {
  if (v2 == nullptr) return std::nullopt;
  for (const auto& [name, value] : v2->entries) {
    if (name != key) continue;
    std::string trimmed = core::trim_white_space(value);
    // A blank first entry ends the search: with "multisync_port=" followed by
    // "multisync_port=5000" the setting counts as absent, and the second line is not looked at.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

// Nothing without an appdata folder; the follower is then built with an empty settings_folder.
std::optional<std::filesystem::path> ezplayer_settings_folder(const PlayerContext& context) {
  if (!context.appdata) return std::nullopt;
  return *context.appdata / "EZPlayer";
}

// The EZPlayer starter's owned values, taken by its one call.
struct EzplayerStarterState {
  // Guards `follower`, so that two concurrent starter calls cannot both take it.
  std::mutex mutex;
  // Filled before the starter is installed and empty once a call has taken it.
  std::optional<EzplayerFollower> follower;
};

}  // namespace

// An absent or blank key gives the fallback silently; zero or text that does not parse gives it
// with a warning.
std::chrono::nanoseconds parse_positive_ms(const config::IniSection* v2, std::string_view key,
                                           std::chrono::nanoseconds fallback) {
  const std::optional<std::string> text = v2_setting(v2, key);
  if (!text) return fallback;
  const std::optional<std::uint64_t> ms = parse_plus_decimal<std::uint64_t>(*text);
  if (!ms || *ms == 0) {
    log::warn(kPlayerTarget, "not a positive number of milliseconds; using the default", {{"key", key}});
    return fallback;
  }
  // Capped before the conversion, not after: kLongestMs is 3,153,600,000,000 ms, or about 3.15e18
  // ns, which fits a signed 64-bit count (about 9.22e18), while a larger input could overflow it.
  return core::from_ms<std::chrono::nanoseconds>(std::min(*ms, kLongestMs));
}

// The media folders are stored first, so they survive each early return below.
MultiSyncSettings read_multisync_settings(const std::filesystem::path& config_file,
                                          std::vector<std::filesystem::path> media_dirs) {
  MultiSyncSettings settings;
  settings.media_dirs = std::move(media_dirs);
  // A file that cannot be read is parsed as empty text, so it is not reported here as an error.
  auto document = config::parse_ini_text(read_utf8_file(config_file, kConfigFileCap).value_or(""));
  if (!document) {
    const std::string error = config::display_config_warning(document.error());
    log::warn(kPlayerTarget, "multisync settings unreadable; using the defaults", {{"error", error}});
    return settings;
  }
  const config::IniSection* v2 = document->section(std::string_view("v2"));
  // Without the section the struct's own initial values stand; the 3000 and 10000 ms fallbacks
  // below apply only when the section exists.
  if (v2 == nullptr) return settings;
  if (auto master = v2_setting(v2, "multisync_master")) {
    auto policy = multisync::parse_multisync_master(*master);
    if (policy) {
      // Assigned only on success: a refused address leaves the policy at its initial value.
      settings.master = std::move(*policy);
    } else {
      log::warn(kPlayerTarget, "multisync_master is not an IP address; following this host only",
                {{"value", policy.error()}});
    }
  }
  settings.silence = parse_positive_ms(v2, "multisync_silence_ms", std::chrono::milliseconds(3000));
  settings.hold = parse_positive_ms(v2, "multisync_hold_ms", std::chrono::milliseconds(10000));
  if (auto port_text = v2_setting(v2, "multisync_port")) {
    if (auto port = parse_plus_decimal<std::uint16_t>(*port_text)) {
      settings.port = *port;
    } else {
      log::warn(kPlayerTarget, "multisync_port is not a port; using 32320", {{"value", *port_text}});
    }
  }
  // Left empty when unset, and later steps rely on that: xschedule then asks the registry, and
  // EZPlayer's follower gets a channel for reporting the folder.
  if (auto show_dir = v2_setting(v2, "show_dir")) settings.show_dir = std::filesystem::path(*show_dir);
  return settings;
}

MultiSyncSettings multisync_settings_for(PlayerKind player, const std::filesystem::path& config_file,
                                         std::vector<std::filesystem::path> media_dirs,
                                         const XscheduleRegistry& registry) {
  switch (player) {
    case PlayerKind::Xschedule: {
      MultiSyncSettings settings = read_multisync_settings(config_file, std::move(media_dirs));
      // A folder from the config file wins; the registry is asked only when there is none.
      if (!settings.show_dir) settings.show_dir = resolve_xschedule_show_folder(registry);
      return settings;
    }
    case PlayerKind::Ezplayer: return read_multisync_settings(config_file, std::move(media_dirs));
    // These players get plain defaults, so the given media folders are dropped as well.
    case PlayerKind::Fpp:
    case PlayerKind::Lor: break;
  }
  return MultiSyncSettings{};
}

uplink::ConnectorStatusState new_player_checks(PlayerKind player) {
  return uplink::initial_connector_status(player, std::string(core::kVersion));
}

// Whatever is not EZPlayer is set up as xschedule here, so the caller must sort out the other
// players first, as build_player_adapter does.
std::unique_ptr<multisync::MultiSyncConfig> build_multisync_config(PlayerKind player,
                                                                   const MultiSyncSettings& settings,
                                                                   EzplayerStatePublisher publisher,
                                                                   const PlayerContext& context) {
  const bool ezplayer = player == PlayerKind::Ezplayer;
  multisync::MultiSyncConfig config;
  config.label = adapter::AdapterLabel{ezplayer ? "ezplayer" : "xschedule", player};
  config.show.media_folders = settings.media_dirs;
  config.show.show_folder = settings.show_dir;
  config.policy = settings.master;
  config.machine.silence = settings.silence;
  config.machine.hold = settings.hold;
  // This timing and those below are fixed; only silence and hold come from the settings.
  config.machine.stop_quiet = std::chrono::milliseconds(100);
  config.machine.held_repeat = std::chrono::milliseconds(500);
  config.machine.media_precedence = std::chrono::seconds(10);
  config.machine.follower_yield = std::chrono::milliseconds(1500);
  config.machine.resume_window = std::chrono::milliseconds(50);
  config.machine.position_tolerance_ms = 1000.0;
  config.machine.is_ezplayer = ezplayer;
  config.port = settings.port;
  config.show.is_xschedule = !ezplayer;

  // Either source is enough to stay quiet, including a show folder that multisync_settings_for
  // found in the registry.
  if (!ezplayer && !settings.show_dir && settings.media_dirs.empty()) {
    log::warn(kPlayerTarget,
              "no show_dir or media_dir set: the songs xschedule plays cannot be matched to audio files",
              {{"player", "xschedule"}});
  }
  // Without a configured folder, the two ends of one watch link the parts: the show config holds
  // the receiver and the follower the sender. With a configured folder neither is made, and the
  // follower gets it as override_folder instead.
  std::optional<ShowFolderSender> show_folder;
  if (ezplayer && !settings.show_dir) {
    auto [sender, receiver] = core::Watch<multisync::EzplayerState>::make({});
    config.show.ezplayer.emplace(std::move(receiver));
    show_folder.emplace(std::move(sender));
  }
  // Takes the whole config, so the show fields must be complete by now; only follower_starter is
  // added afterwards.
  config = multisync::new_show_catalog_handle(std::move(config), *context.time);

  if (ezplayer) {
    // Shared, so that copies of the starter refer to the same single follower rather than each
    // owning one.
    auto starter = std::make_shared<EzplayerStarterState>();
    starter->follower.emplace(EzplayerFollower{.override_folder = settings.show_dir,
                                               .settings_folder = ezplayer_settings_folder(context),
                                               .state = std::move(publisher),
                                               .show_folder = std::move(show_folder),
                                               .listen_port = settings.port});
    // Captures copies of the executor and settings, because the starter may run after the
    // `context` reference has ended.
    config.follower_starter = [starter, executor = context.executor, follower_settings = context.ezplayer](
                                  core::Sender<multisync::FollowerReport> reports,
                                  core::CancelToken stop) -> std::optional<core::Task<void>> {
      std::optional<EzplayerFollower> follower;
      {
        std::lock_guard lock(starter->mutex);
        // Swapping with an empty optional both takes the follower and marks it as taken. The lock
        // covers just this, not the spawn below.
        follower.swap(starter->follower);
      }
      // A second call finds the follower gone and starts nothing.
      if (!follower) return std::nullopt;
      return spawn_ezplayer_status(executor, std::move(*follower), std::move(reports), std::move(stop),
                                   follower_settings);
    };
  } else {
    { EzplayerStatePublisher released = std::move(publisher); }
    // Holds only copied values and gives none of them away, so unlike the EZPlayer starter it can
    // spawn a task on each call.
    config.follower_starter = [show_dir = settings.show_dir, executor = context.executor,
                               status_settings = context.xschedule](core::Sender<multisync::FollowerReport> reports,
                                                                    core::CancelToken stop)
        -> std::optional<core::Task<void>> {
      return spawn_xschedule_status(executor, show_dir, std::move(reports), std::move(stop), status_settings);
    };
  }
  return std::make_unique<multisync::MultiSyncConfig>(std::move(config));
}

// Only the two multisync players use the settings, publisher and context; for Fpp and Lor the
// publisher is never handed on and ends with its parameter.
fpp_adapter::Adapter build_player_adapter(PlayerKind player, fpp_adapter::FppAdapter fpp,
                                          const MultiSyncSettings& settings, EzplayerStatePublisher publisher,
                                          const PlayerContext& context) {
  switch (player) {
    case PlayerKind::Fpp: return fpp;
    case PlayerKind::Lor: return fpp_adapter::IdleAdapter{adapter::AdapterLabel{"lor", PlayerKind::Lor}};
    case PlayerKind::Xschedule:
    case PlayerKind::Ezplayer: break;
  }
  return fpp_adapter::MultiSyncAdapter{build_multisync_config(player, settings, std::move(publisher), context)};
}

}  // namespace lw::app
