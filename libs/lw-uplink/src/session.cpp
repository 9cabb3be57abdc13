#include "lw/uplink/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "lw/core/saturating_time.hpp"
#include "lw/core/select.hpp"
#include "lw/core/select_source.hpp"
#include "lw/core/task.hpp"
#include "lw/core/ulid.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "lw/net/websocket.hpp"
#include "lw/provision/exchange.hpp"
#include "lw/uplink/writer.hpp"
#include "log_target.hpp"

namespace lw::uplink {

namespace {

constexpr std::string_view kRevokedText = "pairing revoked — pair this connector again";

using std::chrono::nanoseconds;
using Event = net::WebSocketEvent;

// The names of the session's own tasks in its log lines.
constexpr std::string_view kWriterTaskName = "session writer";
constexpr std::string_view kReaderTaskName = "session reader";

// A reader's channel closes as its frame goes, just before its task is
// marked finished.
constexpr core::SteadyClock::duration kReaderEndGrace = std::chrono::seconds(1);
// How long a stopping session waits for the service to answer its close
// frame; well inside the shutdown's stage deadline.
constexpr core::SteadyClock::duration kGoingAwayGrace = std::chrono::seconds(1);

// A part of the connection that failed: logged once with its name; the
// connection ends and the next one starts the part afresh. A part whose
// failure ends the session is not logged here: the session's owner logs
// that ending.
void log_task_failure(std::string_view name, const core::TaskFailure& failure) {
  log::log_part_failure(kUplinkLogTarget, name, failure, "the connection ends");
}

std::uint64_t whole_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A select source that may be switched off for one turn: never ready and no
// deadline while empty.
template <class S>
struct MaybeSource {
  using result_type = typename S::result_type;
  std::optional<S> source;
  std::optional<result_type> poll(const std::shared_ptr<core::Waiter>& w) {
    if (!source) return std::nullopt;
    return source->poll(w);
  }
  std::optional<core::Deadline> deadline() const {
    if (!source) return std::nullopt;
    return core::deadline_of(*source);
  }
};

template <class S>
MaybeSource<S> maybe(bool enabled, S source) {
  MaybeSource<S> out;
  if (enabled) out.source.emplace(std::move(source));
  return out;
}

// The inbound frames: an item the deadline check took early, else the next
// one the reader handed over (nullopt once the reader has gone).
struct FrameSource {
  using result_type = std::optional<Event>;
  std::optional<Event>* pending;
  core::Receiver<Event>* frames;
  bool* took_pending;
  std::optional<result_type> poll(const std::shared_ptr<core::Waiter>& w) {
    if (*pending) {
      result_type out = std::move(*pending);
      pending->reset();
      *took_pending = true;
      return out;
    }
    return frames->poll_recv(w);
  }
};

// Moves every event of the socket into the session's channel, the end last.
// The bounded channel keeps the socket's back-pressure.
boost::asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocket> socket, core::Sender<Event> out,
                                         core::TimeSource* time) {
  for (;;) {
    auto receiving = socket->receive(time->steady_now() + std::chrono::hours(1));
    std::optional<Event> event = co_await std::move(receiving);
    if (!event) continue;
    const bool end = event->kind == Event::Kind::end;
    auto sending = out.send(std::move(*event));
    const core::SendResult sent = co_await std::move(sending);
    if (end || sent == core::SendResult::closed) co_return;
  }
}

// The end of a stream as the link reports it: a clean end after the close
// handshake, or the transport's error.
std::string stream_end_text(const Event& end) {
  if (end.data == "closed" || end.data.empty()) return "ws stream ended";
  return "ws error: " + end.data;
}

// What follows a step of the task: the next attempt, or the task's end.
enum class Next { attempt, stop };

class Session {
 public:
  explicit Session(SessionArgs args)
      : a_(std::move(args)),
        time_(a_.env.time != nullptr ? *a_.env.time : core::real_time()),
        random_(a_.env.random != nullptr ? *a_.env.random : core::system_random()),
        pool_(a_.env.pool != nullptr ? *a_.env.pool : core::default_blocking_pool()),
        cache_(refresh_rule()),
        heartbeat_ms_(effective_heartbeat_ms(a_.settings.heartbeat_interval_ms)) {
    counters_ = std::make_shared<LinkCounters>();
    status_seq_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    holdover_ = a_.handles.holdover ? a_.handles.holdover : make_report_holdover();
    ctx_.watch = a_.status.get();
    ctx_.counters = counters_;
    ctx_.time = &time_;
    if (!a_.env.exchange_client) {
      a_.env.exchange_client = provision::provision_http_client;
      // The client's host is asked of the lookups the session's own connect
      // uses first: offline, a failed answer held there costs an attempt no
      // client, no thread and no lookup of its own.
      exchange_lookup_ = a_.env.dial.resolver ? a_.env.dial.resolver : net::system_resolver();
    }
    a_.env.dial.read_message_max = kInboundFrameCap;
    a_.env.dial.oversized = net::WebSocketOptions::Oversized::skip;
    a_.env.dial.inbox_capacity = kInboundEvents;
    auto [closed_tx, closed_rx] = core::Channel<ClassedItem>::unbounded();
    no_writer_.emplace(std::move(closed_tx));  // its receiver is gone: every item is dropped
  }

  boost::asio::awaitable<void> run();

 private:

  struct Connection {
    std::string session_id;
    core::SteadyTime started_at;
    std::string ip_family;
    std::shared_ptr<net::WebSocket> socket;
    std::optional<WriterSender> writer;
    std::optional<core::Receiver<core::SteadyTime>> ping_sent;
    // Upload results whose frames went out on this connection and are still
    // held, oldest first (upload_sent as the writer told them, then here).
    std::optional<core::Receiver<SentUpload>> upload_sent;
    std::deque<SentUpload> unsettled;
    core::CancelToken token;
    core::Task<std::string> writer_task;
    core::Task<void> reader_task;
    std::optional<core::Receiver<Event>> frames;
    std::shared_ptr<std::atomic<std::uint64_t>> last_heartbeat;
    std::shared_ptr<core::Guarded<std::optional<core::SteadyTime>>> large_write;
    std::optional<core::SteadyTime> ping_outstanding;
    std::optional<core::SteadyTime> last_frame;
    std::optional<Event> pending_frame;
    std::optional<core::SteadyTime> reply_deadline;
    std::optional<std::string> end_error;
    std::optional<std::string> end_reason;
    bool timed_out = false;
    bool writer_finished = false;
    bool stop_task = false;  // the loop ended the task, not the connection
    bool reader_failure_seen = false;  // logged when it ended the connection
    // The loop's timers and what it knows of the tracker, from the opening on.
    std::optional<InboundSessionState> inbound;
    std::optional<core::Interval> ping_timer;
    bool live = false;
  };

  void publish(LinkState state, std::optional<std::string> session = std::nullopt,
               std::optional<std::string> error = std::nullopt,
               std::optional<std::int64_t> heartbeat = std::nullopt) {
    link_status_snapshot(ctx_, state, std::move(session), std::move(error), heartbeat);
  }

  static ExchangeCache::RefreshRule refresh_rule() {
    return [](std::uint64_t expires_in) { return refresh_after_secs(expires_in); };
  }
  void empty_cache() { cache_ = ExchangeCache(refresh_rule()); }

  // While no connection is open a report goes where offer_report puts it
  // when no writer runs: a directive or command report into the holdover
  // (replayed by the next connection), an upload result too (sent after the
  // next opening burst), anything else is dropped, since the next opening
  // burst re-asserts the timeline and sends the catalogue, the pool and the
  // status afresh. So no sender ever waits on a link that is
  // down. False once the report channel has closed (the task ends).
  bool hold_while_down(std::optional<ConnectorReport>& report) {
    if (!report) return false;
    offer_report(std::move(*report), *no_writer_, holdover_);
    return true;
  }

  // Runs `work` while the reports keep being taken (hold_while_down), unless
  // the stop token fires or the report channel closes first; then it is
  // aborted and awaited (it may hold references into this session), and
  // nullopt returned.
  template <class T>
  boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> work) {
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    core::Task<T> task = core::spawn(executor, std::move(work));
    for (;;) {
      auto on_stop = core::on_cancelled(a_.stop);
      auto on_report = core::on_recv(a_.reports);
      auto on_done = core::on_join(task);
      auto ended = co_await core::select<"stop", "report", "done">(std::move(on_stop), std::move(on_report),
                                                                    std::move(on_done));
      if (ended.template is<"report">() && hold_while_down(ended.template get<"report">())) continue;
      // Work that finished as the stop came is taken: a dial's open socket
      // then reaches the connection's own stop, which closes it as going
      // away, where dropping it here would read at the service as a lost
      // connection.
      const bool done = ended.template is<"done">();
      if (!done && !(ended.template is<"stop">() && task.is_finished())) {
        // What ends the work once it is aborted is the abort's unwinding;
        // only a fault of its own, before the abort, counts.
        const bool ended_by_itself = task.is_finished();
        task.abort();
        auto joining = task.join();
        std::expected<T, core::TaskFailure> unwound = co_await std::move(joining);
        if (ended_by_itself && !unwound && unwound.error().threw()) unwound.error().rethrow();
        co_return std::nullopt;
      }
      std::expected<T, core::TaskFailure> joined =
          done ? std::move(ended.template get<"done">()) : task.take_result();
      if (!joined) {
        if (joined.error().threw()) joined.error().rethrow();
        co_return std::nullopt;
      }
      co_return std::move(*joined);
    }
  }

  // An exchange error or a connect failure: log, publish and wait.
  boost::asio::awaitable<Next> back_off_after(std::string_view message, std::string error) {
    const std::uint64_t delay = backoff_delay();
    log::warn(kUplinkLogTarget, message, {{"error", error}, {"attempt", attempt_}, {"delay_ms", delay}});
    publish(LinkState::backing_off(delay), std::nullopt, std::move(error));
    raise_attempt();
    auto waiting = wait_backoff(delay);
    co_return co_await std::move(waiting);
  }

  std::uint64_t backoff_delay() { return backoff_delay_ms(a_.settings, attempt_, random_unit(random_)); }
  void raise_attempt() {
    if (attempt_ != std::numeric_limits<std::uint32_t>::max()) ++attempt_;
  }

  // Returns stop, or attempt after the wait.
  boost::asio::awaitable<Next> attempt();
  boost::asio::awaitable<Next> wait_credential(bool idle);
  boost::asio::awaitable<Next> wait_backoff(std::uint64_t delay_ms);
  boost::asio::awaitable<Next> wait_parked(nanoseconds delay);
  boost::asio::awaitable<Next> wait_reconnect(std::uint64_t delay_ms);
  // One connection: its opening (the writer and the reader, the early
  // reports, the burst, the held upload results, the timers), the loop with
  // one handler per event, its end, and the plan for the next attempt.
  boost::asio::awaitable<Next> run_connection(net::WebSocket socket, boost::asio::ip::tcp::endpoint address);
  boost::asio::awaitable<void> open_connection(Connection& c, net::WebSocket socket,
                                               boost::asio::ip::tcp::endpoint address);
  void start_connection_tasks(Connection& c, const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> serve_connection(Connection& c);
  void credential_changed(Connection& c, bool open);
  void ping_went_out(Connection& c, std::optional<core::SteadyTime> sent, core::SteadyTime now);
  void reply_deadline_reached(Connection& c, core::SteadyTime now);
  void heartbeat_due(Connection& c);
  void report_arrived(Connection& c, std::optional<ConnectorReport>& report, core::SteadyTime now);
  boost::asio::awaitable<void> writer_ended(Connection& c, std::expected<std::string, core::TaskFailure> joined);
  // After the writer's own end: the frames the service sent before the
  // stream ended, up to its end.
  boost::asio::awaitable<void> read_last_frames(Connection& c);
  // One event of the receiving stream; `took_pending`: its arrival was
  // counted when the deadline check took it.
  // `prepared`: a large text frame already read on the blocking pool.
  void frame_received(Connection& c, Event& event, bool took_pending, core::SteadyTime now,
                      std::optional<PreparedFrame> prepared = std::nullopt);
  boost::asio::awaitable<Next> plan_reconnect(Connection& c, std::optional<DisconnectRequest> disconnect);
  void open_burst(Connection& c);
  void queue(Connection& c, OutboundItem item, MessageClass cls) {
    if (c.writer) c.writer->try_send(ClassedItem{std::move(item), cls});
  }
  bool tracker_live() {
    if (!a_.handles.inbound.tracker) return false;
    return a_.handles.inbound.tracker->with([](const timeline::TimelineTracker& t) { return tracker_is_live(t); });
  }
  nanoseconds reply_deadline_now(Connection& c, core::SteadyTime now) {
    decay_flap_count(flap_, a_.settings, now);
    const std::optional<core::SteadyTime> large_at =
        c.large_write->with([](const std::optional<core::SteadyTime>& at) { return at; });
    const UploadHook* hook = a_.handles.upload_hook ? &*a_.handles.upload_hook : nullptr;
    const bool large = large_write_recent(hook, large_at, a_.settings.large_write_grace, now);
    return ping_reply_deadline(a_.settings, rtt_samples_, large, is_flapping(flap_, a_.settings), now);
  }
  void frame_arrived(Connection& c, core::SteadyTime now) {
    c.last_frame = now;
    settle_uploads(c, now);
    if (c.ping_outstanding) {
      rtt_samples_.push_back(RttSample{now, now - *c.ping_outstanding});
      c.ping_outstanding.reset();
      c.reply_deadline.reset();
      while (!rtt_samples_.empty() && now - rtt_samples_.front().taken_at > a_.settings.rtt_window) {
        rtt_samples_.pop_front();
      }
    }
  }
  // A frame of the service arrived at `now`: the upload results this
  // connection carried at least kUploadSettleSpan before are delivered.
  void settle_uploads(Connection& c, core::SteadyTime now) {
    while (std::optional<SentUpload> sent = c.upload_sent->try_recv()) c.unsettled.push_back(*sent);
    std::vector<std::uint64_t> settled;
    while (!c.unsettled.empty() && now - c.unsettled.front().at >= kUploadSettleSpan) {
      settled.push_back(c.unsettled.front().seq);
      c.unsettled.pop_front();
    }
    if (settled.empty()) return;
    holdover_->with([&](ReportHoldover& h) {
      for (std::uint64_t seq : settled) h.release_upload(seq);
    });
  }
  boost::asio::awaitable<void> finish_connection(Connection& c);
  // Why the stream ended when the reader gave up its channel: "ws stream
  // ended", or its failure (logged by name).
  boost::asio::awaitable<std::string> reader_end_text(Connection& c);

  SessionArgs a_;
  core::TimeSource& time_;
  core::RandomSource& random_;
  core::BlockingPool& pool_;
  ExchangeCache cache_;
  net::Resolver exchange_lookup_;  // empty: the caller gave the exchange client
  std::uint64_t heartbeat_ms_;
  std::uint32_t attempt_ = 0;
  std::uint64_t parked_secs_ = 0;
  FlapState flap_;
  std::deque<RttSample> rtt_samples_;
  std::shared_ptr<LinkCounters> counters_;
  std::shared_ptr<std::atomic<std::uint64_t>> status_seq_;
  SharedHoldover holdover_;
  std::optional<WriterSender> no_writer_;  // a closed writer channel: where reports go while the link is down
  LinkStatusContext ctx_;
  LinkCredential credential_;
  SessionCredential session_;
};

boost::asio::awaitable<void> Session::run() {
  for (;;) {
    if (a_.stop.is_cancelled()) co_return;
    auto attempting = attempt();
    const Next next = co_await std::move(attempting);
    if (next == Next::stop) co_return;
  }
}

boost::asio::awaitable<Next> Session::attempt() {
  LinkCredential earlier = std::move(credential_);
  credential_ = a_.credentials.get_and_update();
  // Another credential links as another connector, or to another display:
  // its count starts here.
  if (credential_ != earlier) ctx_.messages_sent_before = counters_->messages_sent.load();
  ctx_.credential_mode = std::string(credential_mode(credential_));
  if (std::holds_alternative<std::monostate>(credential_)) {
    ctx_.display_id.reset();
    ctx_.connector_id.reset();
    ctx_.owner_email.reset();
    ctx_.display_name.reset();
    ctx_.disconnect_reason.reset();
    publish(LinkState{LinkState::Kind::idle});
    auto waiting = wait_credential(true);
    co_return co_await std::move(waiting);
  }
  ctx_.disconnect_reason.reset();
  publish(LinkState{LinkState::Kind::connecting});

  const auto* device = std::get_if<DeviceToken>(&credential_);
  if (device != nullptr) {
    auto exchanging =
        unless_stopped(exchange_credential(*device, cache_, time_, a_.env.exchange_client, exchange_lookup_));
    std::optional<ExchangeResult> outcome = co_await std::move(exchanging);
    if (!outcome) co_return Next::stop;
    ExchangeResult& exchanged = *outcome;
    if (!exchanged) {
      if (exchanged.error().pairing_revoked) {
        const nanoseconds delay = parked_retry_delay(parked_secs_, random_);
        log::warn(kUplinkLogTarget, "pairing revoked; parking unlinked until a re-pair or a recheck",
                  {{"retry_delay_ms", whole_ms(delay)}});
        publish(LinkState::unlinked(whole_ms(delay)), std::nullopt, std::string(kRevokedText));
        empty_cache();
        auto waiting = wait_parked(delay);
        co_return co_await std::move(waiting);
      }
      auto backing_off = back_off_after("exchange failed; backing off", exchanged.error().text);
      co_return co_await std::move(backing_off);
    }
    session_ = std::move(*exchanged);
  } else {
    session_ = session_credential(std::get<StaticCredential>(credential_));
    cache_.clear_fresh();
  }
  const bool fresh = device != nullptr && cache_.fresh();

  ctx_.display_id = session_.display_id;
  ctx_.connector_id = session_.connector_id;
  ctx_.owner_email = session_.owner_email;
  ctx_.display_name = session_.display_name;

  auto dialing = unless_stopped(dial_session(session_, time_, a_.env.dial));
  std::optional<std::expected<DialSuccess, DialError>> dial_outcome = co_await std::move(dialing);
  if (!dial_outcome) co_return Next::stop;
  std::expected<DialSuccess, DialError>& dialed = *dial_outcome;
  if (dialed) {
    auto running = run_connection(std::move(dialed->socket), dialed->address);
    co_return co_await std::move(running);
  }
  const DialError failure = dialed.error();
  if (failure.kind != DialError::Kind::rejected) {
    auto backing_off = back_off_after("connect failed; backing off", failure.text);
    co_return co_await std::move(backing_off);
  }
  if (device == nullptr) {
    log::error(kUplinkLogTarget, "authority rejected token; waiting for config change", {{"reason", failure.text}});
    publish(LinkState{LinkState::Kind::terminal}, std::nullopt, failure.text);
    auto waiting = wait_credential(false);
    co_return co_await std::move(waiting);
  }
  empty_cache();
  if (failure.http_status == 401 && !fresh) {
    log::warn(kUplinkLogTarget, "cached authority token refused; re-exchanging once", {{"reason", failure.text}});
    co_return Next::attempt;
  }
  const std::uint64_t delay = backoff_delay();
  log::error(kUplinkLogTarget, "authority refused the exchanged credential", {{"reason", failure.text}, {"delay_ms", delay}});
  publish(LinkState::backing_off(delay), std::nullopt, failure.text);
  raise_attempt();
  auto waiting = wait_backoff(delay);
  co_return co_await std::move(waiting);
}

// Every wait below also takes the reports (hold_while_down); a report
// channel that closes ends the task, as it does in the connection's loop.
boost::asio::awaitable<Next> Session::wait_credential(bool idle) {
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_credential = core::on_changed(a_.credentials);
    auto woke =
        co_await core::select<"stop", "report", "credential">(std::move(on_stop), std::move(on_report), std::move(on_credential));
    if (woke.is<"stop">()) co_return Next::stop;
    if (woke.is<"report">()) {
      if (!hold_while_down(woke.get<"report">())) co_return Next::stop;
      continue;
    }
    if (!woke.get<"credential">()) {
      if (idle && !a_.stop.is_cancelled()) {
        log::error(kUplinkLogTarget, "credential channel closed; no further authority sessions are possible");
      }
      co_return Next::stop;
    }
    attempt_ = 0;
    if (idle) empty_cache();
    co_return Next::attempt;
  }
}

boost::asio::awaitable<Next> Session::wait_backoff(std::uint64_t delay_ms) {
  const core::SteadyTime until = retry_deadline(time_.steady_now(), delay_ms);
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_elapsed = core::on_deadline(time_, until);
    auto woke =
        co_await core::select<"stop", "report", "elapsed">(std::move(on_stop), std::move(on_report), std::move(on_elapsed));
    if (woke.is<"report">()) {
      if (!hold_while_down(woke.get<"report">())) co_return Next::stop;
      continue;
    }
    co_return woke.is<"elapsed">() ? Next::attempt : Next::stop;
  }
}

boost::asio::awaitable<Next> Session::wait_parked(nanoseconds delay) {
  const core::SteadyTime until = core::saturating_add(time_.steady_now(), delay);
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_elapsed = core::on_deadline(time_, until);
    auto on_credential = core::on_changed(a_.credentials);
    auto on_request = core::on_notified(a_.control->wake());
    auto woke = co_await core::select<"stop", "report", "elapsed", "credential", "request">(
        std::move(on_stop), std::move(on_report), std::move(on_elapsed), std::move(on_credential), std::move(on_request));
    using Woke = decltype(woke);
    switch (woke.index()) {
      case Woke::index_of<"stop">():
        co_return Next::stop;
      case Woke::index_of<"report">():
        if (!hold_while_down(woke.get<"report">())) co_return Next::stop;
        continue;
      case Woke::index_of<"elapsed">():
        co_return Next::attempt;
      case Woke::index_of<"credential">():
        if (!woke.get<"credential">()) co_return Next::stop;
        empty_cache();
        parked_secs_ = 0;
        attempt_ = 0;
        co_return Next::attempt;
      case Woke::index_of<"request">():
        log::info(kUplinkLogTarget, "recheck requested; re-exchanging now");
        co_return Next::attempt;
    }
  }
}

boost::asio::awaitable<Next> Session::wait_reconnect(std::uint64_t delay_ms) {
  const bool requests = ctx_.disconnect_reason.has_value();
  const core::SteadyTime until = retry_deadline(time_.steady_now(), delay_ms);
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_elapsed = core::on_deadline(time_, until);
    auto on_request = maybe(requests, core::on_notified(a_.control->wake()));
    auto woke = co_await core::select<"stop", "report", "elapsed", "request">(std::move(on_stop), std::move(on_report),
                                                                              std::move(on_elapsed), std::move(on_request));
    using Woke = decltype(woke);
    switch (woke.index()) {
      case Woke::index_of<"stop">():
        co_return Next::stop;
      case Woke::index_of<"report">():
        if (!hold_while_down(woke.get<"report">())) co_return Next::stop;
        continue;
      case Woke::index_of<"elapsed">():
        co_return Next::attempt;
      case Woke::index_of<"request">():
        log::info(kUplinkLogTarget, "retry requested from the web UI; reconnecting now", {{"reason", ctx_.disconnect_reason}});
        co_return Next::attempt;
    }
  }
}

void Session::open_burst(Connection& c) {
  queue(c, UplinkReport{SessionStartReport{}}, MessageClass::Critical);
  replay_report_holdover(*c.writer, holdover_);
  queue(c, UplinkReport{MediaCatalogReport{}}, MessageClass::Critical);
  const bool pool_has_items =
      a_.handles.playlists &&
      a_.handles.playlists->with([](const std::vector<PlaylistReport>& pool) { return !pool.empty(); });
  if (pool_has_items) queue(c, UplinkReport{PlaylistsReport{}}, MessageClass::Critical);
  if (connector_status_ready(a_.handles.status)) queue(c, ConnectorStatusItem{}, MessageClass::Critical);

  const clock::ClockHandle& clock = a_.handles.inbound.clock;
  if (a_.handles.inbound.tracker) {
    const std::int64_t now_ms = clock ? clock->now_ms() : 0;
    timeline::TimelineReports replay =
        a_.handles.inbound.tracker->with([&](timeline::TimelineTracker& tracker) {
          tracker.update_clock_gate(clock ? clock->quality() : clock::default_quality());
          return tracker.reassert_timeline(now_ms);
        });
    for (timeline::TimelineReport& report : replay) {
      std::visit(
          [&](auto& r) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, timeline::WithheldEnded>) {
              queue(c, UplinkReport{std::move(r)}, MessageClass::Critical);
            }
          },
          report);
    }
  }
}

boost::asio::awaitable<Next> Session::run_connection(net::WebSocket socket, boost::asio::ip::tcp::endpoint address) {
  Connection c;
  auto opening = open_connection(c, std::move(socket), address);
  co_await std::move(opening);
  auto serving = serve_connection(c);
  co_await std::move(serving);
  heartbeat_ms_ = c.inbound->heartbeat_interval_ms;
  std::optional<DisconnectRequest> disconnect = std::move(c.inbound->disconnect_request);

  auto finishing = finish_connection(c);
  co_await std::move(finishing);
  if (c.stop_task || a_.stop.is_cancelled()) co_return Next::stop;
  auto reconnecting = plan_reconnect(c, std::move(disconnect));
  co_return co_await std::move(reconnecting);
}

boost::asio::awaitable<void> Session::open_connection(Connection& c, net::WebSocket socket,
                                                      boost::asio::ip::tcp::endpoint address) {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  c.started_at = time_.steady_now();
  c.ip_family = address.address().is_v6() ? "ipv6" : "ipv4";
  c.session_id = core::new_ulid(time_.wall_now(), random_);
  log::info(kUplinkLogTarget, "authority session connected",
            {{"session", c.session_id},
             {"display_id", session_.display_id},
             {"connector_id", session_.connector_id},
             {"mode", ctx_.credential_mode},
             {"ip_family", c.ip_family}});
  publish(LinkState{LinkState::Kind::active}, c.session_id);

  c.socket = std::make_shared<net::WebSocket>(std::move(socket));
  start_connection_tasks(c, executor);

  // Reports that came in after the last wait took its last one tell of the
  // time the link was down: they go where reports go while it is down, so
  // that none of them reaches the service after the burst's re-assertion of
  // the current state (the service must never hear an older timeline state
  // after a newer one). A report made before the re-assertion but put on the
  // channel after this drain still follows the burst; it tells the state
  // the re-assertion starts from, never an older one.
  while (std::optional<ConnectorReport> early = a_.reports.try_recv()) hold_while_down(early);
  open_burst(c);
  // Upload results held while the link was down follow the burst, so the
  // service hears them against the catalogue and timeline it has just got.
  send_held_uploads(*c.writer, holdover_);

  c.inbound.emplace(time_, heartbeat_ms_);
  c.inbound->heartbeat_timer.reset();
  c.inbound->status_timer.reset();
  c.live = tracker_live();
  c.ping_timer.emplace(time_, ping_interval(a_.settings, c.live));  // first tick at once
}

void Session::start_connection_tasks(Connection& c, const boost::asio::any_io_executor& executor) {
  auto [writer_tx, writer_rx] = core::Channel<ClassedItem>::unbounded();
  auto [ping_tx, ping_rx] = core::Channel<core::SteadyTime>::unbounded();
  auto [upload_tx, upload_rx] = core::Channel<SentUpload>::unbounded();
  auto [frame_tx, frame_rx] = core::Channel<Event>::bounded(1);
  c.writer.emplace(std::move(writer_tx));
  c.ping_sent = std::move(ping_rx);
  c.upload_sent = std::move(upload_rx);
  c.frames = std::move(frame_rx);
  c.large_write = std::make_shared<core::Guarded<std::optional<core::SteadyTime>>>("large write lock");
  c.last_heartbeat = std::make_shared<std::atomic<std::uint64_t>>(0);

  WriterShared shared;
  shared.tracker = a_.handles.inbound.tracker;
  shared.catalogue = a_.handles.inbound.catalogue;
  shared.playlists = a_.handles.playlists;
  shared.status = a_.handles.status;
  shared.holdover = holdover_;
  shared.large_write = c.large_write;
  shared.counters = counters_;
  shared.status_seq = status_seq_;
  shared.last_heartbeat_lw_ms = c.last_heartbeat;
  ConnectionIdentity identity{session_.display_id,  session_.connector_id,   c.session_id,
                              a_.settings.source,   a_.settings.capabilities, a_.settings.connector_generation};
  WriterSettings writer_settings;
  writer_settings.queue_capacity = core::saturating_to_size(a_.settings.queue_capacity);
  writer_settings.large_write_threshold_bytes = a_.settings.large_write_threshold_bytes;
  WriterArgs writer_args{std::move(writer_rx),
                         std::make_shared<SocketFrameSender<net::WebSocket>>(*c.socket),
                         std::move(identity),
                         a_.handles.inbound.clock,
                         std::move(shared),
                         std::move(ping_tx),
                         c.token.child(),
                         &time_,
                         writer_settings,
                         std::move(upload_tx)};
  c.writer_task = core::spawn(executor, run_ws_writer(std::move(writer_args)));
  c.reader_task = core::spawn(executor, read_frames(c.socket, std::move(frame_tx), &time_));
}

boost::asio::awaitable<void> Session::serve_connection(Connection& c) {
  while (!c.end_error && !c.end_reason && !c.stop_task) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_credential = core::on_changed(a_.credentials);
    auto on_status = maybe(a_.handles.status.has_value(), core::on_tick(c.inbound->status_timer));
    auto on_ping = core::on_tick(*c.ping_timer);
    auto on_ping_sent = core::on_recv(*c.ping_sent);
    auto on_reply = maybe(c.ping_outstanding.has_value() && c.reply_deadline.has_value() && !c.pending_frame,
                          core::on_deadline(time_, c.reply_deadline.value_or(core::SteadyTime{})));
    auto on_heartbeat = core::on_tick(c.inbound->heartbeat_timer);
    auto on_report = core::on_recv(a_.reports);
    auto on_writer = maybe(!c.writer_finished, core::on_join(c.writer_task));
    bool took_pending = false;
    FrameSource on_frame{&c.pending_frame, &*c.frames, &took_pending};
    // The sources in their cyclic order.
    auto turn = co_await core::select<"stop", "credential", "status_timer", "ping_timer", "ping_sent", "reply_deadline",
                                      "heartbeat_timer", "report", "writer", "frame">(
        std::move(on_stop), std::move(on_credential), std::move(on_status), std::move(on_ping), std::move(on_ping_sent),
        std::move(on_reply), std::move(on_heartbeat), std::move(on_report), std::move(on_writer), std::move(on_frame));
    const core::SteadyTime now = time_.steady_now();
    using Turn = decltype(turn);
    switch (turn.index()) {
      case Turn::index_of<"stop">():
        c.stop_task = true;
        break;
      case Turn::index_of<"credential">():
        credential_changed(c, turn.get<"credential">());
        break;
      case Turn::index_of<"status_timer">():
        if (connector_status_ready(a_.handles.status)) queue(c, ConnectorStatusItem{}, MessageClass::NonCritical);
        break;
      case Turn::index_of<"ping_timer">():
        queue(c, KeepaliveItem{}, MessageClass::Critical);
        break;
      case Turn::index_of<"ping_sent">():
        ping_went_out(c, turn.get<"ping_sent">(), now);
        break;
      case Turn::index_of<"reply_deadline">():
        reply_deadline_reached(c, now);
        break;
      case Turn::index_of<"heartbeat_timer">():
        heartbeat_due(c);
        break;
      case Turn::index_of<"report">():
        report_arrived(c, turn.get<"report">(), now);
        break;
      case Turn::index_of<"writer">(): {
        auto ended = writer_ended(c, std::move(turn.get<"writer">()));
        co_await std::move(ended);
        break;
      }
      case Turn::index_of<"frame">():
        if (std::optional<Event>& event = turn.get<"frame">()) {
          std::optional<PreparedFrame> prepared;
          if (event->kind == Event::Kind::text && event->data.size() >= kLargeFrameBytes) {
            // Read off the runtime's threads, so that the page and the other
            // tasks go on meanwhile; the next frame waits, so order is kept.
            auto reading = prepare_control_frame_on(pool_, std::move(event->data));
            prepared = co_await std::move(reading);
          }
          frame_received(c, *event, took_pending, now, std::move(prepared));
        } else {
          auto reader_end = reader_end_text(c);
          c.end_error = co_await std::move(reader_end);
        }
        break;
    }
  }
}

void Session::credential_changed(Connection& c, bool open) {
  if (!open) {
    if (!a_.stop.is_cancelled()) {
      log::error(kUplinkLogTarget, "credential channel closed; no further authority sessions are possible");
    }
    c.stop_task = true;
    return;
  }
  log::info(kUplinkLogTarget, "credentials changed; recycling authority session");
  c.end_reason = "credentials changed";
}

void Session::ping_went_out(Connection& c, std::optional<core::SteadyTime> sent, core::SteadyTime now) {
  if (!sent) return;  // the writer has gone; its end is seen on its own source
  if (!c.ping_outstanding && !(c.last_frame && *c.last_frame >= *sent)) {
    c.ping_outstanding = *sent;
    c.reply_deadline = *sent + reply_deadline_now(c, now);
  }
}

void Session::reply_deadline_reached(Connection& c, core::SteadyTime now) {
  if (std::optional<Event> early = c.frames->try_recv()) {
    frame_arrived(c, now);
    c.pending_frame = std::move(early);
    return;
  }
  const nanoseconds deadline = reply_deadline_now(c, now);
  if (now >= *c.ping_outstanding + deadline) {
    c.end_error = "no frame from the authority within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s of a ping";
    c.timed_out = true;
  } else {
    c.reply_deadline = *c.ping_outstanding + deadline;
  }
}

void Session::heartbeat_due(Connection& c) {
  c.inbound->flush_repeats();
  queue(c, UplinkReport{HeartbeatReport{}}, MessageClass::NonCritical);
  ctx_.disconnect_reason.reset();
  const std::uint64_t beat = c.last_heartbeat->load();
  std::optional<std::int64_t> heartbeat;
  if (beat != 0) heartbeat = static_cast<std::int64_t>(std::min<std::uint64_t>(beat, INT64_MAX));
  publish(LinkState{LinkState::Kind::active}, c.session_id, std::nullopt, heartbeat);
}

void Session::report_arrived(Connection& c, std::optional<ConnectorReport>& report, core::SteadyTime now) {
  if (!report) {
    c.stop_task = true;
    return;
  }
  if (offer_report(std::move(*report), *c.writer, holdover_)) {
    c.inbound->heartbeat_timer.reset();
    queue(c, KeepaliveItem{}, MessageClass::Critical);
    retune_ping_interval(tracker_live(), a_.settings, c.live, *c.ping_timer, now);
  }
}

boost::asio::awaitable<void> Session::writer_ended(Connection& c, std::expected<std::string, core::TaskFailure> joined) {
  c.writer_finished = true;
  if (!joined && joined.error().threw()) {
    // The writer is this connection's part: its failure ends the
    // connection, and the next one starts a new writer.
    log_task_failure(kWriterTaskName, joined.error());
    c.end_error = "sender task panicked: " + joined.error().what();
    co_return;
  }
  const std::string writer_error = joined ? std::move(*joined) : joined.error().to_string();
  auto draining = read_last_frames(c);
  co_await std::move(draining);
  if (!c.end_reason && !c.end_error) c.end_error = writer_error;
}

boost::asio::awaitable<void> Session::read_last_frames(Connection& c) {
  // A send fails when the service has closed or dropped the connection, and
  // the stream then ends at once: read what the service sent before (a
  // disconnect notice, its close frame) so that it is honoured, and the
  // stream's own end as the cause.
  while (!c.end_reason && !c.stop_task) {
    bool took_rest = false;
    auto on_stop_rest = core::on_cancelled(a_.stop);
    FrameSource on_rest{&c.pending_frame, &*c.frames, &took_rest};
    auto rest = co_await core::select<"stop", "frame">(std::move(on_stop_rest), std::move(on_rest));
    if (rest.is<"stop">()) {
      c.stop_task = true;
      break;
    }
    std::optional<Event>& event = rest.get<"frame">();
    if (!event) break;
    // The stream's end gives the cause of the failed send.
    frame_received(c, *event, took_rest, time_.steady_now());
    if (event->kind == Event::Kind::end) break;
  }
}

void Session::frame_received(Connection& c, Event& event, bool took_pending, core::SteadyTime now,
                             std::optional<PreparedFrame> prepared) {
  // A frame taken early by the deadline check was counted then.
  if (event.kind != Event::Kind::end && !took_pending) frame_arrived(c, now);
  // A frame read on the pool took time: what follows it is dated after.
  if (prepared) now = time_.steady_now();
  switch (event.kind) {
    case Event::Kind::text: {
      const bool was_live = c.live;
      if (prepared) {
        apply_prepared_frame(std::move(*prepared), a_.handles.inbound, *c.writer, *c.inbound);
      } else {
        handle_control_frame(event.data, a_.handles.inbound, *c.writer, *c.inbound);
      }
      const bool now_live = tracker_live();
      retune_ping_interval(now_live, a_.settings, c.live, *c.ping_timer, now);
      if (!was_live && now_live) queue(c, KeepaliveItem{}, MessageClass::Critical);
      break;
    }
    case Event::Kind::close: {
      std::optional<std::string> frame;
      if (event.close_code != net::ws_close::no_status) {
        frame = "code " + std::to_string(event.close_code) + ", reason \"" + event.data + "\"";
      }
      log::info(kUplinkLogTarget, "authority closed the session", {{"frame", frame}});
      c.end_reason = closed_by_service_text(event.close_code, event.data);
      break;
    }
    case Event::Kind::end:
      c.end_error = stream_end_text(event);
      break;
    case Event::Kind::oversized:
      // Read past without being held: the connection stays.
      c.inbound->repeats.warn(kUplinkLogTarget, "dropping an inbound frame over the size cap", "",
                              {{"kind", event.data}, {"size_bytes", event.size}, {"cap_bytes", kInboundFrameCap}});
      break;
    case Event::Kind::binary:
    case Event::Kind::ping:
    case Event::Kind::pong:
      break;
  }
  log::trace(kUplinkLogTarget, "inbound frame handled");
}

boost::asio::awaitable<Next> Session::plan_reconnect(Connection& c, std::optional<DisconnectRequest> disconnect) {
  const core::SteadyTime now = time_.steady_now();
  bool flapping = false;
  if (c.timed_out) {
    record_session_end(flap_, a_.settings, now);
    flapping = is_flapping(flap_, a_.settings);
  }
  const nanoseconds lived = now - c.started_at;
  if (lived > kResetLifetime) cache_.clear_fresh();
  if (lifetime_resets_attempt(lived, flapping)) attempt_ = 0;
  const std::uint64_t delay = disconnect ? service_retry_delay(disconnect->retry_after_ms, random_unit(random_))
                                         : backoff_delay();
  if (c.end_error) {
    log::warn(kUplinkLogTarget, "authority session ended; reconnecting",
              {{"session", c.session_id},
               {"error", *c.end_error},
               {"ip_family", c.ip_family},
               {"lived_ms", whole_ms(lived)},
               {"attempt", attempt_},
               {"delay_ms", delay}});
  } else {
    log::info(kUplinkLogTarget, "authority session ended; reconnecting",
              {{"session", c.session_id},
               {"reason", c.end_reason.value_or("ended")},
               {"ip_family", c.ip_family},
               {"lived_ms", whole_ms(lived)},
               {"attempt", attempt_},
               {"delay_ms", delay}});
  }
  if (disconnect) ctx_.disconnect_reason = sanitize_disconnect_reason(disconnect->reason);
  publish(LinkState::backing_off(delay), std::nullopt, c.end_error);
  raise_attempt();
  auto waiting = wait_reconnect(delay);
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<void> Session::finish_connection(Connection& c) {
  c.token.cancel();
  c.writer.reset();  // the writer's channel closes once it has drained nothing more
  if (!c.writer_finished) {
    auto joining = c.writer_task.join();
    std::expected<std::string, core::TaskFailure> joined = co_await std::move(joining);
    // A writer that fails while told to stop leaves no connection to end:
    // the session ends with its exception, for the run to handle.
    if (!joined && joined.error().threw()) joined.error().rethrow();
  }
  if (c.stop_task) {
    // The task ends (the run stops): a close frame tells the service that
    // this is a stop and not a lost connection. Bounded, since a peer that
    // no longer reads never finishes the handshake.
    auto closing = c.socket->close(net::ws_close::going_away, "", time_.steady_now() + kGoingAwayGrace);
    const bool handshake_done = co_await std::move(closing);
    if (!handshake_done)
      log::debug(kUplinkLogTarget, "the service did not answer the going-away close in time; connection closed");
  }
  // Whatever ends the reader once it is aborted is the abort's own unwinding
  // (a wait of the socket may report it as several exceptions); a failure
  // of its own came before, and was seen already when it ended the stream.
  const bool ended_by_itself = c.reader_task.is_finished();
  c.reader_task.abort();
  auto reading = c.reader_task.join();
  std::expected<void, core::TaskFailure> read = co_await std::move(reading);
  if (ended_by_itself && !c.reader_failure_seen && !read && read.error().threw()) {
    log_task_failure(kReaderTaskName, read.error());
  }
}

boost::asio::awaitable<std::string> Session::reader_end_text(Connection& c) {
  // The reader gives its channel up as it ends; a failure is told apart
  // from a plain end of the stream.
  auto ending = c.reader_task.join_for(kReaderEndGrace, time_);
  if (co_await std::move(ending) == core::JoinStatus::running) co_return std::string("ws stream ended");
  std::expected<void, core::TaskFailure> read = c.reader_task.take_result();
  if (read || !read.error().threw()) co_return std::string("ws stream ended");
  c.reader_failure_seen = true;
  log_task_failure(kReaderTaskName, read.error());
  co_return "reader task threw: " + read.error().what();
}

}  // namespace

std::string sanitize_disconnect_reason(std::string_view reason) {
  const bool ok = !reason.empty() && reason.size() <= 64 && std::ranges::all_of(reason, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '_';
  });
  return ok ? std::string(reason) : std::string("unknown");
}

std::string closed_by_service_text(std::uint16_t close_code, std::string_view reason) {
  if (close_code == net::ws_close::no_status || close_code == 0) {
    return "authority closed the session (no close frame)";
  }
  std::string text = "authority closed the session: " + std::to_string(close_code) + " ";
  text.append(reason);
  return text;
}

boost::asio::awaitable<void> run_authority_session(SessionArgs args) {
  Session session(std::move(args));
  auto running = session.run();
  co_await std::move(running);
}

}  // namespace lw::uplink
