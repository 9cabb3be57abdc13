/*
 * Turns the connector's configuration into at most one switch to v2 at the site, made in the
 * background. The settings are gathered first, then checked synchronously, so a skipped call-home
 * spawns no task. The spawned coroutine owns its settings, link receiver and cancel token, and
 * shares only the time source with its caller. It waits for an active link, then hands over to the
 * retrying switch request and turns the result into one log event, so no error is passed back.
 */
#include "lw/switch/call_home.hpp"

#include <utility>
#include <variant>

#include "lw/core/select.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/switch/switch.hpp"

namespace lw::protocol_switch {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kCallHomeTarget = "lumenweft_connector::switch_call_home";
// With waits of 500 ms and 1000 ms between tries and a 10 s limit on each, three timed-out tries
// take about 31.5 s.
constexpr std::uint32_t kCallHomeAttempts = 3;
}  // namespace

CallHomeSettings call_home_settings(const config::ConnectorConfig& config, std::string site_url) {
  // An absent Token becomes an empty string, which start_switch_call_home later treats as a reason
  // to skip.
  return CallHomeSettings{std::move(site_url), config.Token.value_or(""), config::switch_call_home_enabled(config),
                          config::setting_is_not_false(config.V2)};
}

std::optional<core::Task<void>> start_switch_call_home(asio::any_io_executor executor, CallHomeSettings settings,
                                                       core::WatchReceiver<uplink::LinkStatus> link,
                                                       core::CancelToken token, core::TimeSource& time) {
  if (!settings.enabled) {
    log::debug(kCallHomeTarget, "switch call-home disabled ([v2] switch_call_home); skipping");
    return std::nullopt;
  }
  if (!settings.v2) {
    log::warn(kCallHomeTarget,
              "V2 = 0 in the plugin config but the v2 connector is running;              NOT calling home \u2014 "
              "that would undo the operator's rollback");
    return std::nullopt;
  }
  // Trimming serves only this test: a value of just spaces counts as empty, but one with spaces
  // around it is passed on unchanged.
  const bool has_site_url = !core::trim_white_space(settings.site_url).empty();
  const bool has_token = !core::trim_white_space(settings.token).empty();
  if (!has_site_url || !has_token) {
    log::debug(kCallHomeTarget, "switch call-home skipped: Token or site_url empty",
               {{"has_site_url", has_site_url}, {"has_token", has_token}});
    return std::nullopt;
  }
  // `time` is passed by reference, so it must outlive the returned task.
  return core::spawn(std::move(executor),
                     run_switch_call_home(std::move(settings), std::move(link), std::move(token), time));
}

asio::awaitable<void> run_switch_call_home(CallHomeSettings settings, core::WatchReceiver<uplink::LinkStatus> link,
                                           core::CancelToken token, core::TimeSource& time) {
  for (;;) {
    // Looks at the current state before waiting, so a link that is already active needs no further
    // change to be noticed.
    const bool active = link.borrow([](const uplink::LinkStatus& status) { return status.state == "active"; });
    if (active) break;
    auto waiting = core::select<"link", "stop">(core::on_changed(link), core::on_cancelled(token));
    auto woke = co_await std::move(waiting);
    // A change only leads back to the check above, since the new state may still not be "active".
    if (woke.is<"stop">() || !woke.get<"link">()) co_return;
  }
  auto calling = switch_protocol_with_retry(settings.site_url, settings.token, SiteProtocol::V2, kCallHomeAttempts,
                                            time);
  std::expected<SwitchOutcome, SwitchError> outcome = co_await std::move(calling);
  if (outcome) {
    log::info(kCallHomeTarget, "protocol switch call-home succeeded (display now routes to v2)",
              {{"protocol", outcome->protocol},
               {"connector_id", outcome->connector_id},
               {"display_id", outcome->display_id}});
  } else if (const auto* missing = std::get_if<switch_error::MissingConfig>(&outcome.error())) {
    log::debug(kCallHomeTarget, "switch call-home skipped (not configured)", {{"missing", missing->name}});
  } else {
    // A 401 gets here after a single request, because 4xx answers are not retried.
    const std::string error = switch_error_text(outcome.error());
    log::warn(kCallHomeTarget, "protocol switch call-home failed; uplink and playback are unaffected",
              {{"error", error}});
  }
}

}  // namespace lw::protocol_switch
