/*
 * Keeps a version text file in the plugin folder equal to the stable release's version for as long
 * as V2 is set in the plugin config. start_pin_refresh spawns the endless refresh_version_pin
 * loop, which runs one check and then waits for the interval or the stop token. A check rereads
 * the config before and after the fetch and writes only when the file differs. A failed check is
 * logged and ends there, leaving the next round to try again.
 */
#include "lw/webui/pin_refresh.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "lw/config/config.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/select.hpp"
#include "lw/log/log.hpp"
#include "lw/webui/release.hpp"

namespace lw::webui {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPinTarget = "lumenweft_connector::pin_refresh";

// One check: fetch the stable version and write it when the file differs.
asio::awaitable<void> check_version_pin(const PinRefreshSettings& settings, std::filesystem::path file,
                                        core::TimeSource& time) {
  // Read anew on each check, so a changed setting counts without a restart. An unreadable config
  // also lands here, after read_pin_config has logged it.
  if (!read_pin_config(settings.config_path)) {
    log::debug(kPinTarget, "V2 not set; the v1 version file is left alone");
    co_return;
  }
  auto fetching = release::fetch_release_version(settings.release_base_url, release::UpdateChannel::Stable, time);
  std::expected<std::string, release::ReleaseError> version = co_await std::move(fetching);
  if (!version) {
    const std::string error = release::release_error_message(version.error());
    log::debug(kPinTarget, "version-file pin refresh skipped (release API unreachable)", {{"error", error}});
    co_return;
  }
  // The rollback may have switched V2 off while the version was on its way.
  if (!read_pin_config(settings.config_path)) {
    log::debug(kPinTarget, "V2 cleared while fetching; the v1 version file is left alone");
    co_return;
  }
  // Comparing first spares the device two flushes per interval while the version stays the same.
  if (release::read_version_file(file) == *version) {
    log::debug(kPinTarget, "version-file pin already current", {{"version", *version}});
    co_return;
  }
  // Two flushes to the device: off the runtime's threads, on the process's
  // pool for short file work.
  auto call = [file, text = *version] { return release::write_file_atomically(file, text); };
  auto writing = core::default_blocking_pool().run(std::move(call));
  const std::expected<std::error_code, core::TaskFailure> written = co_await std::move(writing);
  if (!written && written.error().is_cancelled()) co_return;  // the pool shut down: the run is ending
  // Two layers can fail: the outer result says whether the call ran at all, the inner error code
  // is true when the write itself failed.
  if (!written || *written) {
    const std::string error = written ? written->message() : written.error().what();
    log::info(kPinTarget, "version-file pin could not be written; the connector self-heal covers it",
              {{"error", error}});
    co_return;
  }
  const std::string file_text = file.string();
  log::info(kPinTarget, "version-file pin refreshed (old plugin scripts will leave the v2 binary alone)",
            {{"version", *version}, {"file", file_text}});
}

}  // namespace

bool read_pin_config(const std::filesystem::path& config_path) {
  auto config = config::read_config(config_path);
  if (!config) {
    const std::string error = config::display_config_warning(config.error());
    const std::string path = config_path.string();
    log::error(kPinTarget, "version-file pin refresh skipped (plugin config unreadable)",
               {{"error", error}, {"path", path}});
    return false;
  }
  return config::setting_is_true(config->V2);
}

// Returns nullopt, with nothing spawned, where the restart script is missing. `time` is kept by
// reference and must outlive the task.
std::optional<core::Task<void>> start_pin_refresh(asio::any_io_executor executor, PinRefreshSettings settings,
                                                  core::CancelToken stop, core::TimeSource& time) {
  if (!release::path_is_file(settings.restart_script)) {
    log::debug(kPinTarget, "not a plugin install; version-file pin refresh not needed");
    return std::nullopt;
  }
  return core::spawn(std::move(executor), refresh_version_pin(std::move(settings), std::move(stop), time));
}

asio::awaitable<void> refresh_version_pin(PinRefreshSettings settings, core::CancelToken stop,
                                          core::TimeSource& time) {
  const std::filesystem::path file = settings.plugin_dir / "lumenweft_version.txt";
  for (;;) {
    // The check comes before the wait, so the first one runs at start. `stop` is looked at only in
    // the wait below; a check under way finishes first.
    auto checking = check_version_pin(settings, file, time);
    co_await std::move(checking);
    auto waiting = core::select<"stop", "refresh">(core::on_cancelled(stop), core::on_sleep(time, kPinRefreshInterval));
    auto woke = co_await std::move(waiting);
    if (woke.is<"stop">()) co_return;
  }
}

}  // namespace lw::webui
