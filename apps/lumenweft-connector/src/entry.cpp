#include "lw/core/version.hpp"
#include "lw/app/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "lw/app/state_files.hpp"
#include "lw/app/tray.hpp"
#include "lw/config/config.hpp"
#include "lw/config/flattened.hpp"
#include "lw/log/log.hpp"
#include "lw/log/setup.hpp"
#include "lw/log/supervise.hpp"
#include "lw/platform/instance.hpp"
#include "lw/platform/opener.hpp"
#include "lw/webui/http.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kEntryTarget = log::kProgramTarget;
#ifdef _WIN32
constexpr bool kOnWindowsEntry = true;
#else
constexpr bool kOnWindowsEntry = false;
#endif

// The second-launch waiter: lives while the first instance runs; stopped and
// joined when the program ends.
class SecondLaunchWaiter {
 public:
  SecondLaunchWaiter(const TrayStatusHandle& tray, platform::OpenPageListener listener, platform::Opener& opener)
      : listener_(std::make_unique<platform::OpenPageListener>(std::move(listener))),
        thread_([tray, listener = listener_.get(), &opener] {
          ::pthread_setname_np(::pthread_self(), "second-launch");
          watch_second_launch(*tray, *listener, opener);
        }) {}
  ~SecondLaunchWaiter() {
    listener_->stop();
    thread_.join();
  }
  SecondLaunchWaiter(const SecondLaunchWaiter&) = delete;
  SecondLaunchWaiter& operator=(const SecondLaunchWaiter&) = delete;

 private:
  std::unique_ptr<platform::OpenPageListener> listener_;
  std::thread thread_;
};

int run_first_instance(const std::filesystem::path& config_dir, const std::filesystem::path& config_path,
                       ProgramParts& parts) {
  config::ConnectorConfig config = load_config(config_path);
  log::LogBuffer log_buffer(log::LogBuffer::default_capacity);
  const log::LogFilterHandle log_filter = log::init_logging(config.LogLevel, log_buffer, config_dir);
  // A task handle dropped with an exception in it is logged, not lost.
  log::log_unjoined_failures();
  // The configuration was read before the log had writers: a repair of a
  // flattened file would otherwise go unreported.
  config::log_held_flattened_report();
  // This instance holds the lock: no save of the program is under way, and a
  // temporary found now was left by one that a kill cut short.
  (void)remove_stale_temporaries(config_path, state_dir_of(config));
  const TrayStatusHandle tray = new_tray_status();
  const std::filesystem::path logs = log::log_folder(config_dir);
  log::info(kEntryTarget, kOnWindowsEntry ? "Lumenweft Connector (Windows tray app)" : "Lumenweft Connector (Linux)",
            {{"version", core::kVersion},
             {"logs", logs.string()},
             {"start_with_windows", parts.autostart.enabled()},
             {"start_with_windows_points_here", parts.autostart.points_here()}});
  {
    // Before the connector thread, so that a stop is watched from the first
    // run on; destroyed once that thread has ended.
    const StopWatchdog watchdog({.bound = parts.stop_bound}, {tray->ctrl_c_received, tray->sigterm_received});
    std::optional<SecondLaunchWaiter> waiter;
    if (auto listener = platform::OpenPageListener::create(config_dir); listener) {
      waiter.emplace(tray, std::move(*listener), parts.opener);
    } else {
      log::debug(desktop_log_target, "no second-launch event; a second launch will open the default port");
    }
    ConnectorThreadStart start{std::move(config), config_path, log_filter,
                               log_buffer,        tray,        std::move(parts.detect_players),
                               std::move(parts.run), std::move(parts.pause)};
    run_tray(tray, TrayParts{parts.tray_host, parts.opener, parts.autostart, logs, parts.tray_tick},
             std::move(start));
  }
  log::shutdown_logging();
  return 0;
}

}  // namespace

SecondLaunch second_launch(const std::filesystem::path& config_dir, const std::filesystem::path& config_path,
                           platform::Opener& opener) {
  if (platform::signal_open_page(config_dir)) return SecondLaunch::signalled;
  const config::ConnectorConfig config = load_config(config_path);
  open_in_browser(opener, page_url(config.web_port.value_or(webui::kDefaultWebPort)));
  return SecondLaunch::opened_itself;
}

int run_program(const CommandLine& command_line, ProgramParts parts) {
  // Asked what the program is: answered before any file, folder, port or
  // browser is touched.
  if (command_line.help_requested) {
    std::fputs(usage_text(config::machine_config_file_path(parts.fpp_media_dir)).c_str(), stdout);
    return 0;
  }
  if (command_line.version_requested) {
    std::fputs(version_text().c_str(), stdout);
    return 0;
  }
  for (const std::string& option : command_line.unknown_options) {
    std::fprintf(stderr, "warning: unknown option %s (ignored)\n", option.c_str());
  }
  const std::filesystem::path config_path =
      command_line.config_path ? std::filesystem::path(*command_line.config_path)
                               : config::machine_config_file_path(parts.fpp_media_dir);
  const std::filesystem::path config_dir = config::config_dir();
  // The folder holds the credentials, the single-instance lock and the logs:
  // one that another user owns or may write to is never used.
  if (const auto ready = config::prepare_config_dir(config_dir); !ready) {
    std::fprintf(stderr, "error: configuration folder unusable: %s\n", ready.error().c_str());
    return 1;
  }
  const auto instance = platform::InstanceLock::acquire(config_dir);
  if (instance.state() == platform::InstanceLock::State::other_instance) {
    // Signalled or opened here, this launch has done its part; the answer
    // tells the two apart for tests, and both end with status 0.
    (void)second_launch(config_dir, config_path, parts.opener);
    return 0;
  }
  return run_first_instance(config_dir, config_path, parts);
}

}  // namespace lw::app
