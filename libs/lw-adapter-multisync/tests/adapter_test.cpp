/*
 * Runs the MultiSync adapter's task end to end: real UDP datagrams go in over loopback, and
 * adapter events and captured log lines come out. The fixture owns what the task shares with a
 * test: the io_context, the stop token, the virtual clock and the event channel. Datagrams arrive
 * through the kernel in real time, while the adapter's timers follow the virtual clock. A test
 * therefore sends, runs the io_context until an effect shows, and then advances the clock; moving
 * it sooner could stamp a packet with a later instant. Kept in that order, expected instants can
 * be compared exactly, with no tolerance.
 */
#include "lw/multisync/adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cmath>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture_packets.hpp"
#include "run_io.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/repeat.hpp"
#include "lw/multisync/packet.hpp"
#include "lw/test_support/emulator.hpp"

namespace lw::multisync {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using adapter::AdapterEvent;
using test::kListening;

constexpr std::string_view kBindFailed = "multisync: cannot bind the MultiSync port; retrying in 5s";
constexpr std::string_view kUnfollowed =
    "multisync: ignoring packets from a master that is not this host (set [v2] multisync_master to follow it)";

// A media datagram for `file` at `seconds` (SYNC unless told).
std::vector<std::uint8_t> media_sync(std::string file, float seconds, SyncAction action = SyncAction::Sync) {
  return encode_sync_packet(SyncPacket{std::move(file), 0, seconds, SyncFileType::Media, action});
}

// The tests call start or start_listening once each, since the channel's sender is moved into the
// task. Settings are changed on the value from config() before that call.
class MultiSyncRunTest : public ::testing::Test {
 protected:
  // Room for 256 events lets a test leave them undrained for a while without the adapter blocking
  // on a full channel.
  MultiSyncRunTest() : port_(test::free_udp_port()), channel_(core::Channel<AdapterEvent>::bounded(256)) {}
  // Cancelling alone does not end a task that is blocked sending into a full channel, so the
  // receiver is closed too. The task is then run to its end while the members it uses still exist.
  ~MultiSyncRunTest() override {
    stop_.cancel();
    channel_.receiver.close();
    if (task_) run_until([&] { return task_->is_finished(); });
  }

  MultiSyncConfig config() {
    MultiSyncConfig c;
    c.label = adapter::AdapterLabel{"xschedule", config::PlayerKind::Xschedule};
    c.port = port_;
    // Knows a single sequence, so the recorded show's test.fseq is reported under its media file's
    // name, test.mp3. Any other sequence has no media file here.
    c.resolver = [](std::string_view seq) -> std::optional<std::string> {
      if (seq == "test.fseq") return std::string("/show/Audio/test.mp3");
      return std::nullopt;
    };
    return c;
  }

  // Moves the sender out of channel_, so a test that wants another capacity must replace channel_
  // before this call.
  void start(MultiSyncConfig c) {
    task_.emplace(spawn_multisync_run(io_.get_executor(), std::move(c), std::move(channel_.sender), stop_, time_));
  }
  // Waits for the listening line before the test goes on: a datagram sent before the socket is
  // bound would be lost.
  void start_listening(MultiSyncConfig c) {
    start(std::move(c));
    ASSERT_TRUE(run_until([&] { return capture_.count(kListening) == 1; }));
  }

  // Runs the runtime until `done` holds (datagrams come from the kernel, so
  // this waits in real time, boundedly).
  template <class F>
  bool run_until(F done, std::chrono::milliseconds limit = 5000ms) {
    // The limit is measured on the real clock, as the virtual one stands still here. The condition
    // is tested before the limit, so one that already holds succeeds without running a handler.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that ran out of work stays stopped, and would run nothing more without a
      // restart. The 2 ms bound on each run makes sure the condition is looked at again even when
      // no handler is ready.
      io_.restart();
      io_.run_one_for(2ms);
    }
    return true;
  }
  // Runs handlers for up to `d` of real time without moving the virtual clock. Used where there is
  // no effect to wait for, such as when a test shows that nothing happens.
  void pump(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }

  // Takes what is waiting and never blocks. The outer optional is empty when nothing is ready; an
  // item that is ready but holds no event ends the loop too, before it could be dereferenced.
  std::vector<AdapterEvent> drain() {
    std::vector<AdapterEvent> out;
    while (auto item = channel_.receiver.poll_recv(nullptr)) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }

  // Binds a new socket for each datagram, so `from` can be another 127.x.x.x address to play a
  // second sender. Port 0 lets the system pick the source port, which is why tests compare the
  // sender's address and not its port.
  void send(const std::vector<std::uint8_t>& bytes, const char* from = "127.0.0.1") {
    ip::udp::socket s(sender_io_, ip::udp::endpoint(ip::make_address_v4(from), 0));
    s.send_to(boost::asio::buffer(bytes), ip::udp::endpoint(ip::address_v4::loopback(), port_));
  }

  // Declared first and so destroyed last: lines logged while the other members are torn down still
  // find the capture in place.
  log::ScopedCapture capture_;
  boost::asio::io_context io_;
  boost::asio::io_context sender_io_;
  core::VirtualTime time_;
  core::CancelToken stop_;
  std::uint16_t port_;
  core::Channel<AdapterEvent> channel_;
  // Declared last so that it is destroyed before the channel, token, clock and io_context that the
  // task uses.
  std::optional<core::Task<void>> task_;
};

TEST_F(MultiSyncRunTest, ReplayedFppShowBecomesEvents) {
  start_listening(config());
  EXPECT_EQ(capture_.with_message(kListening)[0].field("sources"), "ThisHost");
  EXPECT_EQ(capture_.with_message(kListening)[0].field("player"), "xschedule");

  const core::SteadyTime t0 = time_.steady_now();
  // Turns a recording's offset in seconds into a virtual instant. Rounding matters: a product such
  // as 20.064 * 1e6 may fall just under the whole number, and truncating it would miss the
  // expected instant by a microsecond.
  auto when = [&](double at_s) { return t0 + std::chrono::microseconds(std::llround(at_s * 1e6)); };
  std::vector<AdapterEvent> events;
  std::vector<AdapterEvent> expected_samples;
  std::vector<core::SteadyTime> starts;
  for (const auto& p : testing::fpp_recorded_packets()) {
    // Brings the clock to the packet's recorded instant before sending, since the adapter stamps
    // the sample with the virtual time at which it reads the datagram.
    time_.advance(io_, when(p.at_s) - time_.steady_now());
    send(p.bytes);
    const auto decoded = decode_sync_packet(p.bytes);
    const auto* packet = std::get_if<SyncPacket>(&decoded);
    // START and SYNC carry a position and are each expected to give one sample; other packets are
    // expected to give none.
    const bool moves = packet && (packet->action == SyncAction::Start || packet->action == SyncAction::Sync);
    if (moves) {
      // The float is widened before it is multiplied, so the expected position equals the
      // adapter's to the last bit.
      expected_samples.push_back(adapter::Sample{"test.mp3", when(p.at_s), double(packet->seconds) * 1000.0});
      if (packet->action == SyncAction::Start) starts.push_back(when(p.at_s));
      // Holds the clock until this packet's own sample is out. Otherwise the next round could
      // advance time while the datagram is still unread.
      ASSERT_TRUE(run_until([&] {
        for (auto& e : drain()) events.push_back(std::move(e));
        return !events.empty() && std::holds_alternative<adapter::Sample>(events.back()) &&
               std::get<adapter::Sample>(events.back()).observed_at == when(p.at_s);
      })) << "no sample for the packet at "
          << p.at_s;
    } else {
      // There is no sample to wait for here, so the packet gets a fixed 30 ms of real time to be
      // read.
      pump(30ms);
      for (auto& e : drain()) events.push_back(std::move(e));
    }
  }
  // The last STOP is confirmed after 100 ms of quiet.
  const core::SteadyTime last_stop = when(20.064);
  time_.advance(io_, 300ms);
  ASSERT_TRUE(run_until([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return std::holds_alternative<adapter::Stopped>(events.back());
  }));

  ASSERT_EQ(starts.size(), 2u);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), AdapterEvent(adapter::Cued{"test.mp3", starts[0]}));
  std::vector<AdapterEvent> samples, stops;
  for (const auto& e : events) {
    if (std::holds_alternative<adapter::Sample>(e)) samples.push_back(e);
    if (std::holds_alternative<adapter::Stopped>(e)) stops.push_back(e);
  }
  EXPECT_EQ(samples, expected_samples);
  // The second START 10 ms after a STOP jumps back to the top: a seek, whose
  // stop comes with it; the final STOP after its quiet.
  EXPECT_EQ(stops, (std::vector<AdapterEvent>{adapter::Stopped{starts[1]}, adapter::Stopped{last_stop + 100ms}}));
  // One cue and nothing beyond the samples and stops: the seek back to the top must not cue the
  // same file again.
  EXPECT_EQ(events.size(), 1 + samples.size() + stops.size());

  std::vector<std::string> transitions;
  for (const auto& r : capture_.with_message("multisync")) transitions.push_back(*r.field("transition"));
  ASSERT_EQ(transitions.size(), 3u);
  EXPECT_EQ(transitions[0], "Play { file: \"test.mp3\", position_ms: 0.0 }");
  EXPECT_TRUE(transitions[1].starts_with("Seek { file: \"test.mp3\", from_ms: 9")) << transitions[1];
  EXPECT_EQ(transitions[2], "Stop { file: \"test.mp3\", cause: StopPacket }");
}

TEST_F(MultiSyncRunTest, FppPauseResumeAndStopNowReachTheDriverInTime) {
  MultiSyncConfig c = config();
  c.ignored_packet_keys = 256;  // a marker of its own per packet
  start_listening(std::move(c));
  // A datagram the adapter logs when it reads it: sent after each packet,
  // its line shows that the packet before it was handled at the instant the
  // virtual clock stands at. Each has an action of its own (an unknown one),
  // since a sender's repeated fault is logged once.
  std::vector<std::uint8_t> marker{'F', 'P', 'P', 'D', 1, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 0};
  const core::SteadyTime t0 = time_.steady_now();
  auto when = [&](double at_s) { return t0 + std::chrono::microseconds(std::llround(at_s * 1e6)); };
  std::size_t markers = 0;
  for (const auto& p : testing::fpp_pause_resume_stop_packets()) {
    time_.advance(io_, when(p.at_s) - time_.steady_now());
    send(p.bytes);
    // Gives 9 for the first packet, 10 for the second, and up to 208 for the 200th; the 201st
    // would be 9 again and its line would be held back as a repeat.
    marker[7] = static_cast<std::uint8_t>(9 + markers % 200);
    send(marker);
    ++markers;
    ASSERT_TRUE(run_until([&] { return capture_.count("multisync: ignoring packet") == markers; }))
        << "the packet at " << p.at_s << " s was not handled";
  }
  // Lets the quiet after the last STOP run out. Events are drained only here, so the channel must
  // have room for the whole recording; a full one would block the adapter and no further marker
  // would be logged.
  time_.advance(io_, 5s);
  const std::vector<AdapterEvent> events = drain();

  const std::string show = "Main Show.wav";
  std::vector<AdapterEvent> stops, cues;
  for (const auto& e : events) {
    if (std::holds_alternative<adapter::Stopped>(e)) stops.push_back(e);
    if (std::holds_alternative<adapter::Cued>(e)) cues.push_back(e);
  }
  // 100 ms after each media STOP (4.217 s, 13.496 s), before the sequence's
  // own STOP (4.322 s, 13.609 s).
  ASSERT_EQ(stops, (std::vector<AdapterEvent>{adapter::Stopped{when(4.317)}, adapter::Stopped{when(13.596)}}));
  // The resume's START at 0 (9.415 s) waits for FPP's SYNC 6 ms later: the
  // play goes on where FPP resumed, with nothing at the top before it.
  EXPECT_EQ(cues, (std::vector<AdapterEvent>{adapter::Cued{show, when(0.135)}}));
  const auto paused = std::find(events.begin(), events.end(), stops.at(0));
  // Guards the dereference below: there must be an event after the first stop.
  ASSERT_LT(paused + 1, events.end());
  EXPECT_EQ(*(paused + 1), AdapterEvent(adapter::Sample{show, when(9.421), double(4.037F) * 1000.0}));
  for (const auto& e : events) {
    if (const auto* sample = std::get_if<adapter::Sample>(&e); sample && sample->observed_at > when(4.317)) {
      EXPECT_GT(sample->position_ms, 4000.0) << "no sample at the top after the pause";
    }
  }

  std::vector<std::string> transitions;
  for (const auto& r : capture_.with_message("multisync")) transitions.push_back(*r.field("transition"));
  // The resume line is built with debug_text because 4.037F times 1000 is not a round decimal, and
  // its printed digits would be awkward to spell out.
  EXPECT_EQ(transitions, (std::vector<std::string>{
                             "Play { file: \"Main Show.wav\", position_ms: 0.0 }",
                             "Stop { file: \"Main Show.wav\", cause: StopPacket }",
                             debug_text(transition::Resume{show, double(4.037F) * 1000.0}),
                             "Stop { file: \"Main Show.wav\", cause: StopPacket }",
                         }));
}

// A START at the top of a file that stopped further on, and no SYNC after
// it: the run task's timer reports the restart when the window ends, as of
// the START's own receive instant and position.
TEST_F(MultiSyncRunTest, StartAtTheTopWithoutASyncIsReportedWhenTheWindowEnds) {
  MultiSyncConfig c = config();
  // The steps of 49 ms and 1 ms below rest on this default, so a changed one fails here and not as
  // a puzzling event count.
  ASSERT_EQ(c.machine.resume_window, 50ms);
  start_listening(std::move(c));
  std::vector<AdapterEvent> events;
  // `count` is the total gathered since the test began, not the number of new events.
  auto collect_until = [&](std::size_t count) {
    return run_until([&] {
      for (auto& e : drain()) events.push_back(std::move(e));
      return events.size() >= count;
    });
  };
  send(media_sync("a.mp3", 30.0F));
  ASSERT_TRUE(collect_until(2));  // Cued, Sample
  send(media_sync("a.mp3", 0.0F, SyncAction::Stop));
  // The STOP is read (its quiet's timer is armed) before time moves on.
  const core::SteadyTime stop_read = time_.steady_now();
  ASSERT_TRUE(run_until([&] { return time_.next_deadline() == stop_read + 100ms; }));
  time_.advance(io_, 100ms);
  ASSERT_TRUE(collect_until(3));  // Stopped
  ASSERT_TRUE(std::holds_alternative<adapter::Stopped>(events.back()));

  // Sets the START apart from the stop, so that its instant cannot be mistaken for an earlier one
  // in the checks below.
  time_.advance(io_, 1s);
  const core::SteadyTime started = time_.steady_now();
  send(media_sync("a.mp3", 0.0F, SyncAction::Start));
  // The START is read (the window's timer is armed) before time moves on.
  ASSERT_TRUE(run_until([&] { return time_.next_deadline() == started + 50ms; }));
  time_.advance(io_, 49ms);
  // Runs all that is ready; the window's timer is virtual, so no real wait
  // would show more.
  io_.restart();
  // Runs the handlers that are ready and returns without waiting.
  io_.poll();
  for (auto& e : drain()) events.push_back(std::move(e));
  EXPECT_EQ(events.size(), 3u) << "nothing before the window ends";
  time_.advance(io_, 1ms);
  ASSERT_TRUE(collect_until(5));
  // A restart at the top is a new play and is cued again, unlike the resume in the test above.
  // Both events carry the START's instant, not the one 50 ms later when they were sent.
  EXPECT_EQ(events.at(3), AdapterEvent(adapter::Cued{"a.mp3", started}));
  EXPECT_EQ(events.at(4), AdapterEvent(adapter::Sample{"a.mp3", started, 0.0}));
  EXPECT_EQ(capture_.with_message("multisync").back().field("transition"),
            "Play { file: \"a.mp3\", position_ms: 0.0 }");
}

TEST_F(MultiSyncRunTest, UnfollowedSendersReportedOnceWithinABoundedMemory) {
  MultiSyncConfig c = config();
  c.policy = MasterPolicy::only({ip::make_address("127.0.0.2")});
  // With room for two senders the six datagrams give four lines: .3 is logged, its repeat is not,
  // .4 is logged, .5 is logged and pushes out .3, .4 is known and becomes the more recent, and .3
  // is logged again as a newcomer.
  c.warned_masters_limit = 2;
  start_listening(std::move(c));
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.4", "127.0.0.3"})
    send(media_sync("a.mp3", 1.0F), from);
  // Accepts more than four so that an extra line shows up in the exact comparison below and not as
  // a timeout here.
  ASSERT_TRUE(run_until([&] { return capture_.count(kUnfollowed) >= 4; }));
  send(media_sync("a.mp3", 1.0F), "127.0.0.2");
  std::vector<AdapterEvent> events;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() >= 2;
  }));
  std::vector<std::string> froms;
  for (const auto& r : capture_.with_message(kUnfollowed)) {
    froms.push_back(*r.field("from"));
    EXPECT_EQ(r.level, log::Level::info);
  }
  // .3 was the least recently seen when .5 came, so it was forgotten.
  EXPECT_EQ(froms, (std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.3"}));
  EXPECT_EQ(events.front(), AdapterEvent(adapter::Cued{"a.mp3", time_.steady_now()}));
}

// A burst through an adapter channel with room for all of it, and through
// one with room for a single event, where the events that find it full wait
// and follow in their order.
struct BurstCase {
  // Becomes the test's name suffix, so it may hold only letters, digits and underscores.
  const char* name;
  std::size_t channel_capacity;
};

class MultiSyncBurstTest : public MultiSyncRunTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(MultiSyncBurstTest, BurstOfDatagramsLosesNone) {
  // Must come before start_listening, which moves the sender of whichever channel is in place.
  channel_ = core::Channel<AdapterEvent>::bounded(GetParam().channel_capacity);
  start_listening(config());
  constexpr int kBurst = 100;
  // The whole burst is sent before the io_context runs again, so it waits in the socket's receive
  // buffer. Steps of a quarter second are exact in a float, which lets the positions be compared
  // with ==: the last is 25.75 s, or 25750 ms.
  for (int i = 0; i < kBurst; ++i) send(media_sync("a.mp3", 1.0F + float(i) * 0.25F));
  std::vector<AdapterEvent> events;
  ASSERT_TRUE(run_until([&] {
    // With a single slot, each drain makes room for the next waiting event, so the burst comes out
    // over many rounds.
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() >= kBurst + 1;
  }));
  ASSERT_EQ(events.size(), std::size_t(kBurst + 1));  // Cued, then one Sample each, in order
  for (int i = 0; i < kBurst; ++i)
    EXPECT_EQ(std::get<adapter::Sample>(events[std::size_t(i + 1)]).position_ms, 1000.0 + i * 250.0);
}

INSTANTIATE_TEST_SUITE_P(MultiSyncRunTest, MultiSyncBurstTest,
                         ::testing::Values(BurstCase{"roomy_channel", 256}, BurstCase{"one_slot_channel", 1}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

TEST_F(MultiSyncRunTest, BadAndForeignPacketsAreDropped) {
  start_listening(config());
  // Three datagrams but two lines: an action of 9 is a fault, and so is a packet without the FPPD
  // mark, while the one with 3 in its type byte is dropped without a word.
  send({'F', 'P', 'P', 'D', 1, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 0});
  send({'F', 'P', 'P', 'D', 3, 0, 0});
  send({'h', 'e', 'l', 'l', 'o', '!', '!', '!'});
  ASSERT_TRUE(run_until([&] { return capture_.count("multisync: ignoring packet") == 2; }));
  const auto lines = capture_.with_message("multisync: ignoring packet");
  EXPECT_EQ(lines[0].field("error"), "unknown sync action 9");
  EXPECT_TRUE(lines[0].field("from")->starts_with("127.0.0.1:"));
  EXPECT_EQ(lines[1].field("error"), "not an FPPD packet");
  // Gives a wrongly made event time to appear before the channel is checked.
  pump(30ms);
  EXPECT_TRUE(drain().empty());
}

// A sender repeating one bad packet gets one line, then a count a minute;
// another fault of the same sender is still logged at once.
TEST_F(MultiSyncRunTest, ARepeatedBadPacketIsLoggedOnceThenCounted) {
  start_listening(config());
  for (int i = 0; i < 50; ++i) send({'F', 'P', 'P', 'D', 1, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'x', 0});
  // Also marks the end of the burst: once its line is out, the 50 packets sent before it have been
  // read.
  send({'h', 'e', 'l', 'l', 'o', '!', '!', '!'});
  ASSERT_TRUE(run_until([&] {
    const auto lines = capture_.with_message("multisync: ignoring packet");
    return !lines.empty() && lines.back().field("error") == "not an FPPD packet";
  }));
  const auto lines = capture_.with_message("multisync: ignoring packet");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("error"), "unknown sync action 9");
  EXPECT_EQ(capture_.count(log::kRepeatedMessage), 0u);
  // 61 s is past the minute and past the refresh at 60 s, so the count is due. The first of the 50
  // packets had its own line, which leaves 49 to be counted. Each came from a socket of its own,
  // so they are grouped by address and fault, without the port.
  time_.advance(io_, 61s);  // the adapter's 30 s refresh writes the counts
  ASSERT_TRUE(run_until([&] { return capture_.count(log::kRepeatedMessage) == 1; }));
  const auto repeated = capture_.with_message(log::kRepeatedMessage);
  EXPECT_EQ(repeated[0].field("message"), "multisync: ignoring packet");
  EXPECT_EQ(repeated[0].field("count"), "49");
  EXPECT_EQ(repeated[0].field("source"), "127.0.0.1: unknown sync action 9");
}

TEST_F(MultiSyncRunTest, BusyPortRetriedEvery5sUntilCancelled) {
  boost::asio::io_context other;
  ip::udp::socket holder(other, ip::udp::endpoint(ip::address_v4::any(), port_));  // no address reuse
  MultiSyncConfig c = config();
  bool follower_started = false;
  // Only records that it was called: no follower may start while the port is not bound.
  c.follower_starter = [&](core::Sender<FollowerReport>, core::CancelToken) -> std::optional<core::Task<void>> {
    follower_started = true;
    return std::nullopt;
  };
  start(std::move(c));
  ASSERT_TRUE(run_until([&] { return capture_.count(kBindFailed) == 1; }));
  EXPECT_EQ(capture_.with_message(kBindFailed)[0].field("port"), std::to_string(port_));
  // Lets the task settle into its retry wait before the virtual clock moves.
  pump(5ms);
  time_.advance(io_, 4999ms);
  EXPECT_EQ(capture_.count(kBindFailed), 1u);
  time_.advance(io_, 1ms);
  EXPECT_EQ(capture_.count(kBindFailed), 2u);
  // One advance passes two more retries, at 10 s and 15 s, each armed by the failure before it,
  // which brings the count from 2 to 4.
  time_.advance(io_, 10s);
  EXPECT_EQ(capture_.count(kBindFailed), 4u);
  // The task is now waiting for its next retry, and must end without that wait running out.
  stop_.cancel();
  EXPECT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_FALSE(follower_started);
  EXPECT_EQ(capture_.count(kListening), 0u);
}

TEST_F(MultiSyncRunTest, BindsOnceThePortIsFree) {
  // Declared before the socket that uses it, so it is destroyed after it. The socket is on the
  // heap so that the reset below can close it and free the port in the middle of the test.
  auto other = std::make_unique<boost::asio::io_context>();
  auto holder = std::make_unique<ip::udp::socket>(*other, ip::udp::endpoint(ip::address_v4::any(), port_));
  start(config());
  ASSERT_TRUE(run_until([&] { return capture_.count(kBindFailed) == 1; }));
  holder.reset();
  time_.advance(io_, 5s);
  ASSERT_TRUE(run_until([&] { return capture_.count(kListening) == 1; }));
  send(media_sync("a.mp3", 2.0F));
  ASSERT_TRUE(run_until([&] { return channel_.receiver.poll_recv(nullptr).has_value(); }));
}

TEST_F(MultiSyncRunTest, FollowerReportsDriveTheMachineAndAreWaitedFor) {
  MultiSyncConfig c = config();
  core::CancelToken release;
  std::atomic<bool> follower_done = false;
  bool same_token = false;
  c.follower_starter = [&](core::Sender<FollowerReport> reports,
                           core::CancelToken stop) -> std::optional<core::Task<void>> {
    same_token = stop == stop_;
    // Captures nothing and takes all it needs as parameters: those are kept in the coroutine's
    // frame, while captures would be gone with the lambda object once the starter returns.
    auto body = [](core::Sender<FollowerReport> tx, core::CancelToken stop, core::CancelToken release,
                   core::TimeSource* time, std::atomic<bool>* done) -> boost::asio::awaitable<void> {
      // A Windows path, to show that the sample carries the bare file name after the last
      // backslash.
      FollowerReport r{1500.0, "C:\\Audio\\intro.mp3", time->steady_now(), true, FollowerState::Playing};
      auto sending = tx.send(r);
      const core::SendResult sent = co_await std::move(sending);
      EXPECT_EQ(sent, core::SendResult::sent);
      co_await stop.cancelled();
      co_await release.cancelled();  // a follower that takes its time to end
      done->store(true);
    };
    return core::spawn(io_.get_executor(), body(std::move(reports), stop, release, &time_, &follower_done));
  };
  start_listening(std::move(c));
  EXPECT_TRUE(same_token);
  std::vector<AdapterEvent> events;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() >= 2;
  }));
  EXPECT_EQ(events[1], AdapterEvent(adapter::Sample{"intro.mp3", time_.steady_now(), 1500.0}));

  stop_.cancel();
  // The follower has seen the stop but still waits for `release`, so the adapter must not have
  // finished after this time.
  pump(20ms);
  EXPECT_FALSE(task_->is_finished());  // waits for the follower
  release.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_TRUE(follower_done.load());
}

// A follower that throws is logged once by its name, and the adapter goes on
// with the packets alone: its failure ends neither the adapter nor the run,
// and the follower is not started again.
TEST_F(MultiSyncRunTest, AFollowerThatThrowsIsLoggedOnceAndPacketsStillDriveTheAdapter) {
  constexpr std::string_view kFollowerFailed = "task failed";
  MultiSyncConfig c = config();
  core::CancelToken fail;
  int started = 0;
  c.follower_starter = [&](core::Sender<FollowerReport> reports,
                           core::CancelToken) -> std::optional<core::Task<void>> {
    ++started;
    // The follower holds its sender until it fails.
    auto body = [](core::Sender<FollowerReport> held, core::CancelToken fail) -> boost::asio::awaitable<void> {
      co_await fail.cancelled();
      // A closed report channel would end the follower without a throw, and the wait for its log
      // line would time out. The throw thus also shows that the adapter had kept its end open.
      if (held.is_closed()) co_return;
      throw std::runtime_error("status poller broke");
    };
    return core::spawn(io_.get_executor(), body(std::move(reports), fail));
  };
  start_listening(std::move(c));
  // Here the token is a plain signal that lets the test choose the moment of the failure, after
  // the adapter is listening.
  fail.cancel();
  ASSERT_TRUE(run_until([&] { return capture_.count(kFollowerFailed) == 1; }));
  const auto failed = capture_.with_message(kFollowerFailed);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("task"), "xschedule status follower");
  EXPECT_EQ(failed[0].field("error"), "task threw \"status poller broke\"");
  EXPECT_EQ(failed[0].field("next"), "packets alone drive the adapter");
  EXPECT_FALSE(task_->is_finished()) << "the adapter goes on without its follower";

  send(media_sync("a.mp3", 3.0F));
  std::vector<AdapterEvent> events;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() >= 2;
  }));
  EXPECT_EQ(events, (std::vector<AdapterEvent>{adapter::Cued{"a.mp3", time_.steady_now()},
                                               adapter::Sample{"a.mp3", time_.steady_now(), 3000.0}}));

  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  // Holds a value when the task came to a normal end, and a TaskFailure otherwise.
  const std::expected<void, core::TaskFailure> ended = task_->take_result();
  EXPECT_TRUE(ended.has_value()) << "the follower's failure does not end the adapter with an exception";
  EXPECT_EQ(capture_.count(kFollowerFailed), 1u) << "logged once, also when the adapter ends";
  EXPECT_EQ(started, 1) << "a failed follower is not started again";
}

TEST_F(MultiSyncRunTest, FullChannelBlocksUntilTheDriverIsGone) {
  channel_ = core::Channel<AdapterEvent>::bounded(1);
  start_listening(config());
  send(media_sync("a.mp3", 3.0F));  // Cued and Sample: the second finds no room
  // Time for the packet to be read and for the adapter to block on its second event.
  pump(50ms);
  // A stop request does not break off a blocked send; closing the receiver does. The fixture's
  // destructor does both for this reason.
  stop_.cancel();
  pump(20ms);
  EXPECT_FALSE(task_->is_finished());
  channel_.receiver.close();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
}

TEST_F(MultiSyncRunTest, SilenceStopsOnTheMachineDeadline) {
  start_listening(config());
  send(media_sync("a.mp3", 3.0F));
  const core::SteadyTime sent_at = time_.steady_now();
  std::vector<AdapterEvent> events;
  ASSERT_TRUE(run_until([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() == 2;
  }));
  // Lets the adapter go back to waiting, with its silence deadline armed, before the clock moves.
  // The stop is then due at exactly 3 s: 2999 ms show nothing and one more brings it.
  pump(5ms);
  time_.advance(io_, 2999ms);
  EXPECT_TRUE(drain().empty());
  time_.advance(io_, 1ms);
  ASSERT_TRUE(run_until([&] {
    for (auto& e : drain()) events.push_back(std::move(e));
    return events.size() == 3;
  }));
  EXPECT_EQ(events[2], AdapterEvent(adapter::Stopped{sent_at + 3s}));
}

TEST_F(MultiSyncRunTest, InterfacesRefreshedEvery30s) {
  // Shared with the callback below, which returns a copy of the set at each call, so the test can
  // take the interface away and bring it back while the adapter runs.
  auto present = std::make_shared<Ipv4Set>(Ipv4Set{ip::address_v4::loopback()});
  MultiSyncConfig c = config();
  c.interfaces = [present] { return *present; };
  start_listening(std::move(c));
  const std::string_view joined = "multisync: joined 239.70.80.80";
  const std::string_view left = "multisync: interface gone; left 239.70.80.80";
  if (capture_.count(joined) != 1) GTEST_SKIP() << "the group could not be joined on the loopback interface";
  present->clear();
  pump(5ms);
  // One millisecond short of the refresh, so the adapter still believes in the interface that is
  // already gone.
  time_.advance(io_, 29999ms);
  EXPECT_EQ(capture_.count(left), 0u);
  time_.advance(io_, 1ms);
  ASSERT_EQ(capture_.count(left), 1u);
  EXPECT_EQ(capture_.with_message(left)[0].field("interface"), "127.0.0.1");
  // Without the interface this host is loopback only; packets still come.
  send(media_sync("a.mp3", 1.0F));
  ASSERT_TRUE(run_until([&] { return channel_.receiver.poll_recv(nullptr).has_value(); }));
  present->insert(ip::address_v4::loopback());
  // The next refresh finds the interface again and joins a second time, hence two joined lines in
  // all.
  time_.advance(io_, 30s);
  EXPECT_EQ(capture_.count(joined), 2u);
}

TEST_F(MultiSyncRunTest, MulticastWithTtlZeroOverLoopback) {
  start_listening(config());
  // Other interfaces of the host may have joined as well, so each line is looked at; only a join
  // on loopback lets this test's datagram arrive.
  bool joined_lo = false;
  for (const auto& r : capture_.with_message("multisync: joined 239.70.80.80"))
    joined_lo = joined_lo || r.field("interface") == "127.0.0.1";
  if (!joined_lo) GTEST_SKIP() << "the group could not be joined on the loopback interface";
  ip::udp::socket s(sender_io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  // Zero hops keep the datagram on this host, so the test sends nothing to the network.
  s.set_option(ip::multicast::hops(0));
  boost::system::error_code chosen;
  // Sends through the interface on which the group was joined. The error code overload does not
  // throw, so a refusal under an emulator can be told apart and skipped, while any other error
  // fails the test.
  s.set_option(ip::multicast::outbound_interface(ip::address_v4::loopback()), chosen);
  if (chosen == boost::system::errc::no_protocol_option && test_support::emulator())
    GTEST_SKIP() << test_support::skip_reason("set IP_MULTICAST_IF (qemu-user 7.2 does not translate it)");
  ASSERT_FALSE(chosen) << chosen.message();
  // Asks for multicast sent from this host to be delivered to its own members of the group, which
  // is where the adapter listens.
  s.set_option(ip::multicast::enable_loopback(true));
  const auto bytes = media_sync("m.mp3", 4.0F);
  s.send_to(boost::asio::buffer(bytes), ip::udp::endpoint(multisync_group(), port_));
  ASSERT_TRUE(run_until([&] { return channel_.receiver.poll_recv(nullptr).has_value(); }));
}

}  // namespace
}  // namespace lw::multisync
