#pragma once
// Makes two things in the configuration file take effect during a run: the
// session credential and the log level. The watcher follows the
// configuration watch (the hot reload) and the credential-save slot (a
// pairing that just stored a device token), re-applies LogLevel when its text
// changed and updates the credential watch when the credential changed, which
// makes the service link's session reconnect with it.
//
// Events are logged with the target lumenweft_connector.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/config/config.hpp"
#include "lw/config/reload.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/watch.hpp"
#include "lw/log/setup.hpp"
#include "lw/uplink/exchange.hpp"

namespace lw::app {

using CredentialSender = core::WatchSender<uplink::LinkCredential>;
using CredentialReceiver = core::WatchReceiver<uplink::LinkCredential>;

// Updates the credential watch when the configuration's credential differs
// from the watch's (credential_changed). A new mode logs "credential mode
// changed" {from, to} and becomes `current_mode`; the same mode logs
// "credentials changed; uplink will reconnect" {mode}. No change: nothing is
// logged and no receiver wakes. Returns whether the watch changed.
bool watch_credential_mode(CredentialSender& credentials, const config::ConnectorConfig& config,
                           config::PlayerKind player, std::string& current_mode);

// The hook the pairing service and auto-provisioning store a device token
// through: sets [v2] device_token and display_id in one atomic
// read-modify-write and, when that succeeded, signals `slot` (a signal while
// nobody waits is kept). A failure returns the configuration error's display
// text and signals nothing. Blocking (file work); logs nothing.
using CredentialSaveHook =
    std::function<std::expected<void, std::string>(const std::string& device_token, const std::string& display_id)>;
CredentialSaveHook make_credential_save_hook(std::filesystem::path config_path, core::Notify slot);

struct CredentialWatchInputs {
  std::filesystem::path config_path;
  std::optional<std::string> log_level;  // the run's starting LogLevel
  CredentialSender credentials;
  core::CancelToken root;
  config::ConfigReceiver config;
  core::Notify save_slot;
  log::LogFilterHandle filter;
  config::PlayerKind player = config::PlayerKind::Fpp;
  // Where the configuration file is re-read after a pairing; it must outlive
  // the task. Null: read on the task's own thread.
  core::BlockingPool* blocking = nullptr;
};

// Task body; ends, without an event, when `root` is cancelled. Each pass
// waits for the first of: the root token, a new configuration on the watch,
// the save slot (from a random start). A configuration watch whose writer is
// gone (the run is ending) logs, once, at debug "config hot-reload
// unavailable; config changes reach the session only through a pairing or a
// restart (authority session unaffected)" and is no longer followed. After a save signal the file is
// read; a failure logs "config re-read after a link failed" {error} and
// changes nothing.
boost::asio::awaitable<void> watch_credentials(CredentialWatchInputs inputs);

}  // namespace lw::app
