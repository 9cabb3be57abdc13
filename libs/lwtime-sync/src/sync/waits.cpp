#include "lw/timesync/sync/waits.hpp"

#include <algorithm>

#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/envelope.hpp"

namespace lw::timesync {

boost::asio::awaitable<void> platform_sleep(core::TimeSource& time, core::SteadyClock::duration d) {
  co_await time.sleep_for(d);
}

boost::asio::awaitable<bool> sleep_unless_stopped(std::shared_ptr<const std::atomic<bool>> stop,
                                                  core::SteadyClock::duration d, core::TimeSource& time) {
  const core::SteadyTime start = time.steady_now();
  for (;;) {
    if (stop->load()) co_return true;
    const auto elapsed = time.steady_now() - start;
    if (elapsed >= d) co_return false;
    co_await time.sleep_for(std::min<core::SteadyClock::duration>(d - elapsed, wait_slice));
  }
}

bool materially_differs(const EngineConfig& fresh, const std::optional<std::string>& active_id,
                        const ServiceHosts& hosts) {
  if (!active_id) return false;
  const std::vector<EnvelopeEndpoint> list = endpoints_from_settings(fresh, hosts);
  auto it = std::find_if(list.begin(), list.end(), [&](const EnvelopeEndpoint& e) { return e.id == *active_id; });
  if (it == list.end()) return true;
  std::uint32_t best = no_group_rank;
  for (const EnvelopeEndpoint& e : list) {
    if (e.group) best = std::min(best, *e.group);
  }
  return best < it->group.value_or(no_group_rank);
}

boost::asio::awaitable<std::optional<std::string>> watch_config_swap(
    std::shared_ptr<const std::atomic<bool>> stop, std::shared_ptr<const PendingEnvelope> slot, EngineConfig settings,
    std::optional<std::string> active_id, core::TimeSource& time, ServiceHosts hosts) {
  for (;;) {
    if (stop->load()) co_return std::nullopt;
    // A copy, so the slot's lock is not held while the text is parsed.
    if (std::optional<std::string> text = slot->peek_pending()) {
      EngineConfig fresh = settings;
      std::expected<bool, EnvelopeError> applied = parse_config_envelope(*text, fresh);
      if (applied && *applied && materially_differs(fresh, active_id, hosts)) co_return std::move(*text);
    }
    co_await time.sleep_for(wait_slice);
  }
}

}  // namespace lw::timesync
