#include "lw/app/connector_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "lw/config/save.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/log/filter.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kThreadTarget = log::kProgramTarget;
constexpr std::string_view kNoPlayerChosen = "(choose on the setup page)";

bool is_not_found(const config::ConfigWarning& warning) {
  const auto* read = std::get_if<config::warning::Read>(&warning);
  return read && read->error == std::errc::no_such_file_or_directory;
}

std::string_view player_word(config::PlayerKind player) { return config::wire_word(player); }

// A missing configuration file makes a first run: it writes the file, reads
// it back and asks the tray to open the page once it listens. Whatever
// stands at the name (a link included, however its way resolves this
// instant) is not a missing file.
void first_run_setup(ConnectorThreadStart& start, const DetectedPlayers& players) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(start.config_path, ec);
  if (!ec) return;
  const std::vector<config::ConfigEdit> edits = first_run_edits(players.choice);
  const auto written = config::write_new_config(start.config_path, edits);
  if (!written) {
    log::warn(kThreadTarget, "first run: could not write a config",
              {{"path", start.config_path.string()}, {"error", config::display_config_warning(written.error())}});
    return;
  }
  if (!*written) return;  // someone else wrote it meanwhile
  log::info(kThreadTarget, "first run: wrote a new config",
            {{"path", start.config_path.string()},
             {"player", players.choice ? player_word(*players.choice) : kNoPlayerChosen}});
  start.config = load_config(start.config_path);
  start.tray->open_page_pending.store(true);
}

}  // namespace

boost::asio::awaitable<void> wait_unless_stopped(TrayStatus& tray, std::chrono::seconds d, core::TimeSource& time) {
  auto waiting = core::select<"ctrl_c", "sigterm", "quit", "elapsed">(
      core::on_cancelled(tray.ctrl_c_received), core::on_cancelled(tray.sigterm_received),
      core::on_cancelled(tray.quit_token), core::on_sleep(time, d));
  co_await std::move(waiting);
}

void pause_unless_stopped(TrayStatus& tray, std::chrono::seconds d) {
  boost::asio::io_context io;
  const core::Task<void> waiting = core::spawn(io.get_executor(), wait_unless_stopped(tray, d, core::real_time()));
  io.run();
}

config::ConnectorConfig load_config(const std::filesystem::path& path) {
  auto config = config::read_config(path);
  if (config) return *config;
  if (is_not_found(config.error())) return {};
  const std::string error = config::display_config_warning(config.error());
  std::fprintf(stderr, "warning: failed to load config from %s: %s; using defaults\n", path.c_str(), error.c_str());
  log::warn(kThreadTarget, "config not loaded; using defaults", {{"path", path.string()}, {"error", error}});
  return {};
}

std::vector<config::ConfigEdit> first_run_edits(std::optional<config::PlayerKind> chosen) {
  std::vector<config::ConfigEdit> edits{config::config_edit_set(config::ConfigSection::TopLevel, "LogLevel", "INFO")};
  if (chosen) edits.push_back(config::config_edit_set(config::ConfigSection::SectionV2, "player", player_word(*chosen)));
  return edits;
}

void run_connector_thread(ConnectorThreadStart start) {
  const DetectedPlayers players = start.detect_players ? start.detect_players() : DetectedPlayers{};
  first_run_setup(start, players);
  TrayStatus& tray = *start.tray;
  for (;;) {
    // A stop that came while no run listened (before the first run, or while
    // the last one ended) ends the thread as a run would have ended on it,
    // instead of starting a run only to stop it.
    if (const std::optional<StopEvent> stop = stop_already_received(tray)) {
      // Logged for its line only: the outcome it names is this very end.
      (void)log_stop_event(*stop);
      set_tray_code(tray, TrayStatusCode::Stopping);
      return;
    }
    const RunInputs inputs{start.config, start.config_path, start.log_filter,
                           start.log_buffer, start.tray, players.ranked};
    const RunOutcome outcome = start.run(inputs);
    switch (outcome) {
      case RunOutcome::Restart:
        set_tray_code(tray, TrayStatusCode::Restarting);
        log::info(kThreadTarget, "restarting in place");
        break;
      case RunOutcome::InternalFailure:
        log::error(kThreadTarget, "restarting after an internal failure",
                   {{"delay_s", internal_failure_pause.count()}});
        if (start.pause) {
          start.pause(internal_failure_pause);
        } else {
          pause_unless_stopped(tray, internal_failure_pause);
        }
        // Quit during the pause: the tray already shows Stopping. A signal
        // during it is found at the top of the loop.
        if (tray.quit_token.is_cancelled()) return;
        break;
      case RunOutcome::Quit:
        set_tray_code(tray, TrayStatusCode::Stopping);
        return;
    }
    start.config = load_config(start.config_path);
    // False only once logging has been shut down, which its owner does after
    // this thread has ended: there is then no filter left to change.
    (void)start.log_filter.reload(log::apply_log_level(start.config.LogLevel));
  }
}

ConnectorThread::ConnectorThread(ConnectorThreadStart start, std::function<void()> on_end)
    : thread_([this, start = std::move(start), on_end = std::move(on_end)]() mutable {
        ::pthread_setname_np(::pthread_self(), "connector");
        try {
          run_connector_thread(std::move(start));
        } catch (...) {
          failure_ = std::current_exception();
        }
        if (on_end) on_end();
      }) {}

ConnectorThread::~ConnectorThread() {
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr ConnectorThread::join() {
  if (thread_.joinable()) thread_.join();
  return failure_;
}

}  // namespace lw::app
