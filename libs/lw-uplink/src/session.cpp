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

#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/ulid.hpp"
#include "lw/log/log.hpp"
#include "lw/net/websocket.hpp"
#include "lw/provision/exchange.hpp"
#include "lw/uplink/writer.hpp"

namespace lw::uplink {

namespace {

constexpr std::string_view kTarget = "lw_uplink";
constexpr std::string_view kRevokedText = "pairing revoked — pair this connector again";

using std::chrono::nanoseconds;
using Event = net::WebSocketEvent;

std::uint64_t whole_ms(nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The result of the select branch `B` (an enumerator naming its position).
template <auto B, class Turn>
auto& branch(Turn& turn) {
  return std::get<static_cast<std::size_t>(B)>(turn);
}
template <class E, class Turn>
E branch_of(const Turn& turn) {
  return static_cast<E>(turn.index());
}

// The sources of the connection's loop, in their cyclic order.
enum class LoopSource {
  stop,
  credential,
  status_timer,
  ping_timer,
  ping_sent,
  reply_deadline,
  heartbeat_timer,
  report,
  writer,
  frame,
};
// The sources of the waits between connections: the back-off wait uses the
// first three, the parked wait all five.
enum class WaitSource { stop, report, elapsed, credential, request };
enum class CredentialWait { stop, report, credential };
enum class ReconnectWait { stop, report, elapsed, request };
// A wait for work that runs while the link is down (the exchange, the dial).
enum class WorkSource { stop, report, done };
// What ends the read of the last frames after the writer has failed.
enum class RestSource { stop, frame };

// A select source that may be switched off for one turn: never ready and no
// deadline while empty.
template <class S>
struct MaybeSource {
  using result_type = typename S::result_type;
  std::optional<S> source;
  std::optional<result_type> poll(const std::shared_ptr<core::detail::Waiter>& w) {
    if (!source) return std::nullopt;
    return source->poll(w);
  }
  std::optional<core::Deadline> deadline() const {
    if (!source) return std::nullopt;
    return core::detail::deadline_of(*source);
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
  std::optional<result_type> poll(const std::shared_ptr<core::detail::Waiter>& w) {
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
    if (!a_.env.exchange_client) a_.env.exchange_client = provision::provision_http_client;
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
  // (replayed by the next connection), anything else is dropped, since the
  // next opening burst re-asserts the timeline and sends the catalogue, the
  // pool and the status afresh. So no sender ever waits on a link that is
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
      auto ended = co_await core::select(std::move(on_stop), std::move(on_report), std::move(on_done));
      const WorkSource source = branch_of<WorkSource>(ended);
      if (source == WorkSource::report && hold_while_down(branch<WorkSource::report>(ended))) continue;
      if (source != WorkSource::done) {
        task.abort();
        auto joining = task.join();
        std::expected<T, core::JoinError> unwound = co_await std::move(joining);
        (void)unwound;
        co_return std::nullopt;
      }
      std::expected<T, core::JoinError>& joined = branch<WorkSource::done>(ended);
      if (!joined) {
        if (joined.error().exception()) std::rethrow_exception(joined.error().exception());
        co_return std::nullopt;
      }
      co_return std::move(*joined);
    }
  }

  // An exchange error or a connect failure: log, publish and wait.
  boost::asio::awaitable<Next> back_off_after(std::string_view message, std::string error) {
    const std::uint64_t delay = backoff_delay();
    log::warn(kTarget, message, {{"error", error}, {"attempt", attempt_}, {"delay_ms", delay}});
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
  boost::asio::awaitable<Next> run_connection(net::WebSocket socket, boost::asio::ip::tcp::endpoint address);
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
    if (c.ping_outstanding) {
      rtt_samples_.push_back(RttSample{now, now - *c.ping_outstanding});
      c.ping_outstanding.reset();
      c.reply_deadline.reset();
      while (!rtt_samples_.empty() && now - rtt_samples_.front().taken_at > a_.settings.rtt_window) {
        rtt_samples_.pop_front();
      }
    }
  }
  boost::asio::awaitable<void> finish_connection(Connection& c);

  SessionArgs a_;
  core::TimeSource& time_;
  core::RandomSource& random_;
  core::BlockingPool& pool_;
  ExchangeCache cache_;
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
  credential_ = a_.credentials.get_and_update();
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
    auto exchanging = unless_stopped(exchange_credential(*device, cache_, time_, a_.env.exchange_client));
    std::optional<ExchangeResult> outcome = co_await std::move(exchanging);
    if (!outcome) co_return Next::stop;
    ExchangeResult& exchanged = *outcome;
    if (!exchanged) {
      if (exchanged.error().pairing_revoked) {
        const nanoseconds delay = parked_retry_delay(parked_secs_, random_);
        log::warn(kTarget, "pairing revoked; parking unlinked until a re-pair or a recheck",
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
    log::error(kTarget, "authority rejected token; waiting for config change", {{"reason", failure.text}});
    publish(LinkState{LinkState::Kind::terminal}, std::nullopt, failure.text);
    auto waiting = wait_credential(false);
    co_return co_await std::move(waiting);
  }
  empty_cache();
  if (failure.http_status == 401 && !fresh) {
    log::warn(kTarget, "cached authority token refused; re-exchanging once", {{"reason", failure.text}});
    co_return Next::attempt;
  }
  const std::uint64_t delay = backoff_delay();
  log::error(kTarget, "authority refused the exchanged credential", {{"reason", failure.text}, {"delay_ms", delay}});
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
    auto woke = co_await core::select(std::move(on_stop), std::move(on_report), std::move(on_credential));
    switch (branch_of<CredentialWait>(woke)) {
      case CredentialWait::stop:
        co_return Next::stop;
      case CredentialWait::report:
        if (!hold_while_down(branch<CredentialWait::report>(woke))) co_return Next::stop;
        continue;
      case CredentialWait::credential:
        break;
    }
    if (!branch<CredentialWait::credential>(woke)) {
      if (idle && !a_.stop.is_cancelled()) {
        log::error(kTarget, "credential channel closed; no further authority sessions are possible");
      }
      co_return Next::stop;
    }
    attempt_ = 0;
    if (idle) empty_cache();
    co_return Next::attempt;
  }
}

boost::asio::awaitable<Next> Session::wait_backoff(std::uint64_t delay_ms) {
  const core::SteadyTime until = time_.steady_now() + std::chrono::milliseconds(delay_ms);
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_elapsed = core::on_deadline(time_, until);
    auto woke = co_await core::select(std::move(on_stop), std::move(on_report), std::move(on_elapsed));
    switch (branch_of<WaitSource>(woke)) {
      case WaitSource::report:
        if (!hold_while_down(branch<WaitSource::report>(woke))) co_return Next::stop;
        continue;
      case WaitSource::elapsed:
        co_return Next::attempt;
      default:
        co_return Next::stop;
    }
  }
}

boost::asio::awaitable<Next> Session::wait_parked(nanoseconds delay) {
  const core::SteadyTime until = time_.steady_now() + delay;
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_elapsed = core::on_deadline(time_, until);
    auto on_credential = core::on_changed(a_.credentials);
    auto on_request = core::on_notified(a_.control->wake());
    auto woke = co_await core::select(std::move(on_stop), std::move(on_report), std::move(on_elapsed),
                                      std::move(on_credential), std::move(on_request));
    switch (branch_of<WaitSource>(woke)) {
      case WaitSource::stop:
        co_return Next::stop;
      case WaitSource::report:
        if (!hold_while_down(branch<WaitSource::report>(woke))) co_return Next::stop;
        continue;
      case WaitSource::elapsed:
        co_return Next::attempt;
      case WaitSource::credential:
        if (!branch<WaitSource::credential>(woke)) co_return Next::stop;
        empty_cache();
        parked_secs_ = 0;
        attempt_ = 0;
        co_return Next::attempt;
      case WaitSource::request:
        log::info(kTarget, "recheck requested; re-exchanging now");
        co_return Next::attempt;
    }
  }
}

boost::asio::awaitable<Next> Session::wait_reconnect(std::uint64_t delay_ms) {
  const bool requests = ctx_.disconnect_reason.has_value();
  const core::SteadyTime until = time_.steady_now() + std::chrono::milliseconds(delay_ms);
  for (;;) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_report = core::on_recv(a_.reports);
    auto on_elapsed = core::on_deadline(time_, until);
    auto on_request = maybe(requests, core::on_notified(a_.control->wake()));
    auto woke = co_await core::select(std::move(on_stop), std::move(on_report), std::move(on_elapsed),
                                      std::move(on_request));
    switch (branch_of<ReconnectWait>(woke)) {
      case ReconnectWait::stop:
        co_return Next::stop;
      case ReconnectWait::report:
        if (!hold_while_down(branch<ReconnectWait::report>(woke))) co_return Next::stop;
        continue;
      case ReconnectWait::elapsed:
        co_return Next::attempt;
      case ReconnectWait::request:
        log::info(kTarget, "retry requested from the web UI; reconnecting now", {{"reason", ctx_.disconnect_reason}});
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
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  Connection c;
  c.started_at = time_.steady_now();
  c.ip_family = address.address().is_v6() ? "ipv6" : "ipv4";
  c.session_id = core::new_ulid(time_.wall_now(), random_);
  log::info(kTarget, "authority session connected",
            {{"session", c.session_id},
             {"display_id", session_.display_id},
             {"connector_id", session_.connector_id},
             {"mode", ctx_.credential_mode},
             {"ip_family", c.ip_family}});
  publish(LinkState{LinkState::Kind::active}, c.session_id);

  c.socket = std::make_shared<net::WebSocket>(std::move(socket));
  auto [writer_tx, writer_rx] = core::Channel<ClassedItem>::unbounded();
  auto [ping_tx, ping_rx] = core::Channel<core::SteadyTime>::unbounded();
  auto [frame_tx, frame_rx] = core::Channel<Event>::bounded(1);
  c.writer.emplace(std::move(writer_tx));
  c.ping_sent = std::move(ping_rx);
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
  writer_settings.queue_capacity = a_.settings.queue_capacity;
  writer_settings.large_write_threshold_bytes = a_.settings.large_write_threshold_bytes;
  WriterArgs writer_args{std::move(writer_rx),
                         std::make_shared<SocketFrameSender<net::WebSocket>>(*c.socket),
                         std::move(identity),
                         a_.handles.inbound.clock,
                         std::move(shared),
                         std::move(ping_tx),
                         c.token.child(),
                         &time_,
                         writer_settings};
  c.writer_task = core::spawn(executor, run_ws_writer(std::move(writer_args)));
  c.reader_task = core::spawn(executor, read_frames(c.socket, std::move(frame_tx), &time_));

  // Reports that came in after the last wait took its last one tell of the
  // time the link was down: they go where reports go while it is down, so
  // that none of them reaches the service after the burst's re-assertion of
  // the current state (the service must never hear an older timeline state
  // after a newer one). A report made before the re-assertion but put on the
  // channel after this drain still follows the burst; it tells the state
  // the re-assertion starts from, never an older one.
  while (std::optional<ConnectorReport> early = a_.reports.try_recv()) hold_while_down(early);
  open_burst(c);

  InboundSessionState inbound(time_, heartbeat_ms_);
  inbound.heartbeat_timer.reset();
  inbound.status_timer.reset();
  bool live = tracker_live();
  core::Interval ping_timer(time_, ping_interval(a_.settings, live));  // first tick at once

  // A large text frame read on the blocking pool, waiting for handle_event.
  std::optional<PreparedFrame> prepared;

  // One event of the receiving stream (its arrival already counted).
  auto handle_event = [&](Event& event, core::SteadyTime now) {
    switch (event.kind) {
      case Event::Kind::text: {
        const bool was_live = live;
        if (prepared) {
          apply_prepared_frame(std::move(*std::exchange(prepared, std::nullopt)), a_.handles.inbound, *c.writer,
                               inbound);
        } else {
          handle_control_frame(event.data, a_.handles.inbound, *c.writer, inbound);
        }
        const bool now_live = tracker_live();
        retune_ping_interval(now_live, a_.settings, live, ping_timer, now);
        if (!was_live && now_live) queue(c, KeepaliveItem{}, MessageClass::Critical);
        break;
      }
      case Event::Kind::close: {
        std::optional<std::string> frame;
        if (event.close_code != net::ws_close::no_status) {
          frame = "code " + std::to_string(event.close_code) + ", reason \"" + event.data + "\"";
        }
        log::info(kTarget, "authority closed the session", {{"frame", frame}});
        c.end_reason = closed_by_service_text(event.close_code, event.data);
        break;
      }
      case Event::Kind::end:
        c.end_error = stream_end_text(event);
        break;
      case Event::Kind::oversized:
        // Read past without being held: the connection stays.
        inbound.repeats.warn(kTarget, "dropping an inbound frame over the size cap", "",
                             {{"kind", event.data}, {"size_bytes", event.size}, {"cap_bytes", kInboundFrameCap}});
        break;
      case Event::Kind::binary:
      case Event::Kind::ping:
      case Event::Kind::pong:
        break;
    }
  };

  while (!c.end_error && !c.end_reason && !c.stop_task) {
    auto on_stop = core::on_cancelled(a_.stop);
    auto on_credential = core::on_changed(a_.credentials);
    auto on_status = maybe(a_.handles.status.has_value(), core::on_tick(inbound.status_timer));
    auto on_ping = core::on_tick(ping_timer);
    auto on_ping_sent = core::on_recv(*c.ping_sent);
    auto on_reply = maybe(c.ping_outstanding.has_value() && c.reply_deadline.has_value() && !c.pending_frame,
                          core::on_deadline(time_, c.reply_deadline.value_or(core::SteadyTime{})));
    auto on_heartbeat = core::on_tick(inbound.heartbeat_timer);
    auto on_report = core::on_recv(a_.reports);
    auto on_writer = maybe(!c.writer_finished, core::on_join(c.writer_task));
    bool took_pending = false;
    FrameSource on_frame{&c.pending_frame, &*c.frames, &took_pending};
    auto turn = co_await core::select(std::move(on_stop), std::move(on_credential), std::move(on_status),
                                      std::move(on_ping), std::move(on_ping_sent), std::move(on_reply),
                                      std::move(on_heartbeat), std::move(on_report), std::move(on_writer),
                                      std::move(on_frame));
    const core::SteadyTime now = time_.steady_now();
    switch (branch_of<LoopSource>(turn)) {
      case LoopSource::stop:
        c.stop_task = true;
        break;
      case LoopSource::credential:
        if (!branch<LoopSource::credential>(turn)) {
          if (!a_.stop.is_cancelled()) {
            log::error(kTarget, "credential channel closed; no further authority sessions are possible");
          }
          c.stop_task = true;
          break;
        }
        log::info(kTarget, "credentials changed; recycling authority session");
        c.end_reason = "credentials changed";
        break;
      case LoopSource::status_timer:
        if (connector_status_ready(a_.handles.status)) queue(c, ConnectorStatusItem{}, MessageClass::NonCritical);
        break;
      case LoopSource::ping_timer:
        queue(c, KeepaliveItem{}, MessageClass::Critical);
        break;
      case LoopSource::ping_sent: {
        std::optional<core::SteadyTime>& sent = branch<LoopSource::ping_sent>(turn);
        if (!sent) break;  // the writer has gone; its end is seen on its own source
        if (!c.ping_outstanding && !(c.last_frame && *c.last_frame >= *sent)) {
          c.ping_outstanding = *sent;
          c.reply_deadline = *sent + reply_deadline_now(c, now);
        }
        break;
      }
      case LoopSource::reply_deadline: {
        if (std::optional<Event> early = c.frames->try_recv()) {
          frame_arrived(c, now);
          c.pending_frame = std::move(early);
          break;
        }
        const nanoseconds deadline = reply_deadline_now(c, now);
        if (now >= *c.ping_outstanding + deadline) {
          c.end_error = "no frame from the authority within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                        " s of a ping";
          c.timed_out = true;
        } else {
          c.reply_deadline = *c.ping_outstanding + deadline;
        }
        break;
      }
      case LoopSource::heartbeat_timer: {
        inbound.flush_repeats();
        queue(c, UplinkReport{HeartbeatReport{}}, MessageClass::NonCritical);
        ctx_.disconnect_reason.reset();
        const std::uint64_t beat = c.last_heartbeat->load();
        std::optional<std::int64_t> heartbeat;
        if (beat != 0) heartbeat = static_cast<std::int64_t>(std::min<std::uint64_t>(beat, INT64_MAX));
        publish(LinkState{LinkState::Kind::active}, c.session_id, std::nullopt, heartbeat);
        break;
      }
      case LoopSource::report: {
        std::optional<ConnectorReport>& report = branch<LoopSource::report>(turn);
        if (!report) {
          c.stop_task = true;
          break;
        }
        if (offer_report(std::move(*report), *c.writer, holdover_)) {
          inbound.heartbeat_timer.reset();
          queue(c, KeepaliveItem{}, MessageClass::Critical);
          retune_ping_interval(tracker_live(), a_.settings, live, ping_timer, now);
        }
        break;
      }
      case LoopSource::writer: {
        c.writer_finished = true;
        auto& joined = branch<LoopSource::writer>(turn);
        if (!joined && joined.error().is_panic()) {
          std::string what = "task panicked";
          try {
            std::rethrow_exception(joined.error().exception());
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          c.end_error = "sender task panicked: " + what;
          break;
        }
        const std::string writer_error = joined ? std::move(*joined) : joined.error().to_string();
        // A send fails when the service has closed or dropped the connection,
        // and the stream then ends at once: read what the service sent before
        // (a disconnect notice, its close frame) so that it is honoured, and
        // the stream's own end as the cause.
        while (!c.end_reason && !c.stop_task) {
          bool took_rest = false;
          auto on_stop_rest = core::on_cancelled(a_.stop);
          FrameSource on_rest{&c.pending_frame, &*c.frames, &took_rest};
          auto rest = co_await core::select(std::move(on_stop_rest), std::move(on_rest));
          if (branch_of<RestSource>(rest) == RestSource::stop) {
            c.stop_task = true;
            break;
          }
          std::optional<Event>& event = branch<RestSource::frame>(rest);
          if (!event) break;
          const core::SteadyTime at = time_.steady_now();
          if (event->kind != Event::Kind::end && !took_rest) frame_arrived(c, at);
          handle_event(*event, at);  // the stream's end gives the cause of the failed send
          if (event->kind == Event::Kind::end) break;
        }
        if (!c.end_reason && !c.end_error) c.end_error = writer_error;
        break;
      }
      case LoopSource::frame: {
        std::optional<Event>& event = branch<LoopSource::frame>(turn);
        if (!event) {
          c.end_error = "ws stream ended";
          break;
        }
        // A frame taken early by the deadline check was counted then.
        if (event->kind != Event::Kind::end && !took_pending) frame_arrived(c, now);
        if (event->kind == Event::Kind::text && event->data.size() >= kLargeFrameBytes) {
          // Read off the runtime's threads, so that the page and the other
          // tasks go on meanwhile; the next frame waits, so order is kept.
          auto reading = prepare_control_frame_on(pool_, std::move(event->data));
          prepared = co_await std::move(reading);
        }
        handle_event(*event, prepared ? time_.steady_now() : now);
        if (a_.env.frame_handled) a_.env.frame_handled();
        break;
      }
    }
  }
  heartbeat_ms_ = inbound.heartbeat_interval_ms;
  const std::optional<DisconnectRequest> disconnect = std::move(inbound.disconnect_request);

  auto finishing = finish_connection(c);
  co_await std::move(finishing);
  if (c.stop_task || a_.stop.is_cancelled()) co_return Next::stop;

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
    log::warn(kTarget, "authority session ended; reconnecting",
              {{"session", c.session_id},
               {"error", *c.end_error},
               {"ip_family", c.ip_family},
               {"lived_ms", whole_ms(lived)},
               {"attempt", attempt_},
               {"delay_ms", delay}});
  } else {
    log::info(kTarget, "authority session ended; reconnecting",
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
    std::expected<std::string, core::JoinError> joined = co_await std::move(joining);
    if (!joined && joined.error().is_panic()) std::rethrow_exception(joined.error().exception());
  }
  c.reader_task.abort();
  auto reading = c.reader_task.join();
  std::expected<void, core::JoinError> read = co_await std::move(reading);
  (void)read;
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
