#include "lw/fpp_adapter/fpp_adapter.hpp"

#include <utility>

#include "lw/log/log.hpp"

namespace lw::fpp_adapter {

adapter::AdapterLabel fpp_adapter_name(const FppAdapter&) {
  return adapter::AdapterLabel{"fpp", config::PlayerKind::Fpp};
}

boost::asio::awaitable<void> run_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter,
                                              AdapterEventSender events, core::CancelToken stop,
                                              core::BlockingPool* pool, core::TimeSource* time) {
  std::optional<core::Task<void>> tailer;
  if (adapter.rf_log) {
    AdapterEventSender tailer_events = events;
    tailer.emplace(core::spawn(ex, run_rf_tailer(*adapter.rf_log, std::move(tailer_events), stop, pool, time,
                                                 adapter.tailer)));
  }
  log::warn("lw_adapter_fpp", "FPP unixgram listener is unix-only; no player events on this platform",
            {{"socket", adapter.socket_path.string()}});
  { AdapterEventSender released = std::move(events); }  // from here only the tailer sends

  auto stopped = stop.cancelled();
  co_await std::move(stopped);
  if (tailer) {
    // A tailer that failed is not reported: the adapter has nothing to add.
    auto joined = tailer->join();
    co_await std::move(joined);
  }
}

core::Task<void> spawn_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter, AdapterEventSender events,
                                    core::CancelToken stop, core::TimeSource& time, core::BlockingPool& pool) {
  auto body = run_fpp_listener(ex, std::move(adapter), std::move(events), std::move(stop), &pool, &time);
  return core::spawn(std::move(ex), std::move(body));
}

}  // namespace lw::fpp_adapter
