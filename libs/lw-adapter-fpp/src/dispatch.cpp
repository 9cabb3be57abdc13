/*
 * Starts the adapter held in the variant and returns its task. Each of the three branches moves
 * its alternative's settings, the event sender and the stop token into that task.
 */
#include "lw/fpp_adapter/dispatch.hpp"

#include <cassert>
#include <utility>

#include "lw/adapter/idle.hpp"
#include "lw/multisync/adapter.hpp"

namespace lw::fpp_adapter {

core::Task<void> spawn_adapter(boost::asio::any_io_executor ex, Adapter chosen, AdapterEventSender events,
                               core::CancelToken stop, core::TimeSource& time, core::BlockingPool& pool) {
  if (auto* fpp = std::get_if<FppAdapter>(&chosen)) {
    return spawn_fpp_listener(std::move(ex), std::move(*fpp), std::move(events), std::move(stop), time, pool);
  }
  if (auto* multisync = std::get_if<MultiSyncAdapter>(&chosen)) {
    assert(multisync->config);
    // Moving from the contents does not empty the holder, so the reset afterwards does.
    multisync::MultiSyncConfig config = std::move(*multisync->config);
    multisync->config.reset();
    return multisync::spawn_multisync_run(std::move(ex), std::move(config), std::move(events), std::move(stop), time);
  }
  // With the other two ruled out, any alternative but idle would make std::get throw.
  auto& idle = std::get<IdleAdapter>(chosen);
  return adapter::spawn_idle_adapter(std::move(ex), std::move(idle.label), std::move(events), std::move(stop));
}

}  // namespace lw::fpp_adapter
