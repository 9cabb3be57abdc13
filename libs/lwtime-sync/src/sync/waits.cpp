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

ConfigSwapSource::ConfigSwapSource(std::shared_ptr<const PendingEnvelope> slot, EngineConfig settings,
                                   std::optional<std::string> active_id, ServiceHosts hosts)
    : slot_(std::move(slot)),
      settings_(std::move(settings)),
      active_id_(std::move(active_id)),
      hosts_(std::move(hosts)),
      offers_(slot_->subscribe_offers()) {}

std::optional<std::string> ConfigSwapSource::poll(const std::shared_ptr<core::Waiter>& waiter) {
  for (;;) {
    if (look_) {
      look_ = false;
      // A copy, so the slot's lock is not held while the text is parsed.
      if (std::optional<std::string> text = slot_->peek_pending()) {
        EngineConfig fresh = settings_;
        std::expected<bool, EnvelopeError> applied = parse_config_envelope(*text, fresh);
        if (applied && *applied && materially_differs(fresh, active_id_, hosts_)) return text;
      }
    }
    const std::optional<bool> offered = offers_.poll_changed(waiter);
    // Not registered when the offers' sender is gone, as no offer can come
    // then (the slot holds it for its life): the wait ends only by
    // cancellation.
    if (!offered || !*offered) return std::nullopt;
    look_ = true;
  }
}

boost::asio::awaitable<std::string> watch_config_swap(std::shared_ptr<const PendingEnvelope> slot,
                                                      EngineConfig settings, std::optional<std::string> active_id,
                                                      ServiceHosts hosts) {
  auto wait = core::select<"offer">(
      ConfigSwapSource(std::move(slot), std::move(settings), std::move(active_id), std::move(hosts)));
  auto swapped = co_await std::move(wait);
  co_return std::move(swapped.get<"offer">());
}

}  // namespace lw::timesync
