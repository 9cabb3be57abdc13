/*
 * Drives run_ws_writer(), the coroutine that takes queued items, stamps them, sends them as text
 * frames and ends with a reason. Most tests use WriterRig, where sends and time are scripted: a
 * test fills the channels, calls start(), advances virtual time and then reads the frames,
 * counters and result. The last group runs the same writer over a real WebSocket to a server on
 * loopback. WriterShared holds the state common to both kinds, such as held reports, counters and
 * the last large write, and can be handed to a second connection after the first has ended.
 */
#include "lw/uplink/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "lw/clock/manual_clock.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/net/websocket.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/test_task.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A connection's sending half whose sends take scripted (virtual) times.
class TimedFrameSender final : public FrameSender {
 public:
  // Keeps only a pointer, so the time source has to outlive the sender.
  explicit TimedFrameSender(core::TimeSource& time) : time_(&time) {}
  // The frame is recorded before the delay and the completion after it, so a send that is
  // abandoned midway shows up in frames but not in completed. A scripted failure is also returned
  // after the delay and does count as completed.
  asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    frames.push_back(text);
    std::chrono::milliseconds delay = 0ms;
    if (!delays.empty()) {
      delay = delays.front();
      delays.pop_front();
    }
    // Without a delay the coroutine does not suspend here, so such a send finishes within a single
    // poll.
    if (delay > 0ms) co_await time_->sleep_until(time_->steady_now() + delay);
    ++completed;
    if (fail_with) co_return std::unexpected(*fail_with);
    co_return std::expected<void, std::string>{};
  }

  std::vector<std::string> frames;  // text frames as sent
  std::size_t completed = 0;         // text sends that ran to their end
  std::deque<std::chrono::milliseconds> delays;  // per send, in order; 0 when none left
  // Stays set once given, so later sends fail with the same text too.
  std::optional<std::string> fail_with;

 private:
  core::TimeSource* time_;
};

// Stores the reason where the test can look at it between polls; an empty optional means the
// writer is still running. The target has to outlive the coroutine. The arguments are taken by
// value, because a coroutine would keep only a reference to a caller's temporary.
asio::awaitable<void> run_writer_into(WriterArgs args, std::optional<std::string>* out) {
  std::string reason = co_await run_ws_writer(std::move(args));
  *out = std::move(reason);
}

ConnectionIdentity test_identity() {
  ConnectionIdentity id;
  id.display_id = "disp";
  id.connector_id = "conn";
  id.connector_session_id = "sess";
  id.connector_generation = 7;
  return id;
}

// Gives each caller its own counters and holdover, starting from zero. The status source and the
// tracker are not set here; the tests that need them fill them in before start().
WriterShared test_shared() {
  WriterShared s;
  s.holdover = make_report_holdover();
  s.large_write = std::make_shared<core::Guarded<std::optional<core::SteadyTime>>>("large write lock");
  s.counters = std::make_shared<LinkCounters>();
  s.status_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.last_heartbeat_lw_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  return s;
}

// The letter r needs no escaping in JSON, so each unit of reason_size adds exactly one byte to the
// frame.
OutboundItem upload_failed(std::string id, std::size_t reason_size = 1) {
  return UplinkReport{UploadFailedReport{std::move(id), std::string(reason_size, 'r')}};
}

// The writer on virtual time and a scripted sender.
struct WriterRig {
  asio::io_context io;
  core::VirtualTime time;
  core::Channel<ClassedItem> items = core::Channel<ClassedItem>::unbounded();
  core::Channel<core::SteadyTime> pings = core::Channel<core::SteadyTime>::unbounded();
  core::Channel<SentUpload> uploads_sent = core::Channel<SentUpload>::unbounded();
  // Takes a reference to the time member, which works because time is declared, and so
  // constructed, before it.
  std::shared_ptr<TimedFrameSender> sender = std::make_shared<TimedFrameSender>(time);
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  WriterShared shared = test_shared();
  core::CancelToken cancel;
  std::optional<std::string> result;
  test_support::TestTask writer;  // owned; goes before the io_context

  // Can be called once per rig, as it moves the receiving end of the item channel into the writer.
  // Items offered earlier wait in the unbounded channel, which lets a test present several at once
  // and observe how the writer orders them.
  void start(WriterSettings settings = {}) {
    WriterArgs args{std::move(items.receiver), sender, test_identity(), clock, shared, pings.sender, cancel,
                    &time, settings, uploads_sent.sender};
    // The coroutine writes into this rig's result member, so the rig must stay in place while the
    // writer lives.
    writer = test_support::TestTask(io, run_writer_into(std::move(args), &result));
    poll();
  }
  // An io_context that ran out of work stops; restart it before each poll.
  void poll() {
    io.restart();
    io.poll();
  }
  // Before start() this only queues the item. Afterwards the poll lets the writer take it at once,
  // and an undelayed send is complete on return.
  void offer(OutboundItem item, MessageClass cls = MessageClass::Critical) {
    items.sender.try_send(ClassedItem{std::move(item), cls});
    poll();
  }
  // The 8 is the length of the searched text "type":" with its quotes, so start lands on the first
  // character of the value. A missing frame makes at() throw, which fails the test.
  std::string type_of(std::size_t i) const {
    const std::string& f = sender->frames.at(i);
    auto start = f.find("\"type\":\"") + 8;
    return f.substr(start, f.find('"', start) - start);
  }
};

// All four items are queued before the writer starts. The failure reports are numbered 1 and 2
// although a keepalive lies between them, and the message counter also leaves keepalives out.
TEST(WsWriter, StampsObservationsFromOneAndKeepalivesDoNotCount) {
  WriterRig rig;
  rig.offer(KeepaliveItem{});
  rig.offer(upload_failed("a"));
  rig.offer(KeepaliveItem{});
  rig.offer(upload_failed("b"));
  rig.start();
  ASSERT_EQ(rig.sender->frames.size(), 4u);
  EXPECT_EQ(rig.sender->frames[0], R"({"type":"ping","schema":1})");
  EXPECT_NE(rig.sender->frames[1].find(R"("source_observation_seq":1,)"), std::string::npos) << rig.sender->frames[1];
  EXPECT_NE(rig.sender->frames[1].find(R"("display_id":"disp")"), std::string::npos);
  EXPECT_EQ(rig.sender->frames[2], R"({"type":"ping","schema":1})");
  EXPECT_NE(rig.sender->frames[3].find(R"("source_observation_seq":2,)"), std::string::npos) << rig.sender->frames[3];
  EXPECT_EQ(rig.shared.counters->messages_sent.load(), 2u);
  // Each keepalive reports when it went out.
  EXPECT_EQ(rig.pings.receiver.try_recv(), rig.time.steady_now());
  EXPECT_EQ(rig.pings.receiver.try_recv(), rig.time.steady_now());
  // Two keepalives give two instants and no more; the other items put nothing on this channel.
  EXPECT_FALSE(rig.pings.receiver.try_recv());
  EXPECT_FALSE(rig.result);
}

TEST(WsWriter, PriorityGoesBeforeQueuedNormalItemsAndOverflowIsCounted) {
  WriterRig rig;
  WriterSettings settings;
  // Small enough that the third queued item already overflows. To make room for c3 the writer
  // gives up n1, the oldest noncritical one; p4 then displaces nothing and goes out first, leaving
  // the order p4, n2, c3.
  settings.queue_capacity = 2;
  rig.offer(upload_failed("n1"), MessageClass::NonCritical);
  rig.offer(upload_failed("n2"), MessageClass::NonCritical);
  rig.offer(upload_failed("c3"), MessageClass::Critical);  // sheds n1
  rig.offer(upload_failed("p4"), MessageClass::Priority);
  rig.start(settings);
  ASSERT_EQ(rig.sender->frames.size(), 3u);
  EXPECT_NE(rig.sender->frames[0].find("\"p4\""), std::string::npos);
  EXPECT_NE(rig.sender->frames[1].find("\"n2\""), std::string::npos);
  EXPECT_NE(rig.sender->frames[2].find("\"c3\""), std::string::npos);
  EXPECT_EQ(rig.shared.counters->queue_dropped.load(), 1u);
}

struct SendLimitCase {
  std::string name;
  std::chrono::milliseconds send_takes;
  // Doubles as the switch for the counter check: a send that times out must not count as a sent
  // message.
  std::optional<std::string> ends_with;  // none: the writer goes on
};
class WsWriterSendLimit : public ::testing::TestWithParam<SendLimitCase> {};

TEST_P(WsWriterSendLimit, ASendMustCompleteWithinThirtySeconds) {
  const SendLimitCase& c = GetParam();
  WriterRig rig;
  rig.sender->delays = {c.send_takes};
  rig.start();
  rig.offer(upload_failed("slow"));
  // One second short of the limit neither case may have ended the writer. The 29 s send is just
  // done, and the 31 s send is still under way.
  rig.time.advance(rig.io, 29s);
  EXPECT_FALSE(rig.result);
  // Brings the total to 30 s, where the longer send still lacks one second and is given up.
  rig.time.advance(rig.io, 1s);
  rig.poll();
  EXPECT_EQ(rig.result, c.ends_with);
  EXPECT_EQ(rig.shared.counters->messages_sent.load(), c.ends_with ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Writer, WsWriterSendLimit,
                         ::testing::Values(SendLimitCase{"CompletesIn29s", 29s, std::nullopt},
                                           SendLimitCase{"NotDoneIn30s", 31s, "ws send timed out"}),
                         [](const auto& info) { return info.param.name; });

struct EndCase {
  std::string name;
  // Runs on a rig whose writer has already started and is waiting for items, so each row supplies
  // just the event that ends it.
  std::function<void(WriterRig&)> act;
  std::string reason;
};
class WsWriterEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(WsWriterEnds, EndsWithItsReason) {
  WriterRig rig;
  rig.start();
  GetParam().act(rig);
  rig.poll();
  EXPECT_EQ(rig.result, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WsWriterEnds,
    ::testing::Values(EndCase{"Cancelled", [](WriterRig& r) { r.cancel.cancel(); }, "shutdown"},
                      EndCase{"ChannelClosed",
                              [](WriterRig& r) {
                                // Moving the sender into a local destroys it when the lambda
                                // returns. That closes the channel, which the writer reports as
                                // its own reason, different from a shutdown.
                                auto gone = std::move(r.items.sender);
                              },
                              "queue closed"},
                      EndCase{"SendFails",
                              [](WriterRig& r) {
                                // Has to be set before the offer, because offer() polls and the
                                // send runs inside that poll.
                                r.sender->fail_with = "broken pipe";
                                r.offer(upload_failed("x"));
                              },
                              "broken pipe"}),
    [](const auto& info) { return info.param.name; });

// Told to stop while a frame is under way, the writer lets it finish for
// the stop grace (a frame cut off halfway leaves a stream no close frame can
// follow), never past the send limit, and ends as a shutdown either way.
struct StopMidSendCase {
  std::string name;
  std::chrono::milliseconds send_takes;
  std::chrono::milliseconds stop_at;     // into the send
  std::chrono::milliseconds ends_after;  // the stop
  bool frame_finished;
};
class WsWriterStopMidSend : public ::testing::TestWithParam<StopMidSendCase> {};

TEST_P(WsWriterStopMidSend, TheFrameUnderWayMayFinishWithinTheGrace) {
  const StopMidSendCase& c = GetParam();
  WriterRig rig;
  rig.sender->delays = {c.send_takes};
  rig.start();
  rig.offer(upload_failed("x"));
  // Moves into the middle of the send; the writer is then waiting for the sender and not for an
  // item when the cancel arrives.
  rig.time.advance(rig.io, c.stop_at);
  rig.cancel.cancel();
  rig.poll();
  // Stopping 1 ms early and then adding it pins the end to the exact millisecond: the writer may
  // end neither sooner nor later.
  rig.time.advance(rig.io, c.ends_after - 1ms);
  EXPECT_FALSE(rig.result) << *rig.result;
  rig.time.advance(rig.io, 1ms);
  rig.poll();
  EXPECT_EQ(rig.result, "shutdown");
  // Every row ends as "shutdown", so only this and the message counter tell a finished frame from
  // one that was cut off.
  EXPECT_EQ(rig.sender->completed, c.frame_finished ? 1u : 0u);
  EXPECT_EQ(rig.shared.counters->messages_sent.load(), c.frame_finished ? 1u : 0u);
}

// The first send has 500 ms left when the stop comes, which fits into the grace of 1 s. The second
// is cut off 1 s after the stop. In the third the stop comes at 29.5 s: the grace would last until
// 30.5 s, but the send limit at 30 s ends it after 500 ms.
INSTANTIATE_TEST_SUITE_P(
    Writer, WsWriterStopMidSend,
    ::testing::Values(StopMidSendCase{"FinishesWithinTheGrace", 1500ms, 1000ms, 500ms, true},
                      StopMidSendCase{"CutOffAtTheGrace", 10s, 1000ms, 1000ms, false},
                      StopMidSendCase{"GraceEndsAtTheSendLimit", 40s, 29'500ms, 500ms, false}),
    [](const auto& info) { return info.param.name; });

struct LargeCase {
  std::string name;
  std::uint64_t threshold;
  std::size_t frame_size;
  bool large;
};
class WsWriterLargeWrite : public ::testing::TestWithParam<LargeCase> {};

TEST_P(WsWriterLargeWrite, RecordsTheInstantOfALargeFrame) {
  WriterRig rig;
  WriterSettings settings;
  settings.large_write_threshold_bytes = GetParam().threshold;
  rig.start(settings);
  // Find the reason length that makes a frame of exactly the wanted size.
  const std::size_t base = rig.sender->frames.size();
  // A separate stamper with its own shared state measures the frame without touching the rig. Its
  // first frame and the writer's first frame carry the same one-digit observation number, so their
  // lengths agree.
  WriterStamper probe(test_identity(), rig.clock, test_shared());
  // The size of a frame with an empty reason; the wanted size minus this is the reason length to
  // ask for.
  const std::size_t overhead = probe.frame_for(upload_failed("m", 0))->size();
  // Moves time off its starting value, so the recorded instant is that of the send and cannot be
  // mistaken for the writer's start.
  rig.time.advance(rig.io, 5s);
  rig.offer(upload_failed("m", GetParam().frame_size - overhead));
  ASSERT_EQ(rig.sender->frames.size(), base + 1);
  EXPECT_EQ(rig.sender->frames.back().size(), GetParam().frame_size);
  // The value is copied out under the lock, and the checks then run on the copy.
  auto at = rig.shared.large_write->with([](const std::optional<core::SteadyTime>& t) { return t; });
  if (GetParam().large) {
    EXPECT_EQ(at, rig.time.steady_now());
  } else {
    EXPECT_FALSE(at);
  }
}

// The threshold is inclusive: 65535 bytes are not large and 65536 are. Cut down to 32 bits, the
// last two thresholds would both become 0, and a frame of 65536 bytes would wrongly count as
// large.
INSTANTIATE_TEST_SUITE_P(Writer, WsWriterLargeWrite,
                         ::testing::Values(LargeCase{"Bytes65535", 65536, 65535, false},
                                           LargeCase{"Bytes65536", 65536, 65536, true},
                                           // Beyond 32 bits the threshold keeps its value (on armhf too).
                                           LargeCase{"ThresholdTwoToThe32", std::uint64_t(1) << 32, 65536, false},
                                           LargeCase{"ThresholdTwoToThe63", std::uint64_t(1) << 63, 65536, false}),
                         [](const auto& info) { return info.param.name; });

TEST(WsWriter, ConnectorStatusIsDroppedUntilTheRecordIsReady) {
  // The capability record is missing at first, so the first status item produces no frame. It does
  // not end the writer either, which takes the second item as usual.
  WriterRig rig;
  ConnectorStatusState state;
  state.player_is_fpp = true;
  auto [pool_tx, pool_rx] = core::Watch<std::optional<PoolAffirmation>>::make(std::nullopt);
  rig.shared.status = ConnectorStatusSource{ConnectorStatusSource::make_status(state),
                                            std::make_shared<PoolAffirmationWatch>(std::move(pool_rx))};
  rig.start();
  rig.offer(ConnectorStatusItem{});
  EXPECT_TRUE(rig.sender->frames.empty());
  // Changes the state under its lock while the writer is running; the writer sees it with the next
  // item, without a restart.
  rig.shared.status->status->with([](ConnectorStatusState& s) { s.capability = CapabilityRecord{"9.0"}; });
  rig.offer(ConnectorStatusItem{});
  ASSERT_EQ(rig.sender->frames.size(), 1u);
  EXPECT_EQ(rig.type_of(0), "connector_status");
  // The dropped one took no observation number.
  EXPECT_NE(rig.sender->frames[0].find(R"("source_observation_seq":1,)"), std::string::npos);
  // The dropped item used up no status number either.
  EXPECT_NE(rig.sender->frames[0].find(R"("status_seq":1)"), std::string::npos);
}

TEST(WsWriter, ShellEventMovesToTakenAndHeartbeatStoresTheClock) {
  WriterRig rig;
  // A value well above 32 bits, which the heartbeat must store unchanged in last_heartbeat_lw_ms.
  rig.clock->set_now_ms(1'700'000'000'123);
  SourceDirectiveStatus d;
  d.directive_id = "dir-1";
  // Recording returns the number under which the report is held. The item offered below carries
  // it, so the writer can mark that same entry as taken once it handles the event.
  const std::uint64_t seq = rig.shared.holdover->with([&](ReportHoldover& h) { return h.record(d); });
  rig.start();
  rig.offer(ShellEventItem{d, seq});
  rig.offer(UplinkReport{HeartbeatReport{}});
  ASSERT_EQ(rig.sender->frames.size(), 2u);
  EXPECT_EQ(rig.type_of(0), "source_directive_status");
  EXPECT_NE(rig.sender->frames[0].find(R"("connector_session_id":"sess")"), std::string::npos);
  EXPECT_EQ(rig.type_of(1), "source_heartbeat");
  // The event has moved from unsent to taken and is not deleted, so it remains available for a
  // replay on a later connection.
  rig.shared.holdover->with([](ReportHoldover& h) {
    EXPECT_TRUE(h.unsent().empty());
    EXPECT_EQ(h.taken().size(), 1u);
  });
  EXPECT_EQ(rig.shared.last_heartbeat_lw_ms->load(), 1'700'000'000'123u);
}

// An upload result's frame that went out is told with its instant, and the
// result stays held: that the frame went out does not show that the
// service's application read it.
TEST(WsWriter, AnUploadResultThatWentOutIsToldAndStaysHeld) {
  WriterRig rig;
  const UploadResult result = UploadCompleteReport{"m-1", "h-1", 7};
  // Two results are held but only the second is offered below. Both must still be there at the
  // end, so sending removes neither the one that went out nor the other.
  const std::uint64_t seq = rig.shared.holdover->with([&](ReportHoldover& h) {
    h.hold_upload(UploadFailedReport{"m-0", "r"});
    return h.hold_upload(result);
  });
  rig.start();
  // Gives the send an instant of its own, so that the one told with the upload can be checked
  // exactly.
  rig.time.advance(rig.io, 5s);
  const core::SteadyTime sent_at = rig.time.steady_now();
  rig.offer(UploadResultItem{result, seq});
  rig.offer(KeepaliveItem{});
  ASSERT_EQ(rig.sender->frames.size(), 2u);
  EXPECT_EQ(rig.type_of(0), "source_upload_complete");
  EXPECT_EQ(rig.sender->frames[1], R"({"type":"ping","schema":1})");
  EXPECT_EQ(rig.shared.counters->messages_sent.load(), 1u);
  EXPECT_EQ(rig.uploads_sent.receiver.try_recv(), (SentUpload{1, sent_at}));
  EXPECT_FALSE(rig.uploads_sent.receiver.try_recv());  // the keepalive is no upload
  EXPECT_EQ(rig.shared.holdover->with([](const ReportHoldover& h) { return h.uploads().size(); }), 2u);
}

TEST(WsWriter, AnUploadResultThatCouldNotBeSentIsNotToldAndStaysHeld) {
  WriterRig rig;
  const UploadResult result = UploadCompleteReport{"m-1", "h-1", 7};
  const std::uint64_t seq = rig.shared.holdover->with([&](ReportHoldover& h) { return h.hold_upload(result); });
  // Set before the start, so the first send already fails. The writer ends with that error, and
  // nothing may be told on the uploads channel, as the frame did not go out.
  rig.sender->fail_with = "broken pipe";
  rig.start();
  rig.offer(UploadResultItem{result, seq});
  ASSERT_EQ(rig.result, "broken pipe");
  EXPECT_FALSE(rig.uploads_sent.receiver.try_recv());
  EXPECT_EQ(rig.shared.holdover->with([](const ReportHoldover& h) { return h.uploads().size(); }), 1u);
}

struct AnchorCase {
  std::string name;
  clock::ClockQuality quality;
  // Whether the tracker must afterwards have a reassertion pending.
  bool marked;
};
class WsWriterAnchorCheck : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(WsWriterAnchorCheck, AnchorOnAClockTheGateWouldShutIsMarkedAndSentAllTheSame) {
  WriterRig rig;
  rig.clock->set_quality(GetParam().quality);
  // The writer and the test share this tracker: the test reads the mark from it that the writer
  // leaves there.
  rig.shared.tracker = std::make_shared<core::Guarded<timeline::TimelineTracker>>("tracker lock", "run");
  // The tracker's own start report, as the report channel would carry it.
  const timeline::TimelineStart start = rig.shared.tracker->with([](timeline::TimelineTracker& t) {
    // The first ready sample makes the tracker start a timeline, so the report offered below
    // belongs to the instance the tracker currently holds.
    timeline::TimelineReports reports = t.on_sample(
        timeline::TimelineSample{MediaDescriptor{"media-a", std::nullopt, std::nullopt}, 0.0, 1000}, false, 1);
    return std::get<timeline::TimelineStart>(reports.at(0));
  });
  rig.start();
  rig.offer(UplinkReport{start}, MessageClass::NonCritical);
  ASSERT_EQ(rig.sender->frames.size(), 1u);
  EXPECT_EQ(rig.type_of(0), "source_timeline_start");
  // The mark is the only difference between the rows; the start frame was sent in each of them.
  EXPECT_EQ(rig.shared.tracker->with([](const timeline::TimelineTracker& t) { return t.reassert_pending(); }),
            GetParam().marked);
}

// A locked clock alone is not enough. Every ordered comparison with NaN is false, so a check
// written only as "uncertainty above the limit" would let the last row pass as good.
INSTANTIATE_TEST_SUITE_P(
    Writer, WsWriterAnchorCheck,
    ::testing::Values(AnchorCase{"Acquiring", clock::default_quality(), true},
                      AnchorCase{"Locked", clock::ClockQuality{5.0, 1.0, 1000, clock::LockState::Locked}, false},
                      AnchorCase{"LockedNaNUncertainty",
                                 clock::ClockQuality{std::nan(""), 1.0, 1000, clock::LockState::Locked}, true}),
    [](const auto& info) { return info.param.name; });

// ---- Against a real WebSocket server on loopback. Each wait for the peer
// ends when what it waits for has happened, or after 10 s: a loaded machine
// may take far longer than an idle one to move a frame.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> body) {
  // The spawned coroutine needs this thread to run io, so blocking on the future would never end.
  // Hence the short turns of io with a look at the future between them; get() then returns the
  // value or rethrows what the coroutine threw.
  auto f = asio::co_spawn(io, std::move(body), asio::use_future);
  while (f.wait_for(0s) != std::future_status::ready) io.run_for(5ms);
  return f.get();
}

// Reduces the error to an empty optional, which the tests check before they go on. The url is
// taken by value so that it lives in the coroutine's frame until the connection is open.
asio::awaitable<std::optional<net::WebSocket>> open_optional(std::string url) {
  net::WebSocketOptions options;
  asio::awaitable<std::expected<net::WebSocket, net::WebSocketError>> opening =
      net::open_websocket(url, core::real_time(), std::move(options));
  std::expected<net::WebSocket, net::WebSocketError> opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

// One connection's writer over a real WebSocket; the test's thread runs io.
struct LoopbackConnection {
  std::optional<net::WebSocket> ws;
  core::Channel<ClassedItem> items = core::Channel<ClassedItem>::unbounded();
  core::Channel<core::SteadyTime> pings = core::Channel<core::SteadyTime>::unbounded();
  core::Channel<SentUpload> uploads_sent = core::Channel<SentUpload>::unbounded();
  core::CancelToken cancel;
  std::optional<std::string> result;
  test_support::TestTask writer;  // owned; goes before the io_context

  // The connection has to be open, since the socket is taken out of its optional unchecked. As
  // with the rig, the item receiver is moved away, so each connection starts its writer once.
  void start(asio::io_context& io, const WriterShared& shared, WriterSettings settings = {}) {
    WriterArgs args{std::move(items.receiver),
                    std::make_shared<SocketFrameSender<net::WebSocket>>(*ws),
                    test_identity(),
                    std::make_shared<clock::ManualClock>(),
                    shared,
                    pings.sender,
                    cancel,
                    &core::real_time(),
                    settings};
    writer = test_support::TestTask(io, run_writer_into(std::move(args), &result));
  }
  // Returning only once the reason is there means the writer has ended, so the test can check the
  // result or open the next connection.
  void stop(asio::io_context& io) {
    cancel.cancel();
    lw::test_support::run_io_until(io, [&] { return result.has_value(); });
  }
};

TEST(WsWriterOverWebSocket, FramesArriveOneEachInQueueOrder) {
  fakes::Server server;
  server.ws_script("/link", {.steps = {}, .on_message = {}});
  asio::io_context io;
  LoopbackConnection link;
  link.ws = run_on(io, open_optional(server.ws_url("/link")));
  ASSERT_TRUE(link.ws);
  WriterShared shared = test_shared();
  const std::size_t big = 70000;
  // Queued before the writer starts, so it can choose among all four. The priority item p1
  // overtakes the rest, and the others keep their order.
  link.items.sender.try_send({upload_failed("n1"), MessageClass::NonCritical});
  link.items.sender.try_send({KeepaliveItem{}, MessageClass::Critical});
  link.items.sender.try_send({upload_failed("big", big), MessageClass::Critical});
  link.items.sender.try_send({upload_failed("p1"), MessageClass::Priority});
  link.start(io, shared);
  // The writer counts a frame once its write has completed, which may be
  // after the server has read it: the wait covers both.
  lw::test_support::run_io_until(io, [&] {
    return server.ws_events().size() >= 4 && shared.counters->messages_sent.load() >= 3 &&
           shared.large_write->with([](const std::optional<core::SteadyTime>& t) { return t.has_value(); });
  });
  auto events = server.ws_events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.kind, fakes::WsEvent::Kind::text);
  EXPECT_NE(events[0].data.find("\"p1\""), std::string::npos);
  EXPECT_NE(events[1].data.find("\"n1\""), std::string::npos);
  EXPECT_EQ(events[2].data, R"({"type":"ping","schema":1})");
  // Larger than the reason alone, because the envelope and keys come on top of the 70000 bytes.
  EXPECT_GT(events[3].data.size(), big);
  // p1 and n1 took numbers 1 and 2, and the keepalive between n1 and this frame took none.
  EXPECT_NE(events[3].data.find("\"source_observation_seq\":3,"), std::string::npos);
  EXPECT_EQ(shared.counters->messages_sent.load(), 3u);
  EXPECT_TRUE(link.pings.receiver.try_recv());
  EXPECT_TRUE(shared.large_write->with([](const std::optional<core::SteadyTime>& t) { return t.has_value(); }));

  link.stop(io);
  EXPECT_EQ(link.result, "shutdown");
}

// Lists the directive ids one connection received, in order of arrival. The server keeps the
// events of all connections in one list, so those of other connections are skipped, as are frames
// without an id. The 16 added below is the length of the searched key with its quotes and colon.
std::vector<std::string> directive_ids_received(const fakes::Server& server, std::size_t connection) {
  std::vector<std::string> ids;
  for (const auto& e : server.ws_events()) {
    if (e.connection != connection) continue;
    auto at = e.data.find("\"directive_id\":\"");
    if (at == std::string::npos) continue;
    at += 16;
    ids.push_back(e.data.substr(at, e.data.find('"', at) - at));
  }
  return ids;
}

TEST(WsWriterOverWebSocket, HeldReportsAreReplayedInOrderOnTheNextConnection) {
  fakes::Server server;
  server.ws_script("/link", {.steps = {}, .on_message = {}});
  server.ws_script("/link", {.steps = {}, .on_message = {}});
  asio::io_context io;
  // Lives outside both connections; the second writer can only replay what the first one sent
  // because they share this holdover.
  WriterShared shared = test_shared();
  auto shell = [](std::string id) {
    SourceDirectiveStatus d;
    d.directive_id = std::move(id);
    return ConnectorReport{ShellEvent{d}};
  };

  LoopbackConnection first;
  first.ws = run_on(io, open_optional(server.ws_url("/link")));
  ASSERT_TRUE(first.ws);
  first.start(io, shared);
  // Puts the report into the holdover as well as on the channel, so d0 and d1 are sent now and
  // also kept.
  offer_report(shell("d0"), first.items.sender, shared.holdover);
  offer_report(shell("d1"), first.items.sender, shared.holdover);
  lw::test_support::run_io_until(io, [&] { return server.ws_events().size() >= 2; });
  ASSERT_EQ(server.ws_events().size(), 2u);
  const std::size_t first_connection = server.ws_events().front().connection;
  // The first writer has to be gone before d2 is offered, so that d2 can reach the server only
  // through the replay.
  first.stop(io);
  EXPECT_EQ(first.result, "shutdown");
  // The link is down: a new report is only held.
  offer_report(shell("d2"), first.items.sender, shared.holdover);

  LoopbackConnection second;
  second.ws = run_on(io, open_optional(server.ws_url("/link")));
  ASSERT_TRUE(second.ws);
  second.start(io, shared);
  // Three reports come back: d0 and d1, which the first writer had taken, and d2, which was never
  // sent. With the two frames from before, the server ends up with five events.
  EXPECT_EQ(replay_report_holdover(second.items.sender, shared.holdover), 3u);
  lw::test_support::run_io_until(io, [&] { return server.ws_events().size() >= 5; });
  ASSERT_EQ(server.ws_events().size(), 5u);
  const std::size_t second_connection = server.ws_events().back().connection;
  // Without two distinct connection numbers, the two lists compared below would be one and the
  // same.
  ASSERT_NE(first_connection, second_connection);
  EXPECT_EQ(directive_ids_received(server, first_connection), (std::vector<std::string>{"d0", "d1"}));
  EXPECT_EQ(directive_ids_received(server, second_connection), (std::vector<std::string>{"d0", "d1", "d2"}));
  // Every held report was taken by the second writer, and is kept for the next connection.
  shared.holdover->with([](ReportHoldover& h) {
    EXPECT_TRUE(h.unsent().empty());
    EXPECT_EQ(h.taken().size(), 3u);
  });
  second.stop(io);
}

TEST(WsWriterOverWebSocket, APeerThatStopsReadingEndsTheWriterAtTheSendLimit) {
  fakes::Server server;
  server.ws_script("/link", {.steps = {fakes::ws::Stall{}}, .on_message = {}});
  asio::io_context io;
  LoopbackConnection link;
  link.ws = run_on(io, open_optional(server.ws_url("/link")));
  ASSERT_TRUE(link.ws);
  WriterSettings settings;
  settings.send_limit = 300ms;  // short, so the test does not wait 30 s of real time
  // More than the sending socket buffer (4 MiB at most here) and the window
  // of a peer that never reads can hold together: the write cannot finish.
  link.items.sender.try_send({upload_failed("huge", std::size_t{8} << 20), MessageClass::Critical});
  WriterShared shared = test_shared();
  link.start(io, shared, settings);
  // The result can only come from the send limit here, as nothing cancels the writer or closes its
  // channel.
  lw::test_support::run_io_until(io, [&] { return link.result.has_value(); });
  EXPECT_EQ(link.result, "ws send timed out");
  // Part of the frame may have left the socket, but only a completed send counts as a message.
  EXPECT_EQ(shared.counters->messages_sent.load(), 0u);
}

}  // namespace
}  // namespace lw::uplink
