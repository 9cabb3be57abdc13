#include "lw/timesync/sync/waits.hpp"

#include <algorithm>

#include "lw/core/select.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/envelope.hpp"

namespace lw::timesync {

boost::asio::awaitable<void> platform_sleep(core::TimeSource& time, core::SteadyClock::duration d) {
  co_await time.sleep_for(d);
}

boost::asio::awaitable<bool> sleep_unless_stopped(std::shared_ptr<const StopFlag> stop,
                                                  core::SteadyClock::duration d, core::TimeSource& time) {
  // Subscribed before the flag is read, so that a stop set in between still
  // ends the wait.
  core::WatchReceiver<bool> stopping = stop->subscribe();
  const core::SteadyTime start = time.steady_now();
  for (;;) {
    if (stop->load()) co_return true;
    const auto elapsed = time.steady_now() - start;
    if (elapsed >= d) co_return false;
    auto wait = core::select<"stop", "slept">(core::on_changed(stopping), core::on_sleep(time, d - elapsed));
    auto woke = co_await std::move(wait);
    // The flag's sender lives as long as the flag: a stop, or the sleep's end.
    (void)woke;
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
    std::shared_ptr<const StopFlag> stop, std::shared_ptr<const PendingEnvelope> slot, EngineConfig settings,
    std::optional<std::string> active_id, ServiceHosts hosts) {
  // Subscribed before the first look, so that nothing offered or set after
  // it is missed.
  core::WatchReceiver<bool> stopping = stop->subscribe();
  core::WatchReceiver<std::uint64_t> offers = slot->subscribe_offers();
  for (;;) {
    if (stop->load()) co_return std::nullopt;
    // A copy, so the slot's lock is not held while the text is parsed.
    if (std::optional<std::string> text = slot->peek_pending()) {
      EngineConfig fresh = settings;
      std::expected<bool, EnvelopeError> applied = parse_config_envelope(*text, fresh);
      if (applied && *applied && materially_differs(fresh, active_id, hosts)) co_return std::move(*text);
    }
    auto wait = core::select<"stop", "offer">(core::on_changed(stopping), core::on_changed(offers));
    auto woke = co_await std::move(wait);
    (void)woke;
  }
}

}  // namespace lw::timesync
