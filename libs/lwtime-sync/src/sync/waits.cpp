#include "lw/timesync/sync/waits.hpp"

#include <algorithm>

#include "lw/core/select.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/envelope.hpp"

namespace lw::timesync {

boost::asio::awaitable<void> platform_sleep(core::TimeSource& time, core::SteadyClock::duration d) {
  // A select's deadline, on the runtime's one timer for the waits of the
  // kit, as the engine's other waits are: the probe round's reply deadline
  // that ends early is followed by this sleep on the same timer, which is
  // then set for the sleep's end. Beside a timer of its own, the timer
  // would stay set for the reply deadline and wake the idle thread there
  // with nothing due.
  auto slept = core::select<"slept">(core::on_sleep(time, d));
  (void)co_await std::move(slept);  // its one branch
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

boost::asio::awaitable<std::string> watch_config_swap(std::shared_ptr<const PendingEnvelope> slot,
                                                      EngineConfig settings, std::optional<std::string> active_id,
                                                      ServiceHosts hosts) {
  // Subscribed before the first look, so that nothing offered after it is
  // missed.
  core::WatchReceiver<std::uint64_t> offers = slot->subscribe_offers();
  for (;;) {
    // A copy, so the slot's lock is not held while the text is parsed.
    if (std::optional<std::string> text = slot->peek_pending()) {
      EngineConfig fresh = settings;
      std::expected<bool, EnvelopeError> applied = parse_config_envelope(*text, fresh);
      if (applied && *applied && materially_differs(fresh, active_id, hosts)) co_return std::move(*text);
    }
    // The slot's sender lives as long as the slot, which the caller holds.
    auto wait = core::select<"offer">(core::on_changed(offers));
    (void)co_await std::move(wait);
  }
}

}  // namespace lw::timesync
