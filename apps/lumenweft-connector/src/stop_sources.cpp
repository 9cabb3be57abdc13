/*
 * Gathers the causes that end a run (ctrl-c, SIGTERM, quit, restart and an internal shutdown) into
 * one StopEvent, and maps that event to a log line and a run outcome. ProcessSignals turns OS
 * signals into cancelled tokens; wait_stop polls those tokens and the restart watch, then suspends
 * until a waiter wakes it. stop_signal also listens to the run's root token, while
 * setup_stop_signal waits without one.
 */
#include "lw/app/stop_sources.hpp"

#include <signal.h>

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/app/tray_status.hpp"
#include "lw/core/select_source.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kStopTarget = log::kProgramTarget;
constexpr std::string_view kSignalTarget = "lumenweft_connector::app";

// One pass over the sources in their fixed order; every source not ready
// keeps `waiter` registered. Returns the ready events.
struct ReadyEvents {
  // Five slots match the five polls in poll_sources, each of which adds at most one event, so
  // add() checks no bound. A sixth source needs a larger array.
  std::array<StopEvent, 5> events{};
  std::size_t count = 0;
  void add(StopEvent event) { events[count++] = event; }
};

// Polls on after a ready source, because the caller chooses among all that are ready. An empty
// `root` is skipped, which leaves InternalShutdown out.
ReadyEvents poll_sources(StopSignals& signals, const std::optional<core::CancelToken>& root,
                         const std::shared_ptr<core::Waiter>& waiter) {
  ReadyEvents ready;
  if (signals.ctrl_c.poll_cancelled(waiter)) ready.add(StopEvent::CtrlC);
  if (signals.sigterm.poll_cancelled(waiter)) ready.add(StopEvent::Sigterm);
  if (signals.quit.poll_cancelled(waiter)) ready.add(StopEvent::Quit);
  // A change and a closed watch both mean restart.
  if (signals.restart.poll_changed(waiter).has_value()) ready.add(StopEvent::Restart);
  if (root && root->poll_cancelled(waiter)) ready.add(StopEvent::InternalShutdown);
  return ready;
}

boost::asio::awaitable<StopEvent> wait_stop(StopSignals signals, std::optional<core::CancelToken> root,
                                            core::RandomSource* random) {
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // The waiter is registered by the poll, before the coroutine suspends, so a source that fires
    // in between already has a waiter to notify.
    std::shared_ptr<core::Waiter> waiter = core::make_waiter(ex);
    const ReadyEvents ready = poll_sources(signals, root, waiter);
    if (ready.count == 1) co_return ready.events[0];
    // A random index keeps the fixed poll order from acting as a priority. With Quit and Restart
    // ready, count is 2 and a draw of 7 gives index 1, Restart.
    if (ready.count > 1) co_return ready.events[static_cast<std::size_t>(random->next_u64() % ready.count)];
    auto waiting = core::wait(waiter);
    co_await std::move(waiting);
  }
}

}  // namespace

StopSignals subscribe_stop_signals(TrayStatus& tray) {
  return StopSignals{tray.ctrl_c_received, tray.sigterm_received, tray.quit_token, tray.restart_watch.subscribe()};
}

// Looks without waiting and in fixed order, so ctrl-c wins when several tokens are cancelled. A
// pending restart is not reported here.
std::optional<StopEvent> stop_already_received(TrayStatus& tray) {
  if (tray.ctrl_c_received.is_cancelled()) return StopEvent::CtrlC;
  if (tray.sigterm_received.is_cancelled()) return StopEvent::Sigterm;
  if (tray.quit_token.is_cancelled()) return StopEvent::Quit;
  return std::nullopt;
}

struct ProcessSignals::Impl {
  Impl(boost::asio::any_io_executor ex) : ctrl_c_set(ex), sigterm_set(ex) {}
  boost::asio::signal_set ctrl_c_set;
  boost::asio::signal_set sigterm_set;
};

namespace {

void arm_signal(boost::asio::signal_set& set, int number, core::CancelToken trigger, bool log_failure) {
  boost::system::error_code ec;
  // With the error_code overload a failed registration does not throw; the early return then
  // leaves this signal without a wait and its token untouched.
  set.add(number, ec);
  if (ec) {
    if (log_failure) log::debug(kSignalTarget, "no ctrl-c handler (no console); ignoring", {{"error", ec.message()}});
    return;
  }
  // Waits once and is not armed again, as cancelling the token a single time is enough. Cancelling
  // the set also completes this wait, but with an error, which must not pass for a signal.
  set.async_wait([trigger = std::move(trigger)](const boost::system::error_code& error, int) {
    if (!error) trigger.cancel();
  });
}

}  // namespace

ProcessSignals::ProcessSignals(boost::asio::any_io_executor ex, core::CancelToken ctrl_c, core::CancelToken sigterm)
    : impl_(std::make_shared<Impl>(std::move(ex))) {
  arm_signal(impl_->ctrl_c_set, SIGINT, std::move(ctrl_c), true);
  arm_signal(impl_->sigterm_set, SIGTERM, std::move(sigterm), false);
}

ProcessSignals::~ProcessSignals() {
  boost::system::error_code ignored;
  impl_->ctrl_c_set.cancel(ignored);
  impl_->sigterm_set.cancel(ignored);
}

boost::asio::awaitable<StopEvent> stop_signal(StopSignals signals, core::CancelToken root,
                                              core::RandomSource& random) {
  return wait_stop(std::move(signals), std::move(root), &random);
}

boost::asio::awaitable<StopEvent> setup_stop_signal(StopSignals signals, core::RandomSource& random) {
  return wait_stop(std::move(signals), std::nullopt, &random);
}

StopReport stop_report(StopEvent event) noexcept {
  switch (event) {
    case StopEvent::CtrlC: return {log::Level::info, "ctrl-c received", RunOutcome::Quit};
    case StopEvent::Sigterm: return {log::Level::info, "SIGTERM received", RunOutcome::Quit};
    case StopEvent::Quit: return {log::Level::info, "quit requested", RunOutcome::Quit};
    case StopEvent::Restart: return {log::Level::info, "restart requested", RunOutcome::Restart};
    case StopEvent::InternalShutdown:
      return {log::Level::error, "internal shutdown requested; exiting for supervisor restart",
              RunOutcome::InternalFailure};
  }
  // Reached only by a value outside the enumeration, which is treated as an internal failure.
  return {log::Level::error, "internal shutdown requested; exiting for supervisor restart",
          RunOutcome::InternalFailure};
}

RunOutcome log_stop_event(StopEvent event) {
  const StopReport report = stop_report(event);
  log::event(report.level, kStopTarget, report.message);
  return report.outcome;
}

}  // namespace lw::app
