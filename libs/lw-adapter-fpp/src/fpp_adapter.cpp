#include "lw/fpp_adapter/fpp_adapter.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lw/core/first_of.hpp"
#include "lw/core/interval.hpp"
#include "lw/core/select.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"

namespace lw::fpp_adapter {

namespace {

constexpr std::string_view kFppAdapterTarget = "lw_adapter_fpp";

using FppdStatusAnswer = std::expected<FppdStatus, std::string>;

// One part of the listener. An exception that escapes it is logged once with
// the part's name and goes no further: the listener and its other part go
// on, so that a part that fails costs what that part gives and never ends
// the run; the part is not started again, so a fault that repeats cannot
// turn into a loop of restarts.
boost::asio::awaitable<void> run_part(std::string name, boost::asio::awaitable<void> body) {
  std::exception_ptr escaped;
  try {
    co_await std::move(body);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) co_return;
  log::log_part_failure(kFppAdapterTarget, name, core::TaskFailure::threw(escaped), "the listener goes on without it");
}

}  // namespace

adapter::AdapterLabel fpp_adapter_name(const FppAdapter&) {
  return adapter::AdapterLabel{"fpp", config::PlayerKind::Fpp};
}

boost::asio::awaitable<void> run_status_follower(FppdStatusRead read, StatusFollowSettings settings,
                                                 AdapterEventSender events, core::CancelToken stop,
                                                 core::TimeSource* time, FppdUnreachable unreachable) {
  FppdStatusFollower follower;
  bool failing = false;
  for (;;) {
    const core::SteadyTime asked_at = time->steady_now();
    std::optional<std::string> unreached = unreachable ? unreachable() : std::nullopt;
    std::optional<FppdStatusAnswer> read_answer;
    if (unreached) {
      read_answer.emplace(std::unexpected(std::move(*unreached)));  // a failed read, without the read
    } else {
      auto reading = read();
      auto stopped = core::on_cancelled(stop);
      auto raced = core::first_of<"answer", "stop">(std::move(reading), std::move(stopped));
      auto ended = co_await std::move(raced);
      if (ended.is<"stop">()) co_return;
      read_answer.emplace(std::move(ended.get<"answer">()));
    }
    const core::SteadyTime answered_at = time->steady_now();
    FppdStatusAnswer& answer = *read_answer;
    if (answer) {
      if (failing) log::info(kFppAdapterTarget, "fppd status readable again");
      failing = false;
      // fppd took its status somewhere inside the round trip: the middle
      // is the best guess, off by at most half of it.
      const core::SteadyTime observed_at = asked_at + (answered_at - asked_at) / 2;
      for (adapter::AdapterEvent& event : follower.on_status(*answer, observed_at)) {
        auto sending = events.send(std::move(event));
        if (co_await std::move(sending) == core::SendResult::closed) co_return;
      }
    } else if (!failing) {
      failing = true;
      log::warn(kFppAdapterTarget, "fppd status unreadable; FPP's player events wait for it",
                {{"error", answer.error()}});
    }
    // Measured from the read's start, so a slow answer does not slow the rate;
    // while idle, on the grid that the program's other idle checks share.
    const core::SteadyTime next = follower.engaged() && !failing
                                      ? asked_at + settings.engaged_interval
                                      : core::next_grid_tick(asked_at, settings.idle_interval);
    auto waiting = core::select<"stop", "next">(core::on_cancelled(stop), core::on_deadline(*time, next));
    auto woke = co_await std::move(waiting);
    if (woke.is<"stop">()) co_return;
  }
}

boost::asio::awaitable<void> run_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter,
                                              AdapterEventSender events, core::CancelToken stop,
                                              core::BlockingPool* pool, core::TimeSource* time) {
  std::vector<core::Task<void>> running;
  if (adapter.rf_log) {
    auto tailing = run_rf_tailer(*adapter.rf_log, events, stop, pool, time, adapter.tailer);
    running.push_back(core::spawn(ex, run_part(std::string(kRfTailerTaskName), std::move(tailing))));
  }
  if (adapter.read_status) {
    log::info(kFppAdapterTarget, "following fppd's status (GET /api/fppd/status)");
    auto following = run_status_follower(std::move(adapter.read_status), adapter.follow, std::move(events), stop,
                                         time, std::move(adapter.fppd_unreachable));
    running.push_back(core::spawn(ex, run_part(std::string(kStatusFollowerTaskName), std::move(following))));
  } else {
    log::warn(kFppAdapterTarget, "no fppd status to follow; FPP's shows reach no timeline");
    AdapterEventSender released = std::move(events);  // from here only the tailer sends
  }

  auto stopped = stop.cancelled();
  co_await std::move(stopped);
  for (const core::Task<void>& part : running) {
    auto joining = part.join();
    co_await std::move(joining);  // a part's failure was logged by run_part
  }
}

core::Task<void> spawn_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter, AdapterEventSender events,
                                    core::CancelToken stop, core::TimeSource& time, core::BlockingPool& pool) {
  auto body = run_fpp_listener(ex, std::move(adapter), std::move(events), std::move(stop), &pool, &time);
  return core::spawn(std::move(ex), std::move(body));
}

}  // namespace lw::fpp_adapter
