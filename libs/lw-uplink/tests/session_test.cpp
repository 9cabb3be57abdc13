#include "lw/uplink/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lw/clock/manual_clock.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/link_service.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/repeat.hpp"
#include "lw/net/url.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A random source that always draws the same value: 0 gives every spread's
// lower bound, the maximum its upper bound.
class SessionFixedRandom final : public core::RandomSource {
 public:
  explicit SessionFixedRandom(std::uint64_t value) : value_(value) {}
  std::uint64_t next_u64() override { return value_; }

 private:
  std::uint64_t value_;
};

constexpr std::uint64_t kRandomHigh = std::numeric_limits<std::uint64_t>::max();

struct SessionReadiness final : MediaReadinessSink {
  void mark_media_ready(const std::string&) override {}
  void replace_ready_media(const std::vector<std::string>&, const std::vector<std::string_view>&) override {}
};
struct SessionUploads final : UploadIntake {
  void enqueue_upload(SourceUploadRequest) override {}
};

asio::awaitable<void> session_observe(core::WatchReceiver<LinkStatus> rx, std::vector<LinkStatus>* out) {
  for (;;) {
    auto waiting = rx.changed();
    const bool changed = co_await std::move(waiting);
    if (!changed) co_return;
    out->push_back(rx.get());
  }
}

ConnectorReport session_directive(std::string id) {
  SourceDirectiveStatus d;
  d.directive_id = std::move(id);
  return ConnectorReport{ShellEvent{std::move(d)}};
}

// The directive ids of the frames, in order.
std::vector<std::string> session_directive_ids(const std::vector<fakes::LinkFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.type != "source_directive_status") continue;
    const std::string key = "\"directive_id\":\"";
    const auto start = f.data.find(key) + key.size();
    out.push_back(f.data.substr(start, f.data.find('"', start) - start));
  }
  return out;
}

// The media id of an upload result's frame.
std::string session_media_id(const std::string& frame) {
  const std::string key = "\"media_id\":\"";
  const auto start = frame.find(key) + key.size();
  return frame.substr(start, frame.find('"', start) - start);
}

std::vector<std::string> session_types(const std::vector<fakes::LinkFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.type);
  return out;
}

std::size_t session_count(const std::vector<fakes::LinkFrame>& frames, const std::string& type) {
  return static_cast<std::size_t>(std::ranges::count_if(frames, [&](const fakes::LinkFrame& f) { return f.type == type; }));
}

// The session against the fake service: virtual time for every wait, real
// sockets on 127.0.0.1 for the exchange and the WebSocket.
struct SessionRig {
  asio::io_context io;
  core::VirtualTime time;
  fakes::LinkService service{fakes::LinkService::Options{.now = [this] { return time.steady_now(); }}};
  std::unique_ptr<SessionFixedRandom> random = std::make_unique<SessionFixedRandom>(0);
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  core::Channel<ConnectorReport> reports = core::Channel<ConnectorReport>::bounded(kReportChannelCapacity);
  core::Watch<LinkCredential> credentials = core::Watch<LinkCredential>::make(LinkCredential{});
  core::Watch<LinkStatus> status = core::Watch<LinkStatus>::make(new_link_status());
  std::shared_ptr<core::WatchSender<LinkStatus>> status_sender;
  std::shared_ptr<LinkControl> control = new_link_control(time);
  core::Watch<std::optional<PoolAffirmation>> pool = core::Watch<std::optional<PoolAffirmation>>::make(std::nullopt);
  core::CancelToken stop;
  SharedHoldover holdover = make_report_holdover();
  UplinkSettings settings = make_uplink_settings(SourceDescriptor{}, 3, 1000);
  SessionHandles handles;
  std::vector<LinkStatus> seen;
  core::Task<void> task;
  core::Task<void> observer;
  ExchangeClientFactory exchange_client;  // empty: the default client
  net::Resolver resolver;                 // empty: the process's lookups
  log::ScopedCapture capture;

  SessionRig() {
    clock->set_now_ms(1'700'000'000'000);
    handles.inbound.clock = clock;
    handles.inbound.tracker = std::make_shared<core::Guarded<timeline::TimelineTracker>>("tracker lock", "run");
    handles.inbound.catalogue = std::make_shared<core::Guarded<media::MediaList>>("catalog lock");
    handles.inbound.readiness = std::make_shared<SessionReadiness>();
    handles.inbound.uploads = std::make_shared<SessionUploads>();
    handles.inbound.instance_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    handles.playlists = std::make_shared<core::Guarded<std::vector<PlaylistReport>>>("pool lock");
    handles.holdover = holdover;
    status_sender = std::make_shared<core::WatchSender<LinkStatus>>(std::move(status.sender));
  }

  ~SessionRig() {
    stop.cancel();
    if (task.valid()) pump([&] { return task.is_finished(); });
    if (observer.valid()) observer.abort();
    pump([] { return false; }, 20ms);
  }

  void with_status_source() {
    handles.status = ConnectorStatusSource{
        ConnectorStatusSource::make_status(initial_connector_status(PlayerKind::Ezplayer, "2.2.0")),
        std::make_shared<PoolAffirmationWatch>(pool.receiver)};
  }

  void start(LinkCredential credential) {
    credentials.sender.send(std::move(credential));
    observer = core::spawn(io, session_observe(status.receiver, &seen));
    SessionArgs args{settings,
                     handles,
                     std::move(reports.receiver),
                     credentials.receiver,
                     control,
                     status_sender,
                     stop,
                     SessionEnvironment{.time = &time,
                                        .random = random.get(),
                                        .exchange_client = exchange_client,
                                        .dial = DialOptions{.resolver = resolver}}};
    task = core::spawn(io, run_authority_session(std::move(args)));
    pump([] { return false; }, 5ms);
  }

  DeviceToken device(std::string token = "device-1") const {
    return DeviceToken{service.authority_url(), std::move(token)};
  }

  // Runs the io on real time until `done` holds (or `limit` passed). Every
  // ready handler runs before `done` is asked again, so a check that reads
  // many frames never starves the session of the time it needs to send them
  // (on a loaded machine a 1 ms slice per check let a 256-report replay take
  // longer than the limit).
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t ran = 0;
      for (;;) {
        io.restart();
        const std::size_t n = io.poll();
        ran += n;
        if (n == 0 || std::chrono::steady_clock::now() >= end) break;
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      if (ran == 0) {
        // Nothing ready: wait for a socket or a timer.
        io.restart();
        if (io.run_one_for(1ms) == 0) std::this_thread::sleep_for(100us);
      }
    }
  }
  void advance(core::SteadyClock::duration d) {
    io.restart();
    time.advance(io, d);
    pump([] { return false; }, 5ms);
  }

  std::string state() const { return status.receiver.borrow([](const LinkStatus& s) { return s.state; }); }
  LinkStatus current() const { return status.receiver.get(); }
  bool reach(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
    return pump([&] { return state() == wanted && !seen.empty() && seen.back().state == wanted; }, limit);
  }
  // The states published so far, without repeats.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const LinkStatus& s : seen)
      if (out.empty() || out.back() != s.state) out.push_back(s.state);
    return out;
  }
  bool frames_at_least(std::size_t n) {
    return pump([&] { return service.frames().size() >= n; });
  }
  void offer(ConnectorReport report) { ASSERT_EQ(reports.sender.try_send(std::move(report)), core::SendResult::sent); }
  // Offers the report as a sender that may not wait would: true once the
  // channel took it while the session ran.
  bool offer_taken(const ConnectorReport& report) {
    return pump([&] { return reports.sender.try_send(report) == core::SendResult::sent; });
  }
  // The inbound frames the session's loop has handled, as its trace says.
  std::size_t handled() const { return capture.count("inbound frame handled"); }
  std::size_t held() const {
    return holdover->with([](const ReportHoldover& h) { return h.unsent().size() + h.taken().size(); });
  }
  std::size_t held_uploads() const {
    return holdover->with([](const ReportHoldover& h) { return h.uploads().size(); });
  }
  // Lets the open connection live on virtual time, one idle keepalive (30 s)
  // and its answer at a time, until the upload results it carried are
  // delivered (a frame of the service a minute after them); false when they
  // are still held after three minutes.
  bool settle_uploads() {
    for (int i = 0; i < 6 && held_uploads() > 0; ++i) {
      const std::size_t before = handled();
      advance(30s);
      if (!pump([&] { return handled() > before; })) return false;
    }
    return held_uploads() == 0;
  }
  // Waits until a connection after the first `accepted` has ended and the
  // session backs off again.
  bool reach_backing_off_after(std::size_t accepted) {
    return pump([&] { return service.sessions_accepted() > accepted && state() == "backing_off"; });
  }
};

ConnectorReport session_update(int i) {
  return ConnectorReport{timeline::TimelineReport{
      timeline::TimelineUpdate{"old", std::nullopt, i, static_cast<double>(i), 1.0, timeline::TimelineUpdateKind::seek}}};
}

TEST(Session, IdleThenConnectingThenActiveWithTheOpeningBurst) {
  SessionRig rig;
  rig.start(LinkCredential{});
  ASSERT_TRUE(rig.reach("idle"));
  EXPECT_EQ(rig.current().credential_mode, "none");

  rig.service.exchange({.token = "s-1", .display_name = "Front yard"});
  rig.credentials.sender.send(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"idle", "connecting", "active"}));
  const LinkStatus active = rig.current();
  EXPECT_EQ(active.credential_mode, "device_token");
  EXPECT_EQ(active.display_id, "d1");
  EXPECT_EQ(active.display_name, "Front yard");
  ASSERT_TRUE(active.connector_session_id);
  EXPECT_EQ(active.connector_session_id->size(), 26u);
  EXPECT_EQ(rig.service.exchanged_device_tokens(), std::vector<std::string>{"device-1"});

  // Session start, the catalogue, then the keepalive that the ping timer
  // sends at once; no playlists (empty pool), no status (no source).
  ASSERT_TRUE(rig.frames_at_least(3));
  EXPECT_EQ(session_types(rig.service.frames()),
            (std::vector<std::string>{"source_session_start", "source_media_catalog", "ping"}));
  auto connected = rig.capture.with_message("authority session connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].field("mode"), "device_token");
  EXPECT_EQ(connected[0].field("ip_family"), "ipv4");
  EXPECT_EQ(connected[0].field("session"), active.connector_session_id);
}

TEST(Session, OpeningOrderWithPlaylistsStatusAndTheHoldoverReplayedOnEveryReconnect) {
  SessionRig rig;
  rig.with_status_source();
  rig.handles.playlists->with([](std::vector<PlaylistReport>& pool) { pool.emplace_back(); });
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(5));
  EXPECT_EQ(session_types(rig.service.frames()),
            (std::vector<std::string>{"source_session_start", "source_media_catalog", "source_playlists",
                                      "connector_status", "ping"}));

  for (const char* id : {"a", "b", "c"}) rig.offer(session_directive(id));
  ASSERT_TRUE(rig.frames_at_least(8));
  rig.service.drop();
  ASSERT_TRUE(rig.reach("backing_off"));
  // A report made while the link is down is held for the next connection.
  rig.offer(session_directive("d"));
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.reach("active"));
  // Wait for the replay and the catalogue behind it: on a loaded machine
  // the catalogue can still be on its way when the fourth directive is in.
  ASSERT_TRUE(rig.pump([&] {
    const auto frames = rig.service.frames_of(2);
    return session_directive_ids(frames).size() >= 4 && frames.size() >= 6;
  }));
  const auto second = rig.service.frames_of(2);
  EXPECT_EQ(session_types(second).at(0), "source_session_start");
  // The held report joins the replay, in sequence order, before the catalogue.
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(session_types(second).at(i), "source_directive_status") << i;
  EXPECT_EQ(session_directive_ids(second), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(session_types(second).at(5), "source_media_catalog");

  // And again on the third connection, in the same order.
  rig.service.close(1000, "bye");
  ASSERT_TRUE(rig.reach("backing_off"));
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.pump([&] { return session_directive_ids(rig.service.frames_of(3)).size() >= 4; }));
  EXPECT_EQ(session_directive_ids(rig.service.frames_of(3)), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(rig.service.exchange_calls(), 1u);  // the cached answer served every reconnect
}

// A clock whose readings of quality throw once broken, as a bug in the
// writer's stamping would.
class SessionBreakingClock final : public clock::Clock {
 public:
  explicit SessionBreakingClock(std::shared_ptr<clock::ManualClock> clock) : clock_(std::move(clock)) {}
  std::int64_t now_ms() const override { return clock_->now_ms(); }
  clock::ClockQuality quality() const override {
    if (broken.load()) throw std::runtime_error("clock quality broke");
    return clock_->quality();
  }
  bool is_real() const override { return clock_->is_real(); }
  std::optional<double> freq_ppm() const override { return clock_->freq_ppm(); }
  std::atomic<bool> broken{false};

 private:
  std::shared_ptr<clock::ManualClock> clock_;
};

boost::asio::awaitable<net::ResolveResult> no_such_host() {
  co_return std::unexpected(std::string("Host not found (authoritative)"));
}

// The session's own exchange client is not built for a service name its
// lookups cannot resolve: the attempt fails with the client's words and
// nothing reaches the service. (Unchecked, libcurl would find "localhost" in
// the hosts file and reach the fake service on 127.0.0.1.)
TEST(Session, AnExchangeToANameThatDoesNotResolveSendsNothing) {
  test_support::EnvGuard env;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.unset(name);
  SessionRig rig;
  std::vector<std::string> asked;
  rig.resolver = [&asked](std::string host, std::uint16_t port) {
    asked.push_back(host + ":" + std::to_string(port));
    return no_such_host();
  };
  DeviceToken device = rig.device();
  const std::size_t at = device.authority_url.find("127.0.0.1");
  ASSERT_NE(at, std::string::npos) << device.authority_url;
  device.authority_url.replace(at, std::string_view("127.0.0.1").size(), "localhost");
  const std::string port = std::to_string(*net::parse_url(device.authority_url)->port);
  rig.start(device);
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().last_error,
            "exchange unreachable: Couldn't resolve host name: Could not resolve host: localhost");
  EXPECT_EQ(asked, std::vector<std::string>{"localhost:" + port});
  EXPECT_EQ(rig.service.exchange_calls(), 0u);
}

// A part whose failure ends the session (the credential exchange) gets no
// line from the session: the session ends with its exception, and its owner
// logs that ending once.
TEST(Session, AnExchangeThatThrowsEndsTheSessionWithoutALineOfItsOwn) {
  SessionRig rig;
  rig.exchange_client = []() -> std::expected<net::HttpClientPtr, std::string> {
    throw std::runtime_error("exchange client broke");
  };
  rig.start(rig.device());
  ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }));
  const std::expected<void, core::TaskFailure> ended = rig.task.take_result();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().to_string(), "task threw \"exchange client broke\"");
  EXPECT_EQ(rig.capture.count("task failed"), 0u);
}

// The writer belongs to its connection: when it throws, the failure is
// logged with its name, the connection ends with "sender task panicked:
// ...", and the next connection starts a writer afresh.
TEST(Session, AWriterThatThrowsIsLoggedByNameAndTheNextConnectionStartsAnother) {
  SessionRig rig;
  auto breaking = std::make_shared<SessionBreakingClock>(rig.clock);
  rig.handles.inbound.clock = breaking;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  breaking->broken.store(true);
  rig.offer(ConnectorReport{MediaCatalogChanged{}});  // stamped with the clock's quality
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().last_error, "sender task panicked: clock quality broke");
  const auto failed = rig.capture.with_message("task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("task"), "session writer");
  EXPECT_EQ(failed[0].field("error"), "task threw \"clock quality broke\"");
  EXPECT_EQ(failed[0].field("next"), "the connection ends");

  breaking->broken.store(false);
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.pump([&] { return rig.service.frames_of(2).size() >= 3; }));
  EXPECT_EQ(session_types(rig.service.frames_of(2)).at(0), "source_session_start");
  EXPECT_FALSE(rig.task.is_finished());
}

// An upload that ends while the link is down is not lost: its result is
// held and reaches the service on the next connection, once, after the
// opening burst (the directive replay and the catalogue before it).
TEST(Session, UploadResultsMadeWhileTheLinkIsDownFollowTheNextOpeningBurst) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  rig.service.drop();
  ASSERT_TRUE(rig.reach("backing_off"));

  rig.offer(session_directive("a"));
  rig.offer(ConnectorReport{UploadCompleteReport{"m-1", "h-1", 7}});
  rig.offer(ConnectorReport{UploadFailedReport{"m-2", "disk full"}});
  ASSERT_TRUE(rig.pump([&] {
    return rig.holdover->with([](const ReportHoldover& h) { return h.uploads().size(); }) == 2;
  }));
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.pump([&] { return rig.service.frames_of(2).size() >= 6; }));
  const auto second = rig.service.frames_of(2);
  EXPECT_EQ(session_types(second),
            (std::vector<std::string>{"source_session_start", "source_directive_status", "source_media_catalog",
                                      "source_upload_complete", "source_upload_failed", "ping"}));
  EXPECT_NE(second[3].data.find(R"("media_id":"m-1","source_content_hash":"h-1","size_bytes":7)"), std::string::npos)
      << second[3].data;
  EXPECT_NE(second[4].data.find(R"("media_id":"m-2","reason":"disk full")"), std::string::npos) << second[4].data;
  // The keepalive's answer came back, and they are still held: it shows
  // nothing of what the service's application read.
  ASSERT_TRUE(rig.pump([&] { return rig.handled() >= 1; }));
  EXPECT_EQ(rig.held_uploads(), 2u);
  // A minute on, a frame of the service on the connection that carried them
  // delivers them: the next connection does not repeat them.
  ASSERT_TRUE(rig.settle_uploads());
  rig.service.close(1000, "bye");
  ASSERT_TRUE(rig.reach("backing_off"));
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.pump([&] { return session_types(rig.service.frames_of(3)).size() >= 4; }));
  EXPECT_EQ(session_count(rig.service.frames_of(3), "source_upload_complete"), 0u);
  EXPECT_EQ(session_count(rig.service.frames_of(3), "source_upload_failed"), 0u);
}

// A service that fails right around an upload result loses none: it aborts
// the connection (a TCP reset) 0-5 ms after it reads each result the first
// time, half of the time without handling it (as if it failed first). A
// result is sent again on every new connection until one that carried it
// stayed open a minute past it, so every one arrives; one that was read
// before the abort may arrive twice.
TEST(Session, UploadResultsSurviveAServiceThatAbortsRightAfterThem) {
  const char* given = std::getenv("LW_TEST_SEED");
  const std::uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::printf("seed %llu (LW_TEST_SEED gives it back)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Asked on the service's thread only.
  struct Aborter {
    std::mt19937_64 random;
    std::set<std::string> seen;
    std::size_t aborts = 0;
  };
  auto aborter = std::make_shared<Aborter>(Aborter{std::mt19937_64(seed), {}, 0});
  std::atomic<std::size_t> forgotten{0};
  SessionRig rig;
  rig.service.set_default_plan(fakes::SessionPlan{
      .abort_rule = [aborter, &forgotten](const fakes::WsMessage& m) -> std::optional<fakes::WsAbort> {
        if (fakes::link_frame_type(m.data) != "source_upload_complete") return std::nullopt;
        if (!aborter->seen.insert(session_media_id(m.data)).second) return std::nullopt;
        const bool forget = aborter->aborts++ % 2 == 0;
        if (forget) forgotten.fetch_add(1);
        return fakes::WsAbort{std::chrono::microseconds(aborter->random() % 5001), forget};
      }});
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));

  constexpr int kResults = 50;
  for (int i = 0; i < kResults; ++i) {
    rig.offer(ConnectorReport{UploadCompleteReport{"m-" + std::to_string(i), "h", static_cast<std::uint64_t>(i)}});
  }
  auto arrived = [&] {
    std::set<std::string> ids;
    for (const fakes::LinkFrame& f : rig.service.frames()) {
      if (f.type == "source_upload_complete") ids.insert(session_media_id(f.data));
    }
    return ids;
  };
  // Each abort ends a connection; the back-off before the next one passes
  // on virtual time.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (arrived().size() < kResults && std::chrono::steady_clock::now() < give_up) {
    rig.pump([&] { return arrived().size() == kResults || rig.state() == "backing_off"; }, 10s);
    if (rig.state() == "backing_off") rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  }
  EXPECT_EQ(arrived().size(), static_cast<std::size_t>(kResults));
  // Each result ended one connection; the one after the last abort lives on
  // and carries them until they are delivered.
  const auto lives_on = [&] { return rig.service.sessions_accepted() > kResults && rig.state() == "active"; };
  while (!lives_on() && std::chrono::steady_clock::now() < give_up) {
    rig.pump([&] { return lives_on() || rig.state() == "backing_off"; }, 10s);
    if (rig.state() == "backing_off") rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  }
  ASSERT_TRUE(lives_on());
  EXPECT_TRUE(rig.settle_uploads());
  // Every result was aborted on once, half of them unread: the case where
  // a frame the kernel took never reached the service.
  EXPECT_EQ(forgotten.load(), static_cast<std::size_t>(kResults / 2));
  EXPECT_GE(rig.service.sessions_accepted(), static_cast<std::size_t>(kResults + 1));
}

// Uploads that end while the link is down (the service held their PUTs
// and answered them after it dropped the link), then a first connection
// after the outage that the service fails at one point or another: right
// away, after its application read only the session start and the
// catalogue, on a result unread or read, or while its application is still
// busy and only its WebSocket library reads on, answering the keepalive by
// auto-response and control pings by itself. Every result reaches the
// service's application on some connection (repeats allowed), none is let
// go on an answer that came back sooner than a minute after it, and each is
// let go once the connection that carried it stayed open that long.
struct AbortedReconnectCase {
  const char* name;
  std::function<fakes::SessionPlan()> first_after_outage;  // a fresh plan each round
};
void PrintTo(const AbortedReconnectCase& c, std::ostream* os) { *os << c.name; }

fakes::WsAbortRule session_abort_on(std::string type, bool forget, std::chrono::microseconds delay) {
  auto fired = std::make_shared<bool>(false);  // asked on the service's thread only
  return [type = std::move(type), forget, delay, fired](const fakes::WsMessage& m) -> std::optional<fakes::WsAbort> {
    if (*fired || fakes::link_frame_type(m.data) != type) return std::nullopt;
    *fired = true;
    return fakes::WsAbort{delay, forget};
  };
}

fakes::SessionPlan session_busy_then_reset(std::chrono::milliseconds busy, std::chrono::milliseconds reset) {
  return fakes::SessionPlan{.keepalive = fakes::KeepaliveMode::auto_response,
                            .app_busy = busy,
                            .reset_after = std::chrono::microseconds(reset)};
}

class SessionAbortedReconnect : public ::testing::TestWithParam<AbortedReconnectCase> {};

TEST_P(SessionAbortedReconnect, EveryHeldUploadResultReachesTheService) {
  constexpr int kRounds = 4;
  constexpr int kResults = 6;
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  std::set<std::string> made;
  auto handled_results = [&] {
    std::set<std::string> ids;
    for (const fakes::LinkFrame& f : rig.service.frames()) {
      if (f.type == "source_upload_complete") ids.insert(session_media_id(f.data));
    }
    return ids;
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    rig.service.drop();
    ASSERT_TRUE(rig.reach("backing_off"));
    std::set<std::string> this_round;
    for (int i = 0; i < kResults; ++i) {
      std::string id = "m-" + std::to_string(round) + "-" + std::to_string(i);
      rig.offer(ConnectorReport{UploadCompleteReport{id, "h-" + id, static_cast<std::uint64_t>(1000 + i)}});
      this_round.insert(id);
      made.insert(std::move(id));
    }
    ASSERT_TRUE(rig.pump([&] { return rig.held_uploads() == kResults; }));

    // The first connection after the outage fails.
    rig.service.plan(GetParam().first_after_outage());
    std::size_t accepted = rig.service.sessions_accepted();
    rig.advance(rig.current().retry_delay_ms.value() * 1ms);
    ASSERT_TRUE(rig.reach_backing_off_after(accepted));
    EXPECT_EQ(rig.held_uploads(), static_cast<std::size_t>(kResults));

    // The next one holds: every result reaches the application, and the
    // keepalive's answer does not let any of them go.
    accepted = rig.service.sessions_accepted();
    const std::size_t answered = rig.handled();
    rig.advance(rig.current().retry_delay_ms.value() * 1ms);
    ASSERT_TRUE(rig.pump([&] {
      const std::set<std::string> ids = handled_results();
      return rig.service.sessions_accepted() > accepted && rig.handled() > answered &&
             std::ranges::includes(ids, this_round);
    }));
    EXPECT_EQ(rig.held_uploads(), static_cast<std::size_t>(kResults));
    ASSERT_TRUE(rig.settle_uploads());
  }
  std::set<std::string> lost;
  std::ranges::set_difference(made, handled_results(), std::inserter(lost, lost.end()));
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first " << *lost.begin();
  std::printf("%s: %d rounds, upload results lost %zu of %zu\n", GetParam().name, kRounds, lost.size(), made.size());
}

INSTANTIATE_TEST_SUITE_P(
    Service, SessionAbortedReconnect,
    ::testing::Values(
        AbortedReconnectCase{"ResetAsSoonAsItOpens",
                             [] { return fakes::SessionPlan{.reset_after = std::chrono::microseconds(0)}; }},
        AbortedReconnectCase{"AbortedAfterReadingTheCatalogue",
                             [] {
                               return fakes::SessionPlan{.abort_rule =
                                                             session_abort_on("source_media_catalog", false, 0us)};
                             }},
        AbortedReconnectCase{"AbortedOnTheFirstResultUnread",
                             [] {
                               return fakes::SessionPlan{.abort_rule =
                                                             session_abort_on("source_upload_complete", true, 0us)};
                             }},
        AbortedReconnectCase{"AbortedRightAfterReadingTheFirstResult",
                             [] {
                               return fakes::SessionPlan{
                                   .abort_rule = session_abort_on("source_upload_complete", false, 2000us)};
                             }},
        AbortedReconnectCase{"ResetAt150MsWhileTheApplicationIsBusy", [] { return session_busy_then_reset(400ms, 150ms); }},
        AbortedReconnectCase{"ResetAt300MsWhileTheApplicationIsBusy", [] { return session_busy_then_reset(400ms, 300ms); }},
        AbortedReconnectCase{"ResetAfterTheBusyApplicationReadEverything",
                             [] { return session_busy_then_reset(100ms, 300ms); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A session told to stop closes its connection with 1001 (going away), so
// the service can tell a stop from a lost connection.
TEST(Session, StopClosesTheConnectionAsGoingAway) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  rig.stop.cancel();
  ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }));
  std::vector<fakes::WsEvent> closes;
  ASSERT_TRUE(rig.pump([&] {
    closes.clear();
    for (const fakes::WsEvent& e : rig.service.server().ws_events()) {
      if (e.kind == fakes::WsEvent::Kind::close) closes.push_back(e);
    }
    return !closes.empty();
  }));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].close_code, 1001u);
}

// Exchange failures back off in the windows of their attempt: the lowest
// random draw waits half the window, the highest the whole window.
struct BackoffCase {
  std::string name;
  std::uint64_t random;
  std::vector<std::uint64_t> delays;
};
class SessionExchangeBackoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(SessionExchangeBackoff, WaitsTheWindowOfEachAttempt) {
  const BackoffCase& c = GetParam();
  SessionRig rig;
  rig.random = std::make_unique<SessionFixedRandom>(c.random);
  rig.service.exchange({.kind = fakes::ExchangeAnswer::Kind::status, .status = 500});
  rig.start(rig.device());
  for (std::size_t i = 0; i < c.delays.size(); ++i) {
    ASSERT_TRUE(rig.pump([&] { return rig.service.exchange_calls() == i + 1 && rig.state() == "backing_off"; }));
    const LinkStatus s = rig.current();
    EXPECT_EQ(s.retry_delay_ms, c.delays[i]) << "attempt " << i;
    EXPECT_EQ(s.last_error, "exchange HTTP 500");
    rig.advance((c.delays[i] - 1) * 1ms);
    rig.pump([] { return false; }, 20ms);
    EXPECT_EQ(rig.service.exchange_calls(), i + 1) << "attempt " << i << " retried early";
    rig.advance(1ms);
  }
  auto logged = rig.capture.with_message("exchange failed; backing off");
  ASSERT_GE(logged.size(), c.delays.size());
  EXPECT_EQ(logged[0].field("attempt"), "0");
  EXPECT_EQ(logged[1].field("delay_ms"), std::to_string(c.delays[1]));
}

INSTANTIATE_TEST_SUITE_P(Windows, SessionExchangeBackoff,
                         ::testing::Values(BackoffCase{"Low", 0, {250, 500, 1000, 2000, 4000, 7500, 7500}},
                                           BackoffCase{"High", kRandomHigh, {500, 1000, 2000, 4000, 8000, 15000, 15000}}),
                         [](const auto& info) { return info.param.name; });

TEST(Session, PairingRevokedParksAndARecheckExchangesAgain) {
  SessionRig rig;
  rig.service.exchange({.kind = fakes::ExchangeAnswer::Kind::status, .status = 410});
  rig.service.exchange({.token = "s-2"});
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("unlinked"));
  LinkStatus parked = rig.current();
  EXPECT_EQ(parked.retry_delay_ms, 54000u);  // 60 s spread down by 10 %
  EXPECT_TRUE(parked.unlinked);
  EXPECT_EQ(parked.last_error, "pairing revoked — pair this connector again");
  EXPECT_EQ(rig.capture.with_message("pairing revoked; parking unlinked until a re-pair or a recheck")
                .at(0)
                .field("retry_delay_ms"),
            "54000");

  rig.advance(50s);
  EXPECT_EQ(rig.service.exchange_calls(), 1u);
  EXPECT_FALSE(rig.control->request_link_action());
  ASSERT_TRUE(rig.reach("active"));
  EXPECT_EQ(rig.service.exchange_calls(), 2u);
  EXPECT_EQ(rig.capture.count("recheck requested; re-exchanging now"), 1u);
}

TEST(Session, RefusedStaticCredentialGoesTerminalUntilTheCredentialChanges) {
  SessionRig rig;
  rig.service.allow_token("good");
  const std::string base = rig.service.session_base();
  rig.start(StaticCredential{base, "d1", "c1", "bad"});
  ASSERT_TRUE(rig.reach("terminal"));
  EXPECT_EQ(rig.current().last_error, "authority rejected credentials: 401");
  EXPECT_EQ(rig.current().credential_mode, "static");
  EXPECT_EQ(rig.capture.count("authority rejected token; waiting for config change"), 1u);
  rig.advance(1h);
  EXPECT_EQ(rig.service.upgrade_calls(), 1u);  // no retry while terminal

  rig.credentials.sender.send(StaticCredential{base, "d1", "c1", "good"});
  ASSERT_TRUE(rig.reach("active"));
  EXPECT_EQ(rig.service.exchange_calls(), 0u);
}

TEST(Session, UnauthorisedCachedCredentialIsExchangedAgainAtOnceButAFreshOneBacksOff) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  rig.service.refuse(401);  // the cached credential
  rig.service.refuse(401);  // the fresh one, exchanged again at once
  rig.service.drop();
  ASSERT_TRUE(rig.reach("backing_off"));
  const std::uint64_t first_delay = rig.current().retry_delay_ms.value();
  rig.seen.clear();
  rig.advance(first_delay * 1ms);
  ASSERT_TRUE(rig.pump([&] { return rig.capture.count("authority refused the exchanged credential") == 1; }));
  EXPECT_EQ(rig.service.exchange_calls(), 2u);
  EXPECT_EQ(rig.capture.count("cached authority token refused; re-exchanging once"), 1u);
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().last_error, "authority rejected credentials: 401");
  // attempt 1 after the dropped connection, then 2: 500 ms at the low draw.
  EXPECT_EQ(rig.current().retry_delay_ms, 500u);
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"connecting", "backing_off"}));
}

TEST(Session, ForbiddenExchangedCredentialBacksOffWithoutAnotherExchange) {
  SessionRig rig;
  rig.service.refuse(403);
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().last_error, "authority rejected credentials: 403");
  EXPECT_EQ(rig.service.exchange_calls(), 1u);
  rig.advance(250ms);
  ASSERT_TRUE(rig.reach("active"));
  EXPECT_EQ(rig.service.exchange_calls(), 2u);  // the refused answer left the cache
}

TEST(Session, CredentialChangeRecyclesTheSession) {
  SessionRig rig;
  rig.start(rig.device("device-1"));
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(1));
  rig.credentials.sender.send(rig.device("device-2"));
  ASSERT_TRUE(rig.pump([&] { return rig.capture.count("credentials changed; recycling authority session") == 1; }));
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_GE(rig.current().messages_sent, 1u) << "the first link's count";
  auto ended = rig.capture.with_message("authority session ended; reconnecting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("reason"), "credentials changed");
  EXPECT_EQ(ended[0].level, log::Level::info);
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.pump([&] { return rig.service.sessions_accepted() == 2 && rig.state() == "active"; }));
  EXPECT_EQ(rig.service.exchanged_device_tokens(), (std::vector<std::string>{"device-1", "device-2"}));
  // The new credential's link counts its own messages: it starts at 0.
  std::size_t connecting = 0;
  for (const LinkStatus& s : rig.seen) {
    if (s.state != "connecting") continue;
    if (++connecting == 2) {
      EXPECT_EQ(s.messages_sent, 0u);
    }
  }
  EXPECT_GE(connecting, 2u);
}

TEST(Session, HeartbeatAndStatusCadenceAndTheirRetimingBySourceConfig) {
  SessionRig rig;
  rig.with_status_source();
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(4));
  rig.service.clear_frames();
  for (int i = 1; i <= 3; ++i) {
    rig.advance(999ms);
    rig.pump([] { return false; }, 20ms);
    EXPECT_EQ(session_count(rig.service.frames(), "source_heartbeat"), std::size_t(i - 1)) << "tick " << i;
    rig.advance(1ms);
    ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "source_heartbeat") == std::size_t(i); }));
    ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "connector_status") == std::size_t(i); }));
  }
  // Each heartbeat is stamped one period after the last on the service's clock.
  const auto beats = rig.service.frames();
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& f : beats)
    if (f.type == "source_heartbeat") at.push_back(f.at);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], 1s);
  EXPECT_EQ(at[2] - at[1], 1s);

  // The service retimes both to 2.5 s: the first tick is due at once, then
  // every 2.5 s.
  rig.service.send_text(
      R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":{"freshness_slack_ms":250,)"
      R"("max_holdover_ms":5000,"heartbeat_interval_ms":2500}})");
  ASSERT_TRUE(rig.pump([&] { return rig.capture.count("source_config applied") == 1; }));
  ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "source_heartbeat") == 4; }));
  rig.advance(2499ms);
  rig.pump([] { return false; }, 20ms);
  EXPECT_EQ(session_count(rig.service.frames(), "source_heartbeat"), 4u);
  rig.advance(1ms);
  ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "source_heartbeat") == 5; }));
  ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "connector_status") == 5; }));
  // The heartbeat publishes the active state with the last heartbeat's stamp.
  EXPECT_EQ(rig.current().last_heartbeat_lw_ms, 1'700'000'000'000);
}

// Any inbound frame answers an outstanding keepalive; none ends the
// connection at the reply deadline.
struct KeepaliveCase {
  std::string name;
  fakes::KeepaliveMode mode;
  bool survives;
};
class SessionKeepalive : public ::testing::TestWithParam<KeepaliveCase> {};

TEST_P(SessionKeepalive, AnswerKeepsTheConnectionAndSilenceEndsItAtTheDeadline) {
  const KeepaliveCase& c = GetParam();
  SessionRig rig;
  rig.service.set_default_plan(fakes::SessionPlan{.keepalive = c.mode});
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "ping") == 1; }));
  // Virtual time moves only once the answer has been handled: a round trip
  // still on the wire must not be overtaken by its own deadline, however
  // fast the build runs the timers.
  if (c.survives) {
    ASSERT_TRUE(rig.pump([&] { return rig.handled() == 1; }));
  }
  rig.advance(4999ms);
  EXPECT_EQ(rig.state(), "active");
  rig.advance(1ms);
  if (c.survives) {
    EXPECT_EQ(rig.state(), "active");
    // The next keepalive, 30 s after the first, is answered the same way.
    rig.advance(25s);
    ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "ping") == 2; }));
    ASSERT_TRUE(rig.pump([&] { return rig.handled() == 2; }));
    rig.advance(10s);
    EXPECT_EQ(rig.state(), "active");
    EXPECT_EQ(rig.service.sessions_accepted(), 1u);
    EXPECT_EQ(rig.capture.count("authority session ended; reconnecting"), 0u);
    return;
  }
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().last_error, "no frame from the authority within 5 s of a ping");
  auto ended = rig.capture.with_message("authority session ended; reconnecting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, log::Level::warn);
  EXPECT_EQ(ended[0].field("lived_ms"), "5000");
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionKeepalive,
                         ::testing::Values(KeepaliveCase{"TextPong", fakes::KeepaliveMode::text_pong, true},
                                           KeepaliveCase{"Binary", fakes::KeepaliveMode::binary, true},
                                           KeepaliveCase{"ControlPong", fakes::KeepaliveMode::control_pong, true},
                                           KeepaliveCase{"Silent", fakes::KeepaliveMode::silent, false}),
                         [](const auto& info) { return info.param.name; });

// source_disconnect: the wait is the asked delay plus up to a quarter, the
// reason is kept when it is a plain word, and the page may cut the wait short.
struct DisconnectCase {
  std::string name;
  std::uint64_t random;
  std::string reason;
  std::uint64_t delay;
  std::string shown_reason;
};
class SessionDisconnect : public ::testing::TestWithParam<DisconnectCase> {};

TEST_P(SessionDisconnect, ReconnectsAfterTheAskedDelay) {
  const DisconnectCase& c = GetParam();
  SessionRig rig;
  rig.random = std::make_unique<SessionFixedRandom>(c.random);
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));  // the opening burst is out
  rig.service.disconnect(4000, c.reason);
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().retry_delay_ms, c.delay);
  EXPECT_EQ(rig.current().disconnect_reason, c.shown_reason);
  EXPECT_FALSE(rig.current().last_error) << *rig.current().last_error;
  rig.advance((c.delay - 1) * 1ms);
  rig.pump([] { return false; }, 20ms);
  EXPECT_EQ(rig.service.upgrade_calls(), 1u);
  rig.advance(1ms);
  ASSERT_TRUE(rig.pump([&] { return rig.service.sessions_accepted() == 2 && rig.state() == "active"; }));
  EXPECT_EQ(rig.capture.with_message("authority session ended; reconnecting").at(0).level, log::Level::info);
}

INSTANTIATE_TEST_SUITE_P(Reasons, SessionDisconnect,
                         ::testing::Values(DisconnectCase{"Low", 0, "maintenance", 4000, "maintenance"},
                                           DisconnectCase{"High", kRandomHigh, "maintenance", 5000, "maintenance"},
                                           DisconnectCase{"UpperCase", 0, "Maintenance", 4000, "unknown"}),
                         [](const auto& info) { return info.param.name; });

// The service sends its notice and closes while the link still sends its
// opening burst: a send that fails on the closed connection does not hide
// the notice or the close.
TEST(Session, DisconnectDuringTheOpeningBurstIsStillHonoured) {
  for (int round = 0; round < 5; ++round) {
    SessionRig rig;
    // A long replay keeps the writer sending while the close arrives.
    rig.holdover->with([](ReportHoldover& h) {
      for (int i = 0; i < 250; ++i) {
        SourceDirectiveStatus d;
        d.directive_id = "held" + std::to_string(i);
        d.detail = std::string(4000, 'x');
        h.record(ShellEvent{std::move(d)});
      }
    });
    rig.service.plan(fakes::SessionPlan{
        .steps = {fakes::ws::Text{rig.service.disconnect_message(4000, "maintenance")}, fakes::ws::Close{1000, "bye"}}});
    rig.start(rig.device());
    ASSERT_TRUE(rig.reach("backing_off")) << "round " << round;
    EXPECT_EQ(rig.current().retry_delay_ms, 4000u) << "round " << round;
    EXPECT_EQ(rig.current().disconnect_reason, "maintenance") << "round " << round;
    auto ended = rig.capture.with_message("authority session ended; reconnecting");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("reason"), "authority closed the session: 1000 bye") << "round " << round;
  }
}

TEST(Session, RetryRequestEndsTheWaitAfterASourceDisconnect) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  rig.service.disconnect(60000, "maintenance");
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_FALSE(rig.control->request_link_action());
  ASSERT_TRUE(rig.pump([&] { return rig.service.sessions_accepted() == 2 && rig.state() == "active"; }));
  auto retried = rig.capture.with_message("retry requested from the web UI; reconnecting now");
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].field("reason"), "maintenance");
}

// How the service ends a connection, and the text the link gives it.
struct EndCase {
  std::string name;
  std::function<void(fakes::LinkService&)> end;
  std::optional<std::string> reason;  // info level, no error
  std::optional<std::string> error;   // warn level
};
class SessionEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionEnds, LogsTheEndAndBacksOff) {
  const EndCase& c = GetParam();
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  c.end(rig.service);
  ASSERT_TRUE(rig.reach("backing_off"));
  auto ended = rig.capture.with_message("authority session ended; reconnecting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, c.error ? log::Level::warn : log::Level::info);
  EXPECT_EQ(ended[0].field("reason"), c.reason);
  EXPECT_EQ(ended[0].field("error"), c.error);
  EXPECT_EQ(rig.current().last_error, c.error);
  EXPECT_EQ(rig.current().retry_delay_ms, 250u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SessionEnds,
    ::testing::Values(
        EndCase{"CloseWithCode", [](fakes::LinkService& s) { s.close(4001, "gone"); },
                "authority closed the session: 4001 gone", std::nullopt},
        EndCase{"CloseWithoutCode", [](fakes::LinkService& s) { s.close(0); },
                "authority closed the session (no close frame)", std::nullopt},
        EndCase{"TcpDrop", [](fakes::LinkService& s) { s.drop(); }, std::nullopt, "ws error: End of file"}),
    [](const auto& info) { return info.param.name; });

// A frame over the cap is read past without being held and dropped with a
// log line; the connection stays and the next frame is handled. 17 MiB is
// past the WebSocket library's own default limit.
struct OversizedCase {
  std::string name;
  std::size_t size;
};
class SessionOversized : public ::testing::TestWithParam<OversizedCase> {};

TEST_P(SessionOversized, FrameOverTheCapIsDroppedAndTheConnectionStays) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  rig.service.send_text(std::string(GetParam().size, ' '));
  rig.service.send_text(
      R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":{"freshness_slack_ms":250,)"
      R"("max_holdover_ms":5000,"heartbeat_interval_ms":2500}})");
  ASSERT_TRUE(rig.pump([&] { return rig.capture.count("source_config applied") == 1; }, 30s));
  auto dropped = rig.capture.with_message("dropping an inbound frame over the size cap");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::warn);
  EXPECT_EQ(dropped[0].field("size_bytes"), std::to_string(GetParam().size));
  EXPECT_EQ(dropped[0].field("kind"), "text");
  EXPECT_EQ(rig.state(), "active");
  EXPECT_EQ(rig.service.sessions_accepted(), 1u);
  EXPECT_EQ(rig.capture.count("authority session ended; reconnecting"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SessionOversized,
                         ::testing::Values(OversizedCase{"TwoMebibytes", std::size_t{2} << 20},
                                           OversizedCase{"SeventeenMebibytes", std::size_t{17} << 20}),
                         [](const auto& info) { return info.param.name; });

// No report sender ever waits on a link that is down: without a credential,
// or with a service that refuses every connection, the session keeps taking
// reports from its 256-place channel. Directive reports are held (256, the
// oldest dropped first); timeline reports are dropped, since the next
// connection re-asserts the tracker's state.
struct DownCase {
  std::string name;
  bool refusing;
};
class SessionDown : public ::testing::TestWithParam<DownCase> {};

TEST_P(SessionDown, ReportsKeepBeingTakenAndTheHeldOnesStayBounded) {
  const bool refusing = GetParam().refusing;
  SessionRig rig;
  if (refusing) {
    rig.service.set_default_plan(fakes::SessionPlan{.kind = fakes::SessionPlan::Kind::refuse, .status = 500});
    rig.start(rig.device());
  } else {
    rig.start(LinkCredential{});
  }
  ASSERT_TRUE(rig.reach(refusing ? "backing_off" : "idle"));
  constexpr int kReports = 1200;
  std::size_t upgrades = rig.service.upgrade_calls();
  for (int i = 0; i < kReports; ++i) {
    const ConnectorReport report = i % 2 == 0 ? session_directive("r" + std::to_string(i)) : session_update(i);
    ASSERT_TRUE(rig.offer_taken(report)) << "report " << i << " waited on the link";
    if (refusing && i % 100 == 99) {
      // On through the next attempt: the exchange, the dial and its refusal.
      rig.advance(rig.current().retry_delay_ms.value() * 1ms);
      ASSERT_TRUE(rig.pump([&] { return rig.service.upgrade_calls() > upgrades && rig.state() == "backing_off"; }));
      upgrades = rig.service.upgrade_calls();
    }
  }
  constexpr std::uint64_t kDirectives = kReports / 2;
  ASSERT_TRUE(rig.pump([&] { return rig.holdover->with([](const ReportHoldover& h) { return h.next_seq(); }) == kDirectives; }));
  EXPECT_EQ(rig.held(), ReportHoldover::cap);
  const std::uint64_t oldest = rig.holdover->with([](const ReportHoldover& h) { return h.unsent().front().seq; });
  EXPECT_EQ(oldest, kDirectives - ReportHoldover::cap);
  EXPECT_EQ(rig.capture.count("directive report holdover full; dropping the oldest unsent report - its round will hang "
                              "to its 12.11 deadline"),
            kDirectives - ReportHoldover::cap);
  if (refusing) {
    EXPECT_GE(rig.service.upgrade_calls(), 12u);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SessionDown,
                         ::testing::Values(DownCase{"NoCredential", false}, DownCase{"ServiceRefuses", true}),
                         [](const auto& info) { return info.param.name; });

// While the link is down the show moves on: the old instance stops, a new
// one starts and pauses. The next connection re-asserts the current
// instance, and nothing older reaches the service after it.
TEST(Session, AfterAReconnectNothingOlderFollowsTheReassertedTimeline) {
  SessionRig rig;
  rig.clock->set_quality(clock::ClockQuality{1.0, 0.0, 0, clock::LockState::Locked});
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  const std::int64_t now = rig.clock->now_ms();
  auto step = [&](const std::function<timeline::TimelineReports(timeline::TimelineTracker&)>& f) {
    timeline::TimelineReports made = rig.handles.inbound.tracker->with([&](timeline::TimelineTracker& t) {
      t.update_clock_gate(rig.clock->quality());
      return f(t);
    });
    for (timeline::TimelineReport& r : made) EXPECT_TRUE(rig.offer_taken(ConnectorReport{std::move(r)}));
    return made.size();
  };
  const timeline::MediaDescriptor a{"A", std::nullopt, std::nullopt};
  const timeline::MediaDescriptor b{"B", std::nullopt, std::nullopt};
  EXPECT_EQ(step([&](auto& t) { return t.on_sample({a, 1000.0, now}, false, 1); }), 1u);
  ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames(), "source_timeline_start") == 1; }));
  rig.service.drop();
  ASSERT_TRUE(rig.reach("backing_off"));

  EXPECT_GE(step([&](auto& t) { return t.on_player_stopped(now + 100); }), 1u);
  EXPECT_GE(step([&](auto& t) { return t.on_sample({b, 0.0, now + 200}, false, 2); }), 1u);
  step([&](auto& t) { return t.on_player_held(b, 300.0, now + 500); });
  const std::string current = rig.handles.inbound.tracker->with(
      [](const timeline::TimelineTracker& t) { return t.active_instance_id().value_or(""); });
  ASSERT_NE(current.find("-B-"), std::string::npos) << current;

  rig.clock->set_now_ms(now + 5000);
  rig.advance(rig.current().retry_delay_ms.value() * 1ms);
  ASSERT_TRUE(rig.reach("active"));
  // The keepalive follows the opening burst.
  ASSERT_TRUE(rig.pump([&] { return session_count(rig.service.frames_of(2), "ping") >= 1; }));
  rig.pump([] { return false; }, 50ms);  // nothing more follows
  std::vector<fakes::LinkFrame> timeline;
  for (const fakes::LinkFrame& f : rig.service.frames_of(2)) {
    if (f.type.starts_with("source_timeline_")) timeline.push_back(f);
  }
  ASSERT_EQ(timeline.size(), 1u) << "the first: " << (timeline.empty() ? "" : timeline.front().data);
  EXPECT_EQ(timeline[0].type, "source_timeline_start");
  EXPECT_NE(timeline[0].data.find("\"source_timeline_instance_id\":\"" + current + "\""), std::string::npos)
      << timeline[0].data;
}

TEST(Session, MalformedFramesAreDroppedAndTheConnectionStays) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  const std::string unreadable = "dropping a control message this build cannot parse";
  rig.service.send_text("{not json");
  rig.service.send_text(R"({"type":"source_nothing","schema":1,"display_id":"d1"})");
  rig.service.send_binary(std::string("\x00\xff", 2));
  for (int i = 0; i < 20; ++i) rig.service.send_text("{not json either");
  rig.service.send_text(
      R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":{"freshness_slack_ms":250,)"
      R"("max_holdover_ms":5000,"heartbeat_interval_ms":2500}})");
  // Frames are handled in order: the config comes after every dropped one.
  ASSERT_TRUE(rig.pump([&] { return rig.capture.count("source_config applied") == 1; }));
  // One line as it is; the other 21 unreadable frames are counted, and the
  // count is written when the connection ends.
  auto dropped = rig.capture.with_message(unreadable);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].field("error").has_value());
  rig.pump([] { return false; }, 20ms);
  EXPECT_EQ(rig.state(), "active");
  EXPECT_EQ(rig.capture.count(log::kRepeatedMessage), 0u);
  rig.stop.cancel();
  ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }));
  auto repeated = rig.capture.with_message(log::kRepeatedMessage);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].field("message"), unreadable);
  EXPECT_EQ(repeated[0].field("count"), "21");
  EXPECT_EQ(repeated[0].level, log::Level::warn);
}

// A frame of kLargeFrameBytes or more is read on the blocking pool; the
// frames after it wait for it, so they are still handled in the order sent.
TEST(Session, LargeFramesAreReadOffTheRuntimeInOrder) {
  SessionRig rig;
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  std::string large = R"({"type":"source_nothing","schema":1,"display_id":"d1","directive_id":"big","pad":")";
  large.append(kLargeFrameBytes, 'x');
  large += "\"}";
  rig.service.send_text(large);
  rig.service.send_text(R"({"type":"source_resync_request","schema":1,"display_id":"d1","reason":"operator"})");
  rig.service.send_text(large);
  rig.service.send_text(
      R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":{"freshness_slack_ms":250,)"
      R"("max_holdover_ms":5000,"heartbeat_interval_ms":2500}})");
  ASSERT_TRUE(rig.pump([&] { return rig.capture.count("source_config applied") == 1; }));
  std::vector<std::string> order;
  for (const log::Record& r : rig.capture.records()) {
    if (r.message == "dropping a control message this build cannot parse" || r.message == "resync requested") {
      order.push_back(r.message);
    }
  }
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "dropping a control message this build cannot parse");
  EXPECT_EQ(order[1], "resync requested");
  const auto dropped = rig.capture.with_message("dropping a control message this build cannot parse");
  EXPECT_EQ(dropped[0].field("type"), "source_nothing");
  EXPECT_EQ(dropped[0].field("directive_id"), "big");
  // The second large frame was handled too (held back as a repeat, counted
  // when the connection ends), and the connection stayed.
  rig.stop.cancel();
  ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }));
  const auto repeated = rig.capture.with_message(log::kRepeatedMessage);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].field("count"), "1");
  EXPECT_EQ(rig.service.sessions_accepted(), 1u);
}

TEST(Session, StopAndAClosedReportChannelEndTheTaskWithoutANewState) {
  {
    SessionRig rig;
    rig.start(rig.device());
    ASSERT_TRUE(rig.reach("active"));
    rig.stop.cancel();
    ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }));
    EXPECT_EQ(rig.state(), "active");
  }
  {
    SessionRig rig;
    rig.start(rig.device());
    ASSERT_TRUE(rig.reach("active"));
    { auto gone = std::move(rig.reports.sender); }
    ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }));
    EXPECT_EQ(rig.state(), "active");
  }
}

// A connection that lived more than 60 s starts the back-off afresh; one
// of exactly 60 s keeps the attempt count of the failures before it.
struct LifetimeCase {
  std::string name;
  std::chrono::milliseconds extra;
  std::uint64_t delay;
};
class SessionLifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(SessionLifetime, LongLivedConnectionResetsTheAttempt) {
  SessionRig rig;
  rig.service.exchange({.kind = fakes::ExchangeAnswer::Kind::status, .status = 500});
  rig.service.exchange({.kind = fakes::ExchangeAnswer::Kind::status, .status = 500});
  rig.service.exchange({});
  rig.start(rig.device());
  for (std::uint64_t wait : {250u, 500u}) {
    ASSERT_TRUE(rig.reach("backing_off"));
    rig.seen.clear();
    rig.advance(wait * 1ms);
  }
  ASSERT_TRUE(rig.reach("active"));
  ASSERT_TRUE(rig.frames_at_least(3));
  for (int s = 0; s < 60; ++s) {
    rig.advance(1s);
    rig.pump([] { return false; }, 3ms);  // keepalive answers arrive
  }
  rig.advance(GetParam().extra);
  ASSERT_EQ(rig.state(), "active");
  rig.service.drop();
  ASSERT_TRUE(rig.reach("backing_off"));
  EXPECT_EQ(rig.current().retry_delay_ms, GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Lives, SessionLifetime,
                         ::testing::Values(LifetimeCase{"Exactly60s", 0ms, 1000}, LifetimeCase{"Over60s", 1ms, 250}),
                         [](const auto& info) { return info.param.name; });

// A stop while the exchange or the upgrade hangs ends the task at once.
struct StallCase {
  std::string name;
  bool exchange;
};
class SessionStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(SessionStall, StopEndsTheTaskWhileThePeerHangs) {
  SessionRig rig;
  if (GetParam().exchange) {
    rig.service.exchange({.kind = fakes::ExchangeAnswer::Kind::stall});
  } else {
    rig.service.plan(fakes::SessionPlan{.kind = fakes::SessionPlan::Kind::stall});
  }
  rig.start(rig.device());
  ASSERT_TRUE(rig.pump([&] {
    return GetParam().exchange ? rig.service.exchange_calls() == 1 : rig.service.upgrade_calls() == 1;
  }));
  rig.pump([] { return false; }, 20ms);
  EXPECT_EQ(rig.state(), "connecting");
  const auto before = std::chrono::steady_clock::now();
  rig.stop.cancel();
  ASSERT_TRUE(rig.pump([&] { return rig.task.is_finished(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(rig.state(), "connecting");
}

INSTANTIATE_TEST_SUITE_P(Peers, SessionStall,
                         ::testing::Values(StallCase{"Exchange", true}, StallCase{"Upgrade", false}),
                         [](const auto& info) { return info.param.name; });

// The link flaps: the service drops every connection after a few seconds
// while directive reports keep coming. Every report reaches the service at
// least once and nothing the link holds grows without bound.
TEST(SessionFlapping, EveryReportArrivesAndTheHoldoverStaysBounded) {
  SessionRig rig;
  rig.random = std::make_unique<SessionFixedRandom>(0x5555'5555'5555'5555ULL);
  rig.start(rig.device());
  ASSERT_TRUE(rig.reach("active"));
  std::size_t offered = 0;
  std::size_t max_held = 0;
  for (int cycle = 0; cycle < 12; ++cycle) {
    // 1 to 5 s of life, a few reports per second.
    const int seconds = 1 + (cycle * 7) % 5;
    for (int s = 0; s < seconds; ++s) {
      for (int k = 0; k < 8; ++k) rig.offer(session_directive("r" + std::to_string(offered++)));
      rig.pump([] { return false; }, 5ms);
      rig.advance(1s);
    }
    rig.service.drop();
    ASSERT_TRUE(rig.reach("backing_off")) << "cycle " << cycle;
    // Reports keep coming while the link is down.
    for (int k = 0; k < 3; ++k) rig.offer(session_directive("r" + std::to_string(offered++)));
    const std::size_t held = rig.holdover->with([](const ReportHoldover& h) { return h.unsent().size() + h.taken().size(); });
    max_held = std::max(max_held, held);
    rig.advance(rig.current().retry_delay_ms.value() * 1ms);
    ASSERT_TRUE(rig.reach("active")) << "cycle " << cycle;
  }
  const std::size_t want = offered;
  // Each pass reads only the frames that came since the last: the link
  // runs between passes, and a pass over all two thousand frames left it
  // too little of a loaded machine to send the rest.
  std::set<std::string> distinct;
  std::size_t read = 0;
  const bool all = rig.pump([&] {
    const std::vector<fakes::LinkFrame> fresh = rig.service.frames_since(read);
    read += fresh.size();
    for (std::string& id : session_directive_ids(fresh)) distinct.insert(std::move(id));
    return distinct.size() == want;
  }, 30s);
  std::string missing;
  for (std::size_t i = 0; i < want; ++i)
    if (!distinct.contains("r" + std::to_string(i))) missing += " r" + std::to_string(i);
  EXPECT_TRUE(all) << "missing:" << missing;
  EXPECT_LE(max_held, ReportHoldover::cap);
  const std::size_t held_at_end =
      rig.holdover->with([](const ReportHoldover& h) { return h.unsent().size() + h.taken().size(); });
  EXPECT_LE(held_at_end, ReportHoldover::cap);
  EXPECT_EQ(rig.current().queue_dropped, 0u);
}

TEST(SessionText, DisconnectReasonAndCloseTexts) {
  EXPECT_EQ(sanitize_disconnect_reason("maintenance_2"), "maintenance_2");
  EXPECT_EQ(sanitize_disconnect_reason(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(sanitize_disconnect_reason(std::string(65, 'a')), "unknown");
  EXPECT_EQ(sanitize_disconnect_reason(""), "unknown");
  EXPECT_EQ(sanitize_disconnect_reason("a-b"), "unknown");
  EXPECT_EQ(sanitize_disconnect_reason("Ab"), "unknown");
  EXPECT_EQ(closed_by_service_text(1000, ""), "authority closed the session: 1000 ");
  EXPECT_EQ(closed_by_service_text(1001, "going"), "authority closed the session: 1001 going");
  EXPECT_EQ(closed_by_service_text(1005, ""), "authority closed the session (no close frame)");
}

#if defined(__unix__)
// An independent WebSocket server (Python's websockets, as Debian packages
// it) checks the bearer, answers the keepalive, sends a configuration and
// closes with its own code: the framing of both sides must agree.
constexpr const char* kPythonPeer = R"(import asyncio, http, sys
import websockets

TOKEN = sys.argv[1]
CONFIG = ('{"type":"source_config","schema":1,"display_id":"d1","timeline_policy":'
          '{"freshness_slack_ms":250,"max_holdover_ms":5000,"heartbeat_interval_ms":2000}}')

async def main():
    done = asyncio.get_running_loop().create_future()

    async def check(path, headers):
        if headers.get("Authorization") != "Bearer " + TOKEN:
            return (http.HTTPStatus.UNAUTHORIZED, [], b"no\n")
        return None

    async def handler(ws, path=None):
        count = 0
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    continue
                print("frame " + message, flush=True)
                if message == '{"type":"ping","schema":1}':
                    await ws.send('{"type":"pong","schema":1}')
                count += 1
                if count == 3:
                    await ws.send(CONFIG)
                    await ws.close(4001, "bye")
        finally:
            if not done.done():
                done.set_result(True)

    async with websockets.serve(handler, "127.0.0.1", 0, process_request=check) as server:
        print("port %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 20)

asyncio.run(main())
)";

TEST(SessionPythonPeer, OpensSendsTheBurstAnswersAndSeesTheClose) {
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python) || std::system((python + " -c 'import websockets' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3 with the websockets module (Debian python3-websockets) is not installed";
  }
  test_support::TempDir dir;
  const std::filesystem::path script = dir.path() / "peer.py";
  std::ofstream(script) << kPythonPeer;
  // The peer ends by itself once its one session is over (or after 20 s).
  struct Peer {
    FILE* pipe = nullptr;
    std::thread reader;
    std::mutex lock;
    std::vector<std::string> lines;
    ~Peer() {
      if (reader.joinable()) reader.join();
      if (pipe != nullptr) ::pclose(pipe);
    }
  } peer;
  peer.pipe = ::popen((python + " " + script.string() + " good 2>&1").c_str(), "r");
  ASSERT_NE(peer.pipe, nullptr);
  char line[4096];
  ASSERT_NE(std::fgets(line, sizeof line, peer.pipe), nullptr);
  const std::string first = line;
  ASSERT_TRUE(first.starts_with("port ")) << first;
  const std::string port = first.substr(5, first.find_first_of("\r\n") - 5);
  peer.reader = std::thread([&peer] {
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, peer.pipe) != nullptr) {
      std::string text = buffer;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard guard(peer.lock);
      peer.lines.push_back(std::move(text));
    }
  });
  {
    SessionRig rig;
    rig.start(StaticCredential{"ws://127.0.0.1:" + port, "d1", "c1", "good"});
    // The peer ends the session after three frames: a quick peer can do so
    // before the rig looks, so the session's states are read, not its last.
    const bool active = rig.pump([&] { return std::ranges::count(rig.states(), std::string("active")) >= 1; });
    if (!active) {
      std::string seen;
      for (const std::string& s : rig.states()) seen += s + " ";
      for (const auto& record : rig.capture.records()) seen += "\n" + record.message;
      std::lock_guard guard(peer.lock);
      for (const std::string& l : peer.lines) seen += "\npeer: " + l;
      FAIL() << "never active: " << seen;
    }
    ASSERT_TRUE(rig.pump([&] { return rig.capture.count("authority session ended; reconnecting") == 1; }, 20s));
    auto ended = rig.capture.with_message("authority session ended; reconnecting");
    EXPECT_EQ(ended[0].field("reason"), "authority closed the session: 4001 bye");
    EXPECT_EQ(rig.capture.count("source_config applied"), 1u);
    EXPECT_EQ(rig.state(), "backing_off");
  }
  peer.reader.join();
  std::vector<std::string> types;
  for (const std::string& l : peer.lines)
    if (l.starts_with("frame ")) types.push_back(fakes::link_frame_type(l.substr(6)));
  // The rig's virtual time moves on while the real peer takes its time to
  // close, so on a loaded machine keepalive frames may follow the burst.
  const std::vector<std::string> burst{"source_session_start", "source_media_catalog", "ping"};
  ASSERT_GE(types.size(), burst.size());
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3), burst);
  for (std::size_t i = burst.size(); i < types.size(); ++i)
    EXPECT_TRUE(types[i] == "source_heartbeat" || types[i] == "ping") << types[i];
}
#endif

}  // namespace
}  // namespace lw::uplink
