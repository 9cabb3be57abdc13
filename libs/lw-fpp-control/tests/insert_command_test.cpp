/*
 * Checks how an insert command is built, serialized and posted to fppd, and when a failed POST may
 * be repeated. The first tests compare the built body with a captured one and send it over a real
 * socket to a fake fppd. The rest run on virtual time against a scripted HTTP client: a test
 * queues answers, runs the post for a span of virtual time, then looks at the result, the request
 * count and the captured warnings. Answers have to be queued before the post starts, because the
 * client takes them from the script.
 */
#include <gtest/gtest.h>

#include "fpp_test_support.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fpp/command.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/testing/fake_http_client.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeAnswer;
using net::testing::FakeHttpClient;
using testing::run_real;
using testing::run_virtual;

// The body a real FPP 9.5.3 accepted ("Playlist Inserted"), as captured.
constexpr std::string_view kAcceptedInsertBody =
    R"({"command":"Insert Playlist After Current","args":["second","1","1","false"]})";
// The tests count log records by this text, so it must change together with the logged message;
// otherwise the zero count in ServerErrorIsNeverRetried would prove nothing.
constexpr std::string_view kRetryWarning = "insert POST failed on transport; retrying inside the tail window";

TEST(InsertCommand, BuildsTheBodyFppAccepted) {
  // The index passed in is zero-based and the one sent is one-based, repeated as second and third
  // argument: 0 becomes "1" here and 41 becomes "42" below.
  EXPECT_EQ(serialize_fpp_command(build_insert_command(InsertMode::after_current, "second", 0)), kAcceptedInsertBody);
  const FppCommandRequest immediate = build_insert_command(InsertMode::immediate, "Pool \"A\"", 41);
  EXPECT_EQ(immediate.command, "Insert Playlist Immediate");
  EXPECT_EQ(immediate.args, (std::vector<std::string>{"Pool \"A\"", "42", "42", "false"}));
  // In a raw string the backslashes are real characters, so this expects the quotes in the
  // playlist name to arrive escaped in the JSON.
  EXPECT_EQ(serialize_fpp_command(immediate),
            R"({"command":"Insert Playlist Immediate","args":["Pool \"A\"","42","42","false"]})");
  // The largest index that can still be raised by one; the full 64-bit result shows that the sum
  // is neither narrowed nor treated as signed.
  EXPECT_EQ(build_insert_command(InsertMode::immediate, "p", UINT64_MAX - 1).args[1], "18446744073709551615");
}

TEST(InsertCommand, PostsThatBodyToARealSocketAndTakesThePlainTextAnswer) {
  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  fppd.set("POST", "/command", fppd.fixture("cmd-insert"));
  boost::asio::io_context io;
  auto client = build_fpp_client(fppd.base_url());
  // The clock hook stays at 0, so none of the 1500 ms window is ever used up; the request count
  // below shows that one POST was enough.
  auto result = run_real(io, post_insert_command(client, [] { return std::int64_t{0}; }, "d1",
                                                 build_insert_command(InsertMode::after_current, "second", 0), 1500));
  EXPECT_TRUE(result.has_value());
  auto requests = fppd.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/command");
  EXPECT_EQ(requests[0].body, kAcceptedInsertBody);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

// On virtual time: the service clock follows the virtual steady clock.
class InsertPostTest : public ::testing::Test {
 protected:
  // Declared first because http, client and start are initialised from it, in declaration order.
  core::VirtualTime time;
  boost::asio::io_context io;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(time);
  FppClientPtr client = make_fpp_client("http://127.0.0.1/api", http, time);
  core::SteadyTime start = time.steady_now();
  // The hook reads the virtual clock anew on each call: 250 ms after start it returns 1'000'250.
  // It captures this, so it must not outlive the fixture.
  NowMsHook now() {
    return [this] {
      return std::int64_t{1'000'000} +
             std::chrono::duration_cast<std::chrono::milliseconds>(time.steady_now() - start).count();
    };
  }
  // There are two layers of result: the outer optional tells whether the post finished within
  // span, the inner one whether the insert succeeded. Tests check the outer one before they touch
  // the inner.
  std::optional<FppResult<void>> post(std::uint64_t window, core::SteadyClock::duration span) {
    return run_virtual(io, time,
                       post_insert_command(client, now(), "d1",
                                           build_insert_command(InsertMode::after_current, "Pool", 0), window),
                       span);
  }
  // Hands back the running post without moving the clock, so that a test can step time itself and
  // look at the state in between.
  testing::Started<FppResult<void>> start_virtual_post(std::uint64_t window) {
    return testing::start_virtual(
        io, post_insert_command(client, now(), "d1", build_insert_command(InsertMode::after_current, "Pool", 0), window));
  }
  void script(FakeAnswer answer, int times = 1) {
    for (int i = 0; i < times; ++i) http->script("POST", "/api/command", answer);
  }
};

TEST_F(InsertPostTest, NoContentIsSuccess) {
  script(FakeAnswer::ok(204));
  auto r = post(1500, 0s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(http->request_count(), 1u);
}

TEST_F(InsertPostTest, ServerErrorIsNeverRetried) {
  // The second 500 is there so that a wrong retry would find an answer and show up in the count;
  // 10 s leaves it time to happen.
  script(FakeAnswer::ok(500, "boom"), 2);
  log::ScopedCapture capture;
  auto r = post(1500, 10s);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(r->error().text(), "fppd returned 500 for /command");
  EXPECT_EQ(http->request_count(), 1u);
  EXPECT_EQ(capture.count(kRetryWarning), 0u);
}

TEST_F(InsertPostTest, UnreachableIsRetriedEveryQuarterSecondUntilTheWindowIsUsed) {
  // Twenty refusals outlast the seven expected attempts, so it is the window and not the script
  // that ends the retries.
  script(FakeAnswer::error(net::HttpErrorKind::connect, "connection refused"), 20);
  log::ScopedCapture capture;
  auto r = post(1500, 10s);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_TRUE(r->error().never_sent());
  // Attempts at 0, 250, ..., 1500 ms: the one at 1500 sees the deadline.
  EXPECT_EQ(http->request_count(), 7u);
  auto warnings = capture.with_message(kRetryWarning);
  // One warning for each retry, not for each attempt: seven attempts have six gaps, and the last
  // failure is returned to the caller.
  ASSERT_EQ(warnings.size(), 6u);
  EXPECT_EQ(warnings[0].target, "lw_fpp_control::shell");
  EXPECT_EQ(warnings[0].field("directive_id"), "d1");
  EXPECT_EQ(warnings[0].field("error"), "fppd request failed: connection refused");
}

TEST_F(InsertPostTest, TransportFailureThenSuccessPostsOnceMore) {
  script(FakeAnswer::error(net::HttpErrorKind::connect, "connection refused"));
  script(FakeAnswer::ok(200, "Playlist Inserted"));
  // The retry is due after 250 ms, well inside both the 1500 ms window and the 1 s span.
  auto r = post(1500, 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(http->request_count(), 2u);
}

TEST_F(InsertPostTest, FirstAttemptIsMadeWithAWindowOfZero) {
  script(FakeAnswer::error(net::HttpErrorKind::connect, "connection refused"), 3);
  // With a window of 0 the deadline has already come when the first attempt fails, so the two
  // spare answers stay unused.
  auto r = post(0, 5s);
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_EQ(http->request_count(), 1u);
}

struct MaybeSentCase {
  const char* name;
  FakeAnswer answer;
  // Virtual time from the start of the post to its failure; the post must still be running 1 ms
  // earlier.
  core::SteadyClock::duration ends_after;
};

class InsertMaybeSentTest : public InsertPostTest, public ::testing::WithParamInterface<MaybeSentCase> {};

// fppd may have inserted: whatever the window, there is no second POST.
TEST_P(InsertMaybeSentTest, IsNeverPostedTwice) {
  script(GetParam().answer);
  // A second POST would succeed with this answer, so a wrong retry would show in both the result
  // and the count.
  script(FakeAnswer::ok(200, "Playlist Inserted"));
  // The window is 60 s, so a post that ends after 300 ms or 2 s did not stop because its window
  // was used up.
  auto early = start_virtual_post(60'000);
  time.advance(io, GetParam().ends_after - 1ms);
  io.poll();
  EXPECT_FALSE(early->has_value());
  time.advance(io, 1ms);
  io.poll();
  ASSERT_TRUE(early->has_value());
  ASSERT_FALSE((*early)->has_value());
  EXPECT_FALSE((*early)->error().never_sent());
  // Lets the whole window go by, to show that no late retry was left waiting.
  time.advance(io, 60s);
  EXPECT_EQ(http->request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InsertMaybeSentTest,
    ::testing::Values(MaybeSentCase{"hang", FakeAnswer::hanging(), 2s},
                      MaybeSentCase{"lost_answer", FakeAnswer::error(net::HttpErrorKind::transport, "reset").after(300ms),
                                    300ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::fpp
