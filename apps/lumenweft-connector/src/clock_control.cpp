/*
 * Runs a clock engine only while the session holds a credential and the link accepts it, and keeps
 * the shared clock slot in step. The first decision is made synchronously when the control is set
 * up; a spawned loop then repeats it on each credential or link change until the root is cancelled
 * or a watch closes. ClockControl carries the state between decisions: the running engine's token,
 * present exactly while an engine is installed, and whether the link was last known unusable.
 */
#include "lw/app/clock_control.hpp"

#include <string>
#include <utility>
#include <variant>

#include "lw/app/endpoints.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/log/log.hpp"
#include "lw/timesync/service_hosts.hpp"
#include "lw/timesync/start.hpp"

namespace lw::app {

namespace {

// Stops the running engine, if any; true when one was running.
bool stop_engine(ClockControl& control) {
  if (!control.running) return false;
  // Cancel comes before reset, because reset drops the token through which the engine's tasks are
  // told to stop.
  control.running->cancel();
  control.running.reset();
  control.slot->install_clock(nullptr);
  return true;
}

constexpr std::string_view kClockTarget = log::kProgramTarget;

// "active" makes the link usable again, "unlinked" and "terminal" unusable;
// any other state keeps what was known.
void follow_link_state(ClockControl& control, const std::string& state) {
  // The flag is sticky: after "unlinked", some other state leaves it true, and only "active"
  // clears it.
  if (state == "active") control.link_unusable = false;
  if (state == "unlinked" || state == "terminal") control.link_unusable = true;
}

bool usable(const ClockControl& control, const uplink::LinkCredential& credential) {
  return !std::holds_alternative<std::monostate>(credential) && !control.link_unusable;
}

boost::asio::awaitable<void> run_clock_sync_control(ClockControl control,
                                                    core::WatchReceiver<uplink::LinkCredential> credentials,
                                                    core::WatchReceiver<uplink::LinkStatus> link) {
  for (;;) {
    auto wait = core::select<"stop", "credential", "link">(core::on_cancelled(control.root), core::on_changed(credentials),
                                                          core::on_changed(link));
    auto woke = co_await std::move(wait);
    // The root's end cancels the engine with it; the slot stays as it is.
    if (woke.is<"stop">()) co_return;
    // Both waits yield a bool, false once that watch's sender is gone.
    const bool open = woke.is<"credential">() ? woke.get<"credential">() : woke.get<"link">();
    if (!open) {
      // The run is ending: its credential and link watches go with it. No
      // credential went bad, so this is not reported as one.
      if (stop_engine(control)) log::debug(kClockTarget, "LW clock sync stopped with the run");
      co_return;
    }
    follow_link_state(control, link.get_and_update().state);
    // Both watches are read whichever one woke the loop, so the decision rests on the current
    // pair.
    set_clock_sync(control, usable(control, credentials.get_and_update()));
  }
}

}  // namespace

ClockStarter service_clock_starter(std::shared_ptr<core::TaskScope> scope, std::filesystem::path state_dir) {
  return [scope = std::move(scope), state_dir = std::move(state_dir)](core::CancelToken token) -> clock::ClockHandle {
    const timesync::ClientConfigSource source{timesync::compiled_client_config_url(),
                                              state_dir / kClientConfigCacheName};
    timesync::RealClockStart started = timesync::start_real_clock(scope->executor(), source, token);
    // Both tasks stop on the token the caller passed in, so cancelling that one token ends the
    // engine and its config refresh together.
    scope->adopt(std::string(kClockEngineTaskName), std::move(started.engine_task), {.stop = token});
    scope->adopt(std::string(kClockConfigRefreshTaskName), std::move(started.refresh_task), {.stop = token});
    return std::move(started.clock);
  };
}

void set_clock_sync(ClockControl& control, bool usable) {
  // Repeated calls with the same answer do nothing: a credential replaced by another while the
  // engine runs neither restarts it nor logs.
  if (usable && !control.running) {
    // Each start takes a fresh child, since the previous one stays cancelled; cancelling a child
    // leaves the root alone.
    core::CancelToken token = control.root.child();
    control.slot->install_clock(control.start(token));
    control.running = std::move(token);
    log::info(kClockTarget, "LW clock sync started");
  } else if (!usable && stop_engine(control)) {
    log::info(kClockTarget, "LW clock sync stopped: no usable session credential");
  }
}

core::Task<void> toggle_clock_sync(boost::asio::any_io_executor ex, std::shared_ptr<clock::GatedClock> slot,
                       core::WatchReceiver<uplink::LinkCredential> credentials,
                       core::WatchReceiver<uplink::LinkStatus> link, ClockStarter start, core::CancelToken root) {
  ClockControl control{std::move(slot), std::move(start), std::move(root), std::nullopt, false};
  const std::string state = link.get_and_update().state;
  control.link_unusable = state == "unlinked" || state == "terminal";
  // Decided before the spawn, so with a usable credential the clock is already installed when this
  // function returns.
  set_clock_sync(control, usable(control, credentials.get_and_update()));
  return core::spawn(ex, run_clock_sync_control(std::move(control), std::move(credentials), std::move(link)));
}

}  // namespace lw::app
