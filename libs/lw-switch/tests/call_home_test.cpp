/*
 * Tests the background task that asks the site to switch to v2 once the uplink is active. Each
 * test feeds the task through a link-status watch and a cancel token, then judges it by the
 * requests a fake server received and the log events captured. The settings decide first whether a
 * task starts at all; a started one waits for the state "active", makes the call with its retries
 * on virtual time, and logs one success or one failure. Cancelling it or closing the watch while
 * it waits ends it without a request or a log record.
 */
#include "lw/switch/call_home.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/virtual_drive.hpp"

namespace {

using namespace std::chrono_literals;
using lw::protocol_switch::CallHomeSettings;
using lw::uplink::LinkStatus;

constexpr const char* kSwitchPath = "/api/connector/switch";
constexpr const char* kDisabled = "switch call-home disabled ([v2] switch_call_home); skipping";
// The run of spaces belongs to the event text the tests search for, so tidying it here alone would
// break the match.
constexpr const char* kRolledBack =
    "V2 = 0 in the plugin config but the v2 connector is running;              NOT calling home \u2014 that would "
    "undo the operator's rollback";
constexpr const char* kBlank = "switch call-home skipped: Token or site_url empty";
constexpr const char* kSucceeded = "protocol switch call-home succeeded (display now routes to v2)";
constexpr const char* kFailed = "protocol switch call-home failed; uplink and playback are unaffected";

LinkStatus link_in(std::string state) {
  LinkStatus status;
  status.state = std::move(state);
  return status;
}

// Holds the task's surroundings: its executor, clock, site, link status, stop signal and log. A
// test changes these to steer the task.
class CallHomeTest : public ::testing::Test {
 protected:
  // The optional is empty when the settings rule the call out, so tests check it before they use
  // the task.
  std::optional<lw::core::Task<void>> start(CallHomeSettings settings) {
    return lw::protocol_switch::start_switch_call_home(io.get_executor(), std::move(settings), watch.receiver,
                                                      token, time);
  }
  CallHomeSettings settings() const { return {server.url("/"), "tok", true, true}; }
  // Runs the io context and the virtual clock together until the task is joined, so the waits
  // between retries pass without real waiting. A join that yields no value fails the test.
  void finish(const lw::core::Task<void>& task) {
    auto joined = lw::test_support::drive_virtual(io, time, task.join());
    EXPECT_TRUE(joined.has_value());
  }

  boost::asio::io_context io;
  lw::core::VirtualTime time;
  lw::fakes::Server server;
  // The link starts out as "connecting", so no call goes out until a test publishes "active".
  lw::core::Watch<LinkStatus> watch = lw::core::Watch<LinkStatus>::make(link_in("connecting"));
  lw::core::CancelToken token;
  lw::log::ScopedCapture capture;
};

// One configuration text and the decision it must lead to. The event is null exactly in the cases
// where the task starts.
struct SkipCase {
  const char* name;
  std::string ini;
  bool starts;
  const char* event;  // the skip's event, when skipped
};

class CallHomeSkipTest : public CallHomeTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(CallHomeSkipTest, DecidesFromTheSettings) {
  auto config = lw::config::parse_config(GetParam().ini);
  ASSERT_TRUE(config);
  auto task = start(lw::protocol_switch::call_home_settings(*config, server.url("/")));
  EXPECT_EQ(task.has_value(), GetParam().starts);
  if (GetParam().event) {
    auto events = capture.with_message(GetParam().event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "lumenweft_connector::switch_call_home");
    // Compared as a string_view, because comparing two character pointers would compare addresses
    // and not text.
    if (std::string_view(GetParam().event) == kBlank) {
      EXPECT_EQ(events[0].field("has_token"), "false");
      EXPECT_EQ(events[0].field("has_site_url"), "true");
    }
  }
  // The link never becomes active here, so a started task would wait on; the cancel lets finish()
  // join it.
  token.cancel();
  if (task) finish(*task);
  EXPECT_TRUE(server.requests().empty());
}

// SwitchedOff also sets V2=0 yet expects the disabled event, which fixes the order: the call-home
// switch is looked at before V2. The padded and upper-case values check that spaces and case do
// not matter. "maybe" is not one of the off words, so the task starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallHomeSkipTest,
    ::testing::Values(SkipCase{"SwitchedOff", "Token=tok\nV2=0\n[v2]\nswitch_call_home =  OFF \n", false, kDisabled},
                      SkipCase{"V2Zero", "Token=tok\nV2=0\n", false, kRolledBack},
                      SkipCase{"V2No", "Token=tok\nV2= No \n", false, kRolledBack},
                      SkipCase{"V2Off", "Token=tok\nV2=OFF\n", false, kRolledBack},
                      SkipCase{"V2False", "Token=tok\nV2=false\n", false, kRolledBack},
                      SkipCase{"BlankToken", "Token=   \n", false, kBlank},
                      SkipCase{"V2Absent", "Token=tok\n", true, nullptr},
                      SkipCase{"V2One", "Token=tok\nV2=1\n", true, nullptr},
                      SkipCase{"V2Other", "Token=tok\nV2=maybe\n", true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// "active" is published before the task starts, so the task has to act on the current state and
// not wait for a change. Two 503 answers use up two attempts and the third succeeds, which gives
// three requests and no failure event.
TEST_F(CallHomeTest, AnActiveLinkCallsAtOnceAndRetriesServerErrors) {
  watch.sender.send(link_in("active"));
  server.script_all("POST", kSwitchPath,
                    {{.status = 503}, {.status = 503},
                     {.body = R"({"protocol":"v2","connector_id":"c-9","display_id":"d-9"})"}});
  auto task = start(settings());
  ASSERT_TRUE(task);
  finish(*task);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].body, R"({"protocol":"v2"})");
  auto events = capture.with_message(kSucceeded);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("display_id"), "d-9");
  EXPECT_EQ(capture.count(kFailed), 0u);
}

// A 4xx ends the retries at once, so one request is seen, and the logged error carries both the
// status and the site's body.
TEST_F(CallHomeTest, ARefusalIsLoggedAfterOneRequest) {
  watch.sender.send(link_in("active"));
  server.script("POST", kSwitchPath, {.status = 401, .body = "bad token"});
  auto task = start(settings());
  ASSERT_TRUE(task);
  finish(*task);
  EXPECT_EQ(server.requests().size(), 1u);
  auto events = capture.with_message(kFailed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "switch route returned 401 Unauthorized: bad token");
}

TEST_F(CallHomeTest, TheCallFollowsTheLinkBecomingActive) {
  server.script("POST", kSwitchPath, {.body = R"({"protocol":"v2","connector_id":"c","display_id":"d"})"});
  auto task = start(settings());
  ASSERT_TRUE(task);
  // Gives the task time to run, so that the empty request list below shows it is waiting and not
  // merely that it has not begun.
  lw::test_support::run_io_for(io, 50ms);
  watch.sender.send(link_in("backing_off"));
  lw::test_support::run_io_for(io, 50ms);
  EXPECT_TRUE(server.requests().empty());
  watch.sender.send(link_in("active"));
  finish(*task);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(capture.count(kSucceeded), 1u);
}

// Stopping while still waiting for the link is a normal end: not even a skip or failure event may
// be logged.
TEST_F(CallHomeTest, StoppingBeforeTheLinkIsUpEndsSilently) {
  auto task = start(settings());
  ASSERT_TRUE(task);
  lw::test_support::run_io_for(io, 50ms);
  token.cancel();
  finish(*task);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(capture.records().empty());
}

// Moving the sender into a variable of its own block destroys it at the closing brace, which
// closes the watch. The task must then end by itself, as the token is never cancelled.
TEST_F(CallHomeTest, AClosedWatchEndsSilently) {
  auto task = start(settings());
  ASSERT_TRUE(task);
  lw::test_support::run_io_for(io, 20ms);
  { auto publisher_gone = std::move(watch.sender); }
  finish(*task);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
