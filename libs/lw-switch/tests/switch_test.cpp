/*
 * Tests the protocol switch request against a fake HTTP server, with the time limit and the retry
 * waits on a virtual clock. The fixture drives one coroutine to its end and hands back its result,
 * which the tests compare with what the server saw. Single attempts cover the request's form,
 * blank settings, unreadable answers and the time limit; the retry tests also record the virtual
 * instant of each request, so that both the number of tries and the gaps between them can be
 * checked.
 */
#include "lw/switch/switch.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/test_task.hpp"
#include "lw/test_support/virtual_drive.hpp"

namespace {

using namespace std::chrono_literals;
using lw::protocol_switch::SiteProtocol;
using lw::protocol_switch::SwitchError;
using lw::protocol_switch::SwitchOutcome;
namespace switch_error = lw::protocol_switch::switch_error;

constexpr const char* kOutcome = R"({"protocol":"legacy","connector_id":"c-1","display_id":"d-1"})";

// Shares one io context, virtual clock and fake server between the helpers. The helpers return
// only when the coroutine has ended, so the tests can look at the requests straight afterwards.
class SwitchTest : public ::testing::Test {
 protected:
  std::expected<SwitchOutcome, SwitchError> call(std::string site, std::string token, SiteProtocol protocol) {
    auto work = lw::protocol_switch::switch_protocol(std::move(site), std::move(token), protocol, time);
    return lw::test_support::drive_virtual(io, time, std::move(work));
  }
  // Uses step as the clock's pace, so a test that measures gaps must set it before calling this.
  std::expected<SwitchOutcome, SwitchError> call_retry(std::uint32_t attempts) {
    auto work = lw::protocol_switch::switch_protocol_with_retry(server.url("/"), "tok", SiteProtocol::V2, attempts,
                                                                time);
    return lw::test_support::drive_virtual(io, time, std::move(work), step);
  }
  // The virtual instants at which the site saw its requests.
  void record_times(std::vector<lw::fakes::Answer> answers) {
    // The handler outlives this call, so it shares ownership of the answers instead of referring
    // to a local.
    auto queue = std::make_shared<std::vector<lw::fakes::Answer>>(std::move(answers));
    server.handle("POST", "/api/connector/switch", [this, queue](const lw::fakes::Request&) {
      // Recording the instant and choosing the answer form one step under the lock, so each
      // request gets the answer that belongs to its own number.
      std::lock_guard lock(mutex);
      seen.push_back(time.steady_now());
      // The size of seen is this request's number, counted from 1, and past the end the last
      // answer repeats. With one answer, the third request takes index min(3, 1) - 1 = 0. The list
      // must hold at least one answer, or at() throws.
      lw::fakes::Answer answer = queue->at(std::min(seen.size(), queue->size()) - 1);
      return answer;
    });
  }

  boost::asio::io_context io;
  lw::core::VirtualTime time;
  std::chrono::milliseconds step = 100ms;  // of virtual time per 20 ms of real time
  lw::fakes::Server server;
  std::mutex mutex;
  std::vector<lw::core::SteadyTime> seen;
};

// The three trailing slashes must shrink to the single one before "api", while the token's leading
// space is kept, hence two spaces after "Bearer". The unknown member "extra" must not spoil the
// outcome.
TEST_F(SwitchTest, PostsTheProtocolWithTheBearerTokenToTheTrimmedAddress) {
  server.script("POST", "/api/connector/switch", {.body = R"({"protocol":"legacy","connector_id":"c-1","display_id":"d-1","extra":5})"});
  auto outcome = call(server.url("///"), " tok", SiteProtocol::Legacy);
  ASSERT_TRUE(outcome) << lw::protocol_switch::switch_error_text(outcome.error());
  EXPECT_EQ(*outcome, (SwitchOutcome{"legacy", "c-1", "d-1"}));
  ASSERT_EQ(server.requests().size(), 1u);
  // Kept in a local so that the reference below stays valid to the end of the test.
  const auto requests = server.requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/api/connector/switch");
  EXPECT_EQ(request.header("Authorization"), "Bearer  tok");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"protocol":"legacy"})");
  // The sizes pin the body to compact JSON: 21 bytes with "legacy", and 4 fewer, 17, with "v2".
  EXPECT_EQ(request.body.size(), 21u);
  EXPECT_EQ(lw::protocol_switch::switch_request_body(SiteProtocol::V2).size(), 17u);
}

// A pair of settings, at least one of them blank, and the name of the setting the error must
// report.
struct MissingCase {
  const char* name;
  const char* site;
  const char* token;
  std::string_view missing;
};

class SwitchMissingTest : public SwitchTest, public ::testing::WithParamInterface<MissingCase> {};

// The check comes before the client is built, so the server must see nothing at all.
TEST_P(SwitchMissingTest, BlankSettingsSendNothing) {
  const MissingCase& c = GetParam();
  auto outcome = call(c.site, c.token, SiteProtocol::V2);
  ASSERT_FALSE(outcome);
  const auto* missing = std::get_if<switch_error::MissingConfig>(&outcome.error());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->name, c.missing);
  EXPECT_EQ(lw::protocol_switch::switch_error_text(outcome.error()), "missing configuration: " + std::string(c.missing));
  EXPECT_TRUE(server.requests().empty());
}

// BothBlank fixes the order of the checks: the site address is reported first. BlankToken needs an
// address that is not blank to get past that check; it is never contacted.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchMissingTest,
                         ::testing::Values(MissingCase{"BlankSite", " \t", "tok", "site_url"},
                                           MissingCase{"BothBlank", "  ", " ", "site_url"},
                                           MissingCase{"BlankToken", "https://127.0.0.1:9", "  ", "token"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadBodyCase {
  const char* name;
  unsigned status;
  const char* body;
};

class SwitchBadBodyTest : public SwitchTest, public ::testing::WithParamInterface<BadBodyCase> {};

// The status is in the 2xx range in each case, so the failure has to come from reading the body,
// and the prefix tells it apart from a failed connection.
TEST_P(SwitchBadBodyTest, AnUnreadableSuccessIsATransportError) {
  server.script("POST", "/api/connector/switch", {.status = GetParam().status, .body = GetParam().body});
  auto outcome = call(server.url("/"), "tok", SiteProtocol::V2);
  ASSERT_FALSE(outcome);
  const auto* transport = std::get_if<switch_error::Transport>(&outcome.error());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->text.starts_with("bad response body: ")) << transport->text;
}

// A null member is present but not a string, so it fails on its type, whereas an absent one fails
// as missing. A 204 counts as a success status, so its empty body is still parsed, and fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchBadBodyTest,
    ::testing::Values(BadBodyCase{"MissingDisplay", 200, R"({"protocol":"v2","connector_id":"c"})"},
                      BadBodyCase{"NullDisplay", 200, R"({"protocol":"v2","connector_id":"c","display_id":null})"},
                      BadBodyCase{"Repeated", 200,
                                  R"({"protocol":"v2","protocol":"v2","connector_id":"c","display_id":"d"})"},
                      BadBodyCase{"Empty", 204, ""}, BadBodyCase{"NotJson", 200, "<html>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three attempts are allowed, so the single recorded request shows that the status ended the loop
// and not the count.
TEST_F(SwitchTest, AClientErrorIsReturnedAfterTheFirstTry) {
  record_times({{.status = 401, .body = "no such token"}});
  auto outcome = call_retry(3);
  ASSERT_FALSE(outcome);
  const auto* status = std::get_if<switch_error::Status>(&outcome.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 401u);
  EXPECT_EQ(lw::protocol_switch::switch_error_text(outcome.error()),
            "switch route returned 401 Unauthorized: no such token");
  EXPECT_EQ(seen.size(), 1u);
}

// The one scripted answer serves all three requests. The waits grow as 500 ms times the number of
// the failed try, so the gaps are 500 and 1000 ms, and none follows the last failure.
TEST_F(SwitchTest, AServerErrorIsTriedThreeTimesWithGrowingWaits) {
  record_times({{.status = 503, .body = "busy"}});
  // A slow clock: each gap's 450 ms of slack is 360 ms of real time for an
  // answer to travel and the next request to arrive (the whole run, 1.2 s).
  step = 25ms;
  auto outcome = call_retry(3);
  ASSERT_FALSE(outcome);
  ASSERT_TRUE(std::holds_alternative<switch_error::Status>(outcome.error()));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(lw::test_support::gaps_are(seen, {500ms, 1000ms}));
}

// Zero is raised to one try, so the caller still gets a real result, here the 503.
TEST_F(SwitchTest, ZeroAttemptsMakeOneTry) {
  record_times({{.status = 503}});
  auto outcome = call_retry(0);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(seen.size(), 1u);
}

// A 502 is worth repeating and the second answer ends the loop early, so the third allowed try is
// never made.
TEST_F(SwitchTest, ARetriedFailureThenSuccessReturnsTheOutcome) {
  record_times({{.status = 502}, {.body = kOutcome}});
  auto outcome = call_retry(3);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->display_id, "d-1");
  EXPECT_EQ(seen.size(), 2u);
}

// The limit on virtual time alone: the clock moves only once the request
// has reached the hanging site and the limit is the one wait left, so the
// real time the request, and the cancelled request's ending, take on a
// loaded machine cannot move it.
TEST_F(SwitchTest, ASiteThatNeverAnswersFailsAfterTenSeconds) {
  server.script("POST", "/api/connector/switch", {.hang = true});
  const auto start = time.steady_now();
  // Shared with the coroutine, which fills it in while the test body goes on; it stays empty until
  // the switch has ended.
  auto result = std::make_shared<std::optional<std::expected<SwitchOutcome, SwitchError>>>();
  lw::test_support::TestTask switching(io, [&, result]() -> boost::asio::awaitable<void> {
    auto work = lw::protocol_switch::switch_protocol(server.url("/"), "tok", SiteProtocol::V2, time);
    result->emplace(co_await std::move(work));
  });
  // One sleeper means that the limit's own wait is in place; advancing the clock before that would
  // start the ten seconds late.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return server.request_count() == 1 && time.sleepers() == 1; }));
  EXPECT_EQ(time.next_deadline(), start + 10s);
  // Stops at 9,999 ms, one step short of the limit. The real time that follows gives a limit that
  // is too short the chance to show itself.
  time.advance(io, 10s - 1ms);
  lw::test_support::run_io_for(io, 50ms);
  EXPECT_FALSE(result->has_value()) << "ended before its limit";
  time.advance(io, 1ms);
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return result->has_value(); }));
  // The first star reaches the optional and the second the expected, whose truth value means
  // success.
  ASSERT_FALSE(**result);
  const auto* transport = std::get_if<switch_error::Transport>(&(*result)->error());
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->text, "no answer within 10 s");
  // The clock stands at exactly 9,999 + 1 ms after the start, so no other wait was needed to end
  // the call.
  EXPECT_EQ(time.steady_now() - start, 10s);
}

// A code without a known phrase gets a fixed placeholder. The separator is written even before an
// empty body, so the first text ends in a colon and a space.
TEST(SwitchStatusText, UnknownCodesSayTheyHaveNoPhrase) {
  SwitchError error = switch_error::Status{599, ""};
  EXPECT_EQ(lw::protocol_switch::switch_error_text(error), "switch route returned 599 <unknown status code>: ");
  SwitchError not_found = switch_error::Status{404, "x"};
  EXPECT_EQ(lw::protocol_switch::switch_error_text(not_found), "switch route returned 404 Not Found: x");
}

}  // namespace
