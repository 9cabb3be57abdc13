/*
 * Opens the engine's connection by racing endpoints, and within an endpoint by racing WebTransport
 * against WebSocket. race_endpoints_within puts a time limit on race_endpoints, which starts one
 * connect_endpoint after another with a stagger until one succeeds. Each level keeps its running
 * attempts in a ConnectAttempts set, so returning a winner destroys the set and aborts the losers.
 * The actual opening goes through the Connectors callables, which default_connectors binds to the
 * real transports. The TimeSource is passed by reference throughout and must outlive the attempts.
 */
#include "lw/timesync/sync/connect.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lw/core/select.hpp"
#include "lw/core/select_source.hpp"
#include "lw/core/task.hpp"
#include "lw/log/log.hpp"
#include "lw/net/url.hpp"
#include "lw/timesync/sync/engine.hpp"
#include "lw/timesync/sync/units.hpp"
#include "attempt_log.hpp"

namespace lw::timesync {

namespace {

namespace asio = boost::asio;
using Error = SyncTransportError;

// Attempts running as tasks of their own, each on a strand of the awaiting
// coroutine's executor. A finished attempt waits in its task until taken;
// destroying the set aborts every attempt still running.
template <class T>
class ConnectAttempts {
 public:
  ConnectAttempts() = default;
  // Copying is off, and with it moving: the destructor aborts the tasks, and a pending wait holds
  // a pointer to attempts_.
  ConnectAttempts(const ConnectAttempts&) = delete;
  ConnectAttempts& operator=(const ConnectAttempts&) = delete;
  ~ConnectAttempts() {
    for (const Attempt& attempt : attempts_) attempt.task.abort();
  }

  // The index is the caller's own tag for the attempt, handed back by take(); it is not a position
  // in attempts_, which shifts as attempts are taken.
  void start(const asio::any_io_executor& ex, std::size_t index, asio::awaitable<T> body) {
    attempts_.push_back(Attempt{index, core::spawn(ex, std::move(body))});
  }

  // Attempts started and not yet taken.
  std::size_t running() const { return attempts_.size(); }

  // A finished attempt, the lowest index first, without waiting. An
  // exception that escaped an attempt is a fault, rethrown here.
  std::optional<std::pair<std::size_t, T>> take() {
    auto taken = attempts_.end();
    for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
      // The whole list is scanned because several attempts may have finished by now. The lowest
      // index then wins, which is how connect_endpoint prefers WebTransport (0) over WebSocket (1)
      // when both are done.
      if (it->task.is_finished() && (taken == attempts_.end() || it->index < taken->index)) taken = it;
    }
    if (taken == attempts_.end()) return std::nullopt;
    // Copied out before the erase below invalidates the iterator. The attempt is also erased
    // before a fault is rethrown, so a failed one does not stay in the set.
    const std::size_t index = taken->index;
    std::expected<T, core::TaskFailure> ended = taken->task.take_result();
    attempts_.erase(taken);
    return std::pair<std::size_t, T>(index, core::value_or_rethrow(std::move(ended)));
  }

  // Waits for a finish or for `deadline`; then call take() again.
  asio::awaitable<void> wait_until(core::TimeSource& time, core::SteadyTime deadline) {
    // Which side ended the wait is not reported. Callers loop, trying take() first and then
    // comparing the clock with their deadline.
    auto waiting = core::select<"finished", "expired">(AnyFinished{&attempts_}, core::on_deadline(time, deadline));
    co_await std::move(waiting);
  }

  // The next finished attempt (there must be one running).
  asio::awaitable<std::pair<std::size_t, T>> next() {
    for (;;) {
      // Tried before waiting, since an attempt may have finished while the caller was busy. With
      // an empty set nothing could end the wait, hence the precondition.
      if (auto r = take()) co_return std::move(*r);
      auto waiting = core::select<"finished">(AnyFinished{&attempts_});
      co_await std::move(waiting);
    }
  }

 private:
  struct Attempt {
    std::size_t index = 0;
    core::Task<T> task;
  };
  // Ready once any attempt has finished; takes nothing (take() does).
  struct AnyFinished {
    using result_type = std::monostate;
    const std::vector<Attempt>* attempts;
    std::optional<result_type> poll(const std::shared_ptr<core::Waiter>& waiter) {
      for (const Attempt& attempt : *attempts) {
        if (attempt.task.poll_done(waiter)) return result_type{};
      }
      return std::nullopt;
    }
  };
  std::vector<Attempt> attempts_;
};

std::uint32_t elapsed_ms(core::TimeSource& time, core::SteadyTime start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.steady_now() - start).count();
  // Both ends are bounded before the cast: zero or negative gives 0, and anything above the 32-bit
  // maximum stays at that maximum instead of wrapping.
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// Takes its connectors and URL by value, so the coroutine frame owns the callable for as long as
// the spawned task runs.
asio::awaitable<ConnectResult> run_wt(Connectors c, std::string url, std::chrono::milliseconds limit, bool skip) {
  co_return co_await c.webtransport(std::move(url), limit, skip);
}

asio::awaitable<ConnectResult> run_ws(Connectors c, std::string url, std::chrono::milliseconds limit) {
  co_return co_await c.websocket(std::move(url), limit);
}

// Turns a raw connect result into a ConnectedTransport, passing an error through unchanged. The
// time counts from the start given, so a WebSocket that followed a failed WebTransport includes
// the time lost on the latter.
std::expected<ConnectedTransport, Error> connected(ConnectResult r, core::TimeSource& time, core::SteadyTime start,
                                                   ConnectPath path) {
  if (!r) return std::unexpected(std::move(r.error()));
  ConnectedTransport out;
  // Read before the transport is moved out of the result on the next line.
  out.kind = (*r)->kind();
  out.transport = std::move(*r);
  out.connect_ms = elapsed_ms(time, start);
  out.path = path;
  return out;
}

// The URL as given (its query holds the engine's labels), unless it carries
// credentials or does not parse: then without user-info and query.
std::string shown_url(const std::string& url) {
  const std::expected<net::Url, net::UrlError> parsed = net::parse_url(url);
  return parsed && !parsed->user_info ? url : net::url_for_log(url);
}

}  // namespace

asio::awaitable<ConnectResult> connect_websocket(std::string url, std::chrono::milliseconds limit,
                                                 core::TimeSource& time, WebSocketOptions options,
                                                 AttemptLog attempt_log) {
  // Must come before open_websocket, which takes the URL by move. Only this line goes through the
  // repeat gate; success is logged directly below, and a failure is left for the caller to report.
  attempt_line(attempt_log, log::Level::info, "Connecting WebSocket to " + shown_url(url));
  auto opening = open_websocket(std::move(url), limit, time, std::move(options));
  ConnectResult r = co_await std::move(opening);
  if (r) log::info(sync_log_target, "WebSocket connected");
  co_return r;
}

asio::awaitable<ConnectResult> connect_webtransport(std::string url, std::chrono::milliseconds limit,
                                                    bool skip_cert_validation, core::TimeSource& time,
                                                    WebTransportOptions options, AttemptLog attempt_log) {
  attempt_line(attempt_log, log::Level::info, "Connecting WebTransport to " + shown_url(url));
  auto opening = open_webtransport(std::move(url), limit, time, skip_cert_validation, std::move(options));
  ConnectResult r = co_await std::move(opening);
  if (r) log::info(sync_log_target, "WebTransport connected");
  co_return r;
}

Connectors default_connectors(core::TimeSource& time, WebSocketOptions ws_options, WebTransportOptions wt_options,
                              AttemptLog attempt_log) {
  Connectors c;
  // The time source is captured by reference and must outlive the returned Connectors. The options
  // and the log gate are held by value and copied for each connect, so the callable can be used
  // again.
  c.webtransport = [&time, wt_options, attempt_log](std::string url, std::chrono::milliseconds limit, bool skip) {
    return connect_webtransport(std::move(url), limit, skip, time, wt_options, attempt_log);
  };
  c.websocket = [&time, ws_options, attempt_log](std::string url, std::chrono::milliseconds limit) {
    return connect_websocket(std::move(url), limit, time, ws_options, attempt_log);
  };
  return c;
}

// Converts the config's millisecond settings for the race. wt_slow_threshold is not set here and
// keeps the value RaceSettings starts with.
RaceSettings race_settings(const EngineConfig& config, ClientLabels labels, AttemptLog attempt_log) {
  RaceSettings s;
  s.attempt_log = std::move(attempt_log);
  s.connect_timeout = units::ms_setting(config.connect_timeout_ms);
  s.stagger = units::ms_setting(config.connect_race_stagger_ms);
  s.labels = std::move(labels);
  s.prefer_webtransport = config.prefer_webtransport;
  s.webtransport_skip_cert_validation = config.webtransport_skip_cert_validation;
  return s;
}

// Connects one endpoint over whichever transports it offers and the settings allow. With both
// available, WebTransport goes first and WebSocket joins when WebTransport fails or is slow. The
// reason sent in the WebSocket URL and the ConnectPath returned record which of these cases
// occurred.
asio::awaitable<std::expected<ConnectedTransport, Error>> connect_endpoint(EnvelopeEndpoint ep, std::size_t,
                                                                           RaceSettings s, Connectors c,
                                                                           core::TimeSource& time) {
  const core::SteadyTime start = time.steady_now();
  const bool use_wt = ep.wt.has_value() && s.prefer_webtransport;
  const bool use_ws = ep.ws.has_value();
  // Also reached by an endpoint that has only a WebTransport URL while prefer_webtransport is off.
  if (!use_wt && !use_ws) co_return std::unexpected(Error::connection_failed("endpoint has no usable transport"));

  if (!use_wt) {
    const bool has_wt = ep.wt.has_value();
    // An endpoint that has a WebTransport URL gets here only because the preference is off;
    // otherwise it offers WebSocket alone.
    const TransportReason reason = has_wt ? TransportReason::off : TransportReason::wsonly;
    ConnectResult r = co_await c.websocket(with_ws_labels(*ep.ws, s.labels, reason), s.connect_timeout);
    co_return connected(std::move(r), time, start,
                        has_wt ? ConnectPath::ws_webtransport_off : ConnectPath::ws_only_endpoint);
  }
  const std::string wt_url = with_wt_labels(*ep.wt, s.labels);
  if (!use_ws) {
    ConnectResult r = co_await c.webtransport(wt_url, s.connect_timeout, s.webtransport_skip_cert_validation);
    co_return connected(std::move(r), time, start, ConnectPath::webtransport);
  }

  // The order matters: take() returns the lower index first, so WebTransport wins when both have
  // finished.
  constexpr std::size_t kWt = 0, kWs = 1;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  ConnectAttempts<ConnectResult> set;
  set.start(ex, kWt, run_wt(c, wt_url, s.connect_timeout, s.webtransport_skip_cert_validation));
  const core::SteadyTime slow_at = start + s.wt_slow_threshold;
  for (;;) {
    // Looked at before the clock, so a WebTransport result that arrives just at the threshold is
    // still used and no second connect is started.
    if (auto done = set.take()) {
      if (done->second) co_return connected(std::move(done->second), time, start, ConnectPath::webtransport);
      attempt_line(s.attempt_log, log::Level::warn,
                   "WebTransport failed: " + done->second.error().display() + ", falling back to WebSocket");
      // The set is empty now, so WebSocket is awaited directly. It gets a full connect_timeout of
      // its own, so the two tries together can take longer than one timeout.
      ConnectResult r =
          co_await c.websocket(with_ws_labels(*ep.ws, s.labels, TransportReason::wtfail), s.connect_timeout);
      co_return connected(std::move(r), time, start, ConnectPath::ws_after_wt_failure);
    }
    if (time.steady_now() >= slow_at) break;
    co_await set.wait_until(time, slow_at);
  }

  attempt_line(s.attempt_log, log::Level::debug, "WebTransport slow to connect; racing WebSocket fallback");
  // WebTransport keeps running beside it under its original limit, while WebSocket's limit starts
  // only now.
  set.start(ex, kWs, run_ws(c, with_ws_labels(*ep.ws, s.labels, TransportReason::wtslow), s.connect_timeout));
  // The first to finish may be a failure. A success returns at once and leaves the other to be
  // aborted with the set; a failure means waiting for the one still running.
  auto first = co_await set.next();
  if (first.first == kWt) {
    if (first.second) co_return connected(std::move(first.second), time, start, ConnectPath::webtransport);
    attempt_line(s.attempt_log, log::Level::warn,
                 "WebTransport failed: " + first.second.error().display() + ", using WebSocket");
    // Exactly one attempt is left, so next() has something to wait for. If it fails as well, its
    // error is the one returned and the first is only logged.
    auto second = co_await set.next();
    co_return connected(std::move(second.second), time, start, ConnectPath::ws_after_wt_failed_in_race);
  }
  if (first.second) co_return connected(std::move(first.second), time, start, ConnectPath::ws_won_race);
  attempt_line(s.attempt_log, log::Level::warn,
               "WebSocket failed: " + first.second.error().display() + ", waiting on WebTransport");
  auto second = co_await set.next();
  co_return connected(std::move(second.second), time, start, ConnectPath::wt_after_ws_failed_in_race);
}

// Races the endpoints in the order given, so callers pass the preferred one first. The winner's
// index refers to that same list.
asio::awaitable<std::expected<RaceWin, Error>> race_endpoints(std::vector<EnvelopeEndpoint> endpoints, RaceSettings s,
                                                              Connectors c, core::TimeSource& time) {
  using Attempt = std::expected<ConnectedTransport, Error>;
  if (endpoints.empty()) co_return std::unexpected(Error::connection_failed("no endpoints to race"));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  ConnectAttempts<Attempt> set;
  std::optional<Error> last_error;
  std::size_t next = 0;
  // Requires next to be below endpoints.size(). The endpoint, settings and connectors are passed
  // by value, so each attempt has copies of its own.
  auto start_next = [&] {
    set.start(ex, next, connect_endpoint(endpoints[next], next, s, c, time));
    ++next;
  };
  // Success ends the race; a failure is kept as the last error.
  auto settle = [&](std::pair<std::size_t, Attempt>& done) -> std::optional<RaceWin> {
    const EnvelopeEndpoint& ep = endpoints[done.first];
    if (done.second) {
      log::debug(sync_log_target, "connect race: endpoint[" + std::to_string(done.first) + "] '" + ep.id +
                                      "' won via " + std::string(display_text(done.second->kind)));
      return RaceWin{std::move(*done.second), done.first};
    }
    attempt_line(s.attempt_log, log::Level::debug,
                 "connect race: endpoint[" + std::to_string(done.first) + "] '" + ep.id +
                     "' failed: " + done.second.error().display());
    last_error = std::move(done.second.error());
    return std::nullopt;
  };

  // The first endpoint starts without delay; the loop below decides when each later one joins.
  start_next();
  while (next < endpoints.size()) {
    // With nothing in flight there is no reason to sit out the stagger, so the next endpoint
    // starts at once.
    if (set.running() == 0) {
      start_next();
      continue;
    }
    // Armed afresh for every wait: the stagger counts from the last start or failure.
    const core::SteadyTime stagger_at = time.steady_now() + s.stagger;
    for (;;) {
      // Taken before the clock is checked, so a success that is already there ends the race
      // instead of starting one more connect.
      if (auto done = set.take()) {
        if (std::optional<RaceWin> win = settle(*done)) co_return std::move(*win);
        break;
      }
      if (time.steady_now() >= stagger_at) {
        start_next();
        break;
      }
      co_await set.wait_until(time, stagger_at);
    }
  }
  // Every endpoint has been started; what remains is to wait for a success or for the last
  // failure.
  while (set.running() > 0) {
    auto done = co_await set.next();
    if (std::optional<RaceWin> win = settle(done)) co_return std::move(*win);
  }
  // Reports the error of the attempt settled last, which need not be the last endpoint in the
  // list.
  co_return std::unexpected(last_error ? std::move(*last_error) : Error::connection_failed("all endpoints failed"));
}

// An empty outer optional means the limit ran out; otherwise the inner result is the race's own
// win or error.
asio::awaitable<std::optional<std::expected<RaceWin, Error>>> race_endpoints_within(
    std::chrono::milliseconds limit, std::vector<EnvelopeEndpoint> endpoints, RaceSettings s, Connectors c,
    core::TimeSource& time) {
  using Outcome = std::expected<RaceWin, Error>;
  const core::SteadyTime deadline = time.steady_now() + limit;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  ConnectAttempts<Outcome> set;
  // The race runs as the single attempt of a set, so that returning at the deadline aborts it.
  set.start(ex, 0, race_endpoints(std::move(endpoints), std::move(s), std::move(c), time));
  for (;;) {
    // Comes before the deadline check, so a race that finished by the time of the wake-up still
    // counts even if the deadline has passed.
    if (auto done = set.take()) co_return std::move(done->second);
    if (time.steady_now() >= deadline) co_return std::nullopt;
    co_await set.wait_until(time, deadline);
  }
}

}  // namespace lw::timesync
