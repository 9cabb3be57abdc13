#include "lw/app/credential_watcher.hpp"

#include <array>
#include <utility>
#include <variant>

#include "lw/app/endpoints.hpp"
#include "lw/config/save.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/select.hpp"
#include "lw/log/filter.hpp"
#include "lw/log/log.hpp"
#include "lw/log/writers.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kCredentialTarget = log::kProgramTarget;

struct CredentialWatcher {
  CredentialWatchInputs in;
  std::optional<std::string> log_level;
  std::string mode;

  void apply(const config::ConnectorConfig& config) {
    if (config.LogLevel != log_level) {
      // The line goes out under whichever filter shows it: the old one when
      // the level is lowered, the new one when it is raised, so the change is
      // in the log either way.
      const bool old_filter_shows = log::writers_enabled(log::Level::info, kCredentialTarget);
      if (old_filter_shows) log::info(kCredentialTarget, "log level changed", {{"level", config.LogLevel}});
      // A filter that cannot be installed any more changes nothing; the text
      // is remembered all the same so that it is not retried.
      (void)in.filter.reload(log::apply_log_level(config.LogLevel));
      if (!old_filter_shows) log::info(kCredentialTarget, "log level changed", {{"level", config.LogLevel}});
      log_level = config.LogLevel;
    }
    watch_credential_mode(in.credentials, config, in.player, mode);
  }

  boost::asio::awaitable<std::expected<config::ConnectorConfig, config::ConfigWarning>> read_file() {
    auto read = [path = in.config_path] { return config::read_config(path); };
    if (in.blocking == nullptr) co_return read();
    auto reading = in.blocking->run(std::move(read));
    auto done = co_await std::move(reading);
    if (!done) done.error().rethrow();
    co_return std::move(*done);
  }

  boost::asio::awaitable<void> on_saved() {
    auto config = co_await read_file();
    if (!config) {
      const std::string error = config::display_config_warning(config.error());
      log::warn(kCredentialTarget, "config re-read after a link failed", {{"error", error}});
      co_return;
    }
    apply(*config);
  }

  boost::asio::awaitable<void> run() {
    bool following = true;
    for (;;) {
      if (following) {
        auto wait = core::select<"stop", "config", "saved">(core::on_cancelled(in.root), core::on_changed(in.config),
                                                            core::on_notified(in.save_slot));
        auto ready = co_await std::move(wait);
        if (ready.is<"stop">()) co_return;
        if (ready.is<"saved">()) {
          co_await on_saved();
        } else if (ready.get<"config">()) {
          apply(in.config.get_and_update());
        } else {
          // At a stop the reload task goes with the run: nothing to tell. A
          // cancel marks every token of the run before any task is woken, so
          // a reload task that ended for the stop is never taken for one
          // that ended on its own (whose exception, if any, is reported
          // where it is joined).
          if (in.root.is_cancelled()) co_return;
          log::warn(kCredentialTarget,
                    "config hot-reload unavailable; config changes reach the session only through a pairing or a "
                    "restart (authority session unaffected)");
          following = false;
        }
      } else {
        auto wait = core::select<"stop", "saved">(core::on_cancelled(in.root), core::on_notified(in.save_slot));
        auto ready = co_await std::move(wait);
        if (ready.is<"stop">()) co_return;
        co_await on_saved();
      }
    }
  }
};

}  // namespace

bool watch_credential_mode(CredentialSender& credentials, const config::ConnectorConfig& config,
                           config::PlayerKind player, std::string& current_mode) {
  return credentials.send_if_modified([&](uplink::LinkCredential& credential) {
    std::optional<uplink::LinkCredential> previous;
    if (!std::holds_alternative<std::monostate>(credential)) previous = credential;
    std::optional<uplink::LinkCredential> next = credential_changed(previous, config, player);
    if (!next) return false;
    const std::string_view name = uplink::credential_mode(*next);
    if (name != current_mode) {
      log::info(kCredentialTarget, "credential mode changed", {{"from", current_mode}, {"to", name}});
      current_mode = std::string(name);
    } else {
      log::info(kCredentialTarget, "credentials changed; uplink will reconnect", {{"mode", name}});
    }
    credential = std::move(*next);
    return true;
  });
}

CredentialSaveHook make_credential_save_hook(std::filesystem::path config_path, core::Notify slot) {
  return [config_path = std::move(config_path), slot = std::move(slot)](
             const std::string& device_token, const std::string& display_id) -> std::expected<void, std::string> {
    // Both keys in one locked read-modify-write (the credential key is
    // written only through this path, never through a generic edit).
    const std::array<std::pair<std::string, std::string>, 2> settings{
        std::pair<std::string, std::string>{"device_token", device_token},
        std::pair<std::string, std::string>{"display_id", display_id}};
    auto saved = config::set_v2_settings(config_path, settings);
    if (!saved) return std::unexpected(config::display_config_warning(saved.error()));
    slot.notify_one();
    return {};
  };
}

boost::asio::awaitable<void> watch_credentials(CredentialWatchInputs inputs) {
  std::string mode = inputs.credentials.borrow(
      [](const uplink::LinkCredential& credential) { return std::string(uplink::credential_mode(credential)); });
  std::optional<std::string> log_level = inputs.log_level;
  CredentialWatcher watcher{std::move(inputs), std::move(log_level), std::move(mode)};
  co_await watcher.run();
}

}  // namespace lw::app
