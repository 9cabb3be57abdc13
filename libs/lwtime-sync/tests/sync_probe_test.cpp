/*
 * Checks the probe wire format, the probe ids, the filter for impossible samples and whole probe
 * rounds over scripted transports. In a round test the fake transport passes each sent id to a
 * peer function and queues its replies, and probe_round then reads them from that queue. The
 * rounds run as coroutines on an io_context with virtual time, so a deadline passes only when a
 * test advances the clock. A test therefore sets up the peer and the inbox first, starts the
 * round, and moves time only if it expects the round to wait.
 */
#include "lw/timesync/sync/probe.hpp"

#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/clock/time_base.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::timesync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The replies below are built with the encoder under test, so they are right only as long as the
// check of its literal bytes holds.
std::string be64(std::int64_t v) { return encode_probe(v); }

std::string reply_bytes(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::string tag = "ab", std::size_t extra = 1) {
  // A shorter tag is padded with zero bytes to its fixed three. With one extra byte the reply is
  // 24 + 3 + 1 = 28 bytes, the shortest that decodes.
  tag.resize(3, '\0');
  std::string out = be64(t1) + be64(t2) + be64(t3) + tag;
  out.resize(out.size() + extra, '\xff');
  return out;
}

// --- wire -------------------------------------------------------------------

TEST(ProbeWireTest, ProbeIsEightBigEndianBytes) {
  EXPECT_EQ(encode_probe(0x0102030405060708), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(encode_probe(-1), std::string(8, '\xff'));
}

TEST(ProbeWireTest, ReplyOfTwentyEightBytesDecodesTwentySevenDoNot) {
  std::string r = reply_bytes(-5, 1'700'000'000'000'000'000, 1'700'000'000'000'000'100, std::string("lw1"), 1);
  ASSERT_EQ(r.size(), 28u);
  std::optional<ProbeReply> got = decode_probe_reply(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->t1_echo, -5);
  EXPECT_EQ(got->t2, 1'700'000'000'000'000'000);
  EXPECT_EQ(got->t3, 1'700'000'000'000'000'100);
  EXPECT_EQ(got->server_tag, (ServerTag{'l', 'w', '1'}));
  // The first 27 bytes already hold the three times and the tag, but the decoder still demands the
  // 28th.
  EXPECT_FALSE(decode_probe_reply(std::string_view(r).substr(0, 27)));
  std::string other = r;
  // The last required byte and whatever follows it carry no decoded value, so changing them must
  // give an equal reply.
  other[27] = '\x00';
  other += "trailing bytes";
  EXPECT_EQ(decode_probe_reply(other), got);
}

TEST(ProbeWireTest, DerivedValuesOfASample) {
  // The fields are t1 to t4 in order. The round trip is (1300 - 1000) - (1700 - 1600) = 200, and
  // the offset is ((1600 - 1000) + (1700 - 1300)) / 2 = 500.
  ProbeSample s{1000, 1600, 1700, 1300, {}};
  EXPECT_EQ(round_trip_ns(s), 200);
  EXPECT_EQ(offset_ns(s), 500);
  ProbeSample odd{0, 0, 1, 0, {}};
  EXPECT_EQ(offset_ns(odd), 0);  // 1 / 2 truncates
  ProbeSample neg{0, -3, 0, 0, {}};
  EXPECT_EQ(offset_ns(neg), -1);  // -3 / 2 truncates toward zero
}

TEST(ProbeIdTest, RisesUniquelyAndSaturates) {
  // Starting at the lowest int64 lets the first wall time win over last id plus one, whatever that
  // time is.
  std::atomic<std::int64_t> counter{std::numeric_limits<std::int64_t>::min()};
  EXPECT_EQ(next_probe_id(counter, 1000), 1000);  // a new transport's first id is the wall time
  EXPECT_EQ(next_probe_id(counter, 1000), 1001);  // same nanosecond: +1
  EXPECT_EQ(next_probe_id(counter, 500), 1002);   // wall clock stepped back: still rising
  EXPECT_EQ(next_probe_id(counter, 5000), 5000);
  // Adding one here would overflow a signed integer, which is undefined, so the id stays at the
  // maximum and is no longer unique.
  counter = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(next_probe_id(counter, 0), std::numeric_limits<std::int64_t>::max());
}

struct InsaneCase {
  const char* name;
  ProbeSample sample;
  bool kept;
};
void PrintTo(const InsaneCase& c, std::ostream* os) { *os << c.name; }
class InsaneTest : public ::testing::TestWithParam<InsaneCase> {};

TEST_P(InsaneTest, Filter) {
  const InsaneCase& c = GetParam();
  ProbeRound round;
  // The sample under test sits between two good ones, so a removal that disturbs the order shows
  // at the end. The count of failures starts at 2 to show that drops are added to it.
  round.samples = {ProbeSample{0, 10, 20, 100, {}}, c.sample, ProbeSample{0, 30, 40, 100, {}}};
  round.failed = 2;
  EXPECT_EQ(drop_insane_samples(round), c.kept ? 0u : 1u);
  EXPECT_EQ(round.samples.size(), c.kept ? 3u : 2u);
  EXPECT_EQ(round.failed, c.kept ? 2u : 3u);
  EXPECT_EQ(round.samples.back().t2, 30);  // order kept
}

// A server time of 101 against a total of 100 gives a round trip of -1 and is dropped, while 100
// against 100 gives 0 and is kept. The sample with t3 before t2 needs its own check, because its
// round trip comes out as 101 and looks normal.
INSTANTIATE_TEST_SUITE_P(Probe, InsaneTest,
                         ::testing::Values(InsaneCase{"Sane", {0, 10, 20, 100, {}}, true},
                                           InsaneCase{"T3BeforeT2", {0, 20, 19, 100, {}}, false},
                                           InsaneCase{"ServerLongerThanRoundTrip", {0, 10, 111, 100, {}}, false},
                                           InsaneCase{"ZeroRoundTripIsSane", {0, 10, 110, 100, {}}, true},
                                           InsaneCase{"SteppedBackIdGivesNegativeRoundTrip", {200, 10, 10, 100, {}},
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- rounds over in-memory transports ----------------------------------------

// A WebTransport session whose peer is a function of each sent probe id.
class FakeDatagrams final : public DatagramTransport {
 public:
  // Runs inside the send call, so its replies are already queued when the send returns. Left
  // empty, the peer stays silent and probes run into their deadline.
  std::function<std::vector<std::string>(std::int64_t id)> peer;
  bool accept = true;
  bool lost = false;
  std::vector<std::int64_t> sent;

  bool try_send_datagram(std::span<const std::uint8_t> p) override {
    // A refused datagram is neither recorded in sent nor shown to the peer.
    if (!accept) return false;
    std::string bytes(reinterpret_cast<const char*>(p.data()), p.size());
    const std::int64_t id = decode_id(bytes);
    sent.push_back(id);
    if (peer) {
      for (std::string& r : peer(id)) inbox.push_back(std::move(r));
    }
    return true;
  }

  asio::awaitable<Received> receive_datagram(core::TimeSource& time, core::SteadyTime deadline) override {
    // Queued replies are handed out before a loss is reported. With neither, the call sleeps right
    // through to the deadline, so a test has to have its replies queued before the round starts to
    // wait.
    if (!inbox.empty()) {
      Received r{Received::Status::datagram, std::move(inbox.front())};
      inbox.pop_front();
      co_return r;
    }
    if (lost) co_return Received{Received::Status::lost, {}};
    co_await time.sleep_until(deadline);
    co_return Received{Received::Status::timeout, {}};
  }

  // A probe is only 8 bytes, so 20 zero bytes bring it to the 28 that the reply decoder needs, and
  // its id comes back as the echoed t1. The result is used unchecked, so the input must hold at
  // least those 8 bytes.
  static std::int64_t decode_id(const std::string& b) { return decode_probe_reply(b + std::string(20, '\0'))->t1_echo; }
  std::deque<std::string> inbox;
};

// A WebSocket whose peer answers each probe with scripted messages.
class FakeMessages final : public MessageTransport {
 public:
  std::function<std::vector<WsIncoming>(std::int64_t t1)> peer;
  std::deque<WsIncoming> inbox;
  std::vector<std::int64_t> sent;
  bool fail_sends = false;

  asio::awaitable<bool> send_binary(std::string payload) override {
    // A failed send leaves no trace in sent and triggers no reply.
    if (fail_sends) co_return false;
    const std::int64_t t1 = FakeDatagrams::decode_id(std::string(payload));
    sent.push_back(t1);
    if (peer) {
      for (WsIncoming& in : peer(t1)) inbox.push_back(std::move(in));
    }
    co_return true;
  }
  std::optional<WsIncoming> try_receive() override {
    if (inbox.empty()) return std::nullopt;
    WsIncoming in = std::move(inbox.front());
    // An end message stays at the front of the queue, so each later receive sees it again, as with
    // a stream that remains closed.
    if (in.kind != WsIncoming::Kind::end) inbox.pop_front();
    return in;
  }
  asio::awaitable<WsIncoming> receive(core::TimeSource& time, core::SteadyTime deadline) override {
    // Shares the queue rules of try_receive, so an end is reported at once here too and never
    // turns into a timeout.
    if (std::optional<WsIncoming> in = try_receive()) co_return std::move(*in);
    co_await time.sleep_until(deadline);
    co_return WsIncoming{WsIncoming::Kind::timeout, {}};
  }
};

class ProbeRoundTest : public ::testing::Test {
 protected:
  // The round keeps a reference to the transport, so the transport must live until the round is
  // over. The call returns once the round has finished or is waiting for virtual time.
  std::future<ProbeRound> start(SyncTransport& t, std::uint64_t count, std::chrono::nanoseconds timeout) {
    auto f = asio::co_spawn(io, probe_round(t, count, timeout, time), asio::use_future);
    // An io_context that ran out of work stays stopped, and poll would then do nothing, so a
    // second round in the same test needs the restart.
    io.restart();
    io.poll();
    return f;
  }
  // A zero wait only looks at the state; blocking here would hang, because the same thread has to
  // run the io_context.
  static bool ready(std::future<ProbeRound>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // Server clock 5 ms ahead, 1 us in the server.
  std::string good_reply(std::int64_t t1) {
    // Virtual time stands still during the exchange, so a sample's t4 does not pass its t1 and the
    // round trip is negative once the 1 us in the server is taken off. The rounds still return
    // such samples, which leaves the filtering to drop_insane_samples.
    const std::int64_t now = clock::wall_ns_since_epoch(time.wall_now());
    return reply_bytes(t1, now + 5'000'000, now + 5'001'000);
  }

  asio::io_context io;
  core::VirtualTime time;
};

TEST_F(ProbeRoundTest, DatagramShortReplyCountsAsAnAnswer) {
  FakeDatagrams t;
  int n = 0;
  t.peer = [&](std::int64_t id) -> std::vector<std::string> {
    // Ten bytes cannot be decoded, so there is no id to match. Over datagrams the reply still uses
    // up one expected answer.
    if (++n == 2) return {std::string(10, 'x')};
    return {good_reply(id)};
  };
  auto f = start(t, 3, 2s);
  ASSERT_TRUE(ready(f)) << "the round waits for no deadline once every probe is answered";
  ProbeRound r = f.get();
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.timed_out, 0u);
  EXPECT_EQ(r.samples[0].t1, t.sent[0]);
  // The two legs give 5,000,000 and 5,001,000 ns, and their mean is 5,000,500.
  EXPECT_EQ(offset_ns(r.samples[0]), 5'000'500);
}

TEST_F(ProbeRoundTest, MessageShortReplyLeavesTheProbeOutstanding) {
  FakeMessages t;
  int n = 0;
  t.peer = [&](std::int64_t t1) -> std::vector<WsIncoming> {
    // Over messages the same short reply adds a failure but answers no probe. One probe thus
    // appears twice, as failed and as timed out, and the counts add up to 4 for 3 probes.
    if (++n == 2) return {{WsIncoming::Kind::binary, std::string(10, 'x')}};
    return {{WsIncoming::Kind::binary, good_reply(t1)}};
  };
  auto f = start(t, 3, 2s);
  EXPECT_FALSE(ready(f));
  // Stopping 1 ms short and then adding it pins the end of the round to the full 2 s, neither
  // earlier nor later.
  time.advance(io, 1999ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.timed_out, 1u);
}

TEST_F(ProbeRoundTest, EverySendRefusedReturnsAtOnce) {
  FakeDatagrams t;
  t.accept = false;
  auto f = start(t, 4, 2s);
  // With no probe under way there is nothing to wait for, so the round ends although time has not
  // moved.
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_EQ(r.failed, 4u);
  EXPECT_EQ(r.timed_out, 0u);
}

TEST_F(ProbeRoundTest, DuplicateAndUnknownRepliesAreIgnored) {
  FakeDatagrams t;
  t.peer = [&](std::int64_t id) -> std::vector<std::string> {
    // The second copy finds its probe already answered, and the third carries an id one second
    // older than any sent. Neither may add a sample or a failure.
    return {good_reply(id), good_reply(id), good_reply(id - 1'000'000'000)};
  };
  auto f = start(t, 2, 1s);
  time.advance(io, 1s);
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.timed_out, 0u);
}

TEST_F(ProbeRoundTest, DatagramTimeoutAndLoss) {
  // No peer is set, so the sends succeed and nothing comes back. These probes count as timed out,
  // not as failed.
  FakeDatagrams silent;
  auto f = start(silent, 3, 500ms);
  time.advance(io, 500ms);
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_EQ(r.timed_out, 3u);
  EXPECT_EQ(r.failed, 0u);

  FakeDatagrams lost;
  lost.lost = true;
  // Time is not advanced for this round: a lost session fails the outstanding probes at once
  // instead of waiting out the 500 ms.
  auto g = start(lost, 3, 500ms);
  ASSERT_TRUE(ready(g));
  EXPECT_EQ(g.get().failed, 3u);
}

TEST_F(ProbeRoundTest, CountZeroSendsNothingButDrains) {
  FakeMessages t;
  // The leftover message is discarded before the round counts anything, so it adds no failure even
  // with no probe to send.
  t.inbox.push_back({WsIncoming::Kind::binary, "stale"});
  auto f = start(t, 0, 1s);
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(r.failed + r.timed_out, 0u);
  EXPECT_TRUE(t.inbox.empty());
  EXPECT_TRUE(t.sent.empty());
}

TEST_F(ProbeRoundTest, StaleReplyIsDrainedBeforeSending) {
  FakeMessages t;
  const std::int64_t now = clock::wall_ns_since_epoch(time.wall_now());
  // A late answer whose t1 equals the coming probe's would be matched without the drain.
  t.inbox.push_back({WsIncoming::Kind::binary, reply_bytes(now, now + 1, now + 2)});
  auto f = start(t, 1, 1s);
  // The round must be finished before get is called, because get blocks this thread and nothing
  // else would run the io_context.
  time.advance(io, 1s);
  ProbeRound r = f.get();
  EXPECT_TRUE(r.samples.empty());
  EXPECT_EQ(r.timed_out, 1u);
}

TEST_F(ProbeRoundTest, ControlFramesAndTextCountAsFailuresAndTheRoundGoesOn) {
  FakeMessages t;
  t.peer = [&](std::int64_t t1) -> std::vector<WsIncoming> {
    // Each probe brings two messages that are no answers, so two probes give 4 failures. The count
    // is of messages here and can exceed the number of probes.
    return {{WsIncoming::Kind::ping, ""}, {WsIncoming::Kind::text, "hi"}, {WsIncoming::Kind::binary, good_reply(t1)}};
  };
  auto f = start(t, 2, 1s);
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.failed, 4u);
  EXPECT_EQ(r.timed_out, 0u);
}

TEST_F(ProbeRoundTest, StreamEndFailsEveryOutstandingProbe) {
  FakeMessages t;
  int n = 0;
  t.peer = [&](std::int64_t t1) -> std::vector<WsIncoming> {
    if (++n == 1) return {{WsIncoming::Kind::binary, good_reply(t1)}};
    // The end meets two probes without an answer, and both fail without any advance of time. The
    // sample already collected is kept.
    return {{WsIncoming::Kind::end, ""}};
  };
  auto f = start(t, 3, 1s);
  ASSERT_TRUE(ready(f));
  ProbeRound r = f.get();
  EXPECT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.timed_out, 0u);
}

TEST_F(ProbeRoundTest, FailedSendsAreCounted) {
  FakeMessages t;
  t.fail_sends = true;
  auto f = start(t, 2, 1s);
  // Sends that fail leave nothing outstanding, so this round too ends before its deadline.
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get().failed, 2u);
}

}  // namespace
}  // namespace lw::timesync
