/*
 * Drives a Provisioner through whole pairing runs and checks the state it publishes, the requests
 * it sends and the credential it saves. The flow tests script answers on a fake HTTP client, call
 * start_pairing(), then let ready work run with settle() and let waits come due on a virtual clock
 * with advance(). A run asks for a code, publishes it, polls for its status and ends as succeeded
 * or failed; a newer start or a cancelled token silences it. Further tables cover the text, host
 * name and in-progress helpers, and the last test uses a real loopback server.
 */
#include "lw/provision/pairing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "lw/config/config.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/outside_numbers.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "provision_rig.hpp"

namespace lw::provision {
namespace {

using namespace std::chrono_literals;
using net::HttpErrorKind;
using net::testing::FakeAnswer;
using testing::ProvisionRig;
using testing::SavingRig;

}  // namespace

// Stands in lw::provision and not in the unnamed namespace, because argument-dependent lookup for
// the state types searches their own namespace and does not look into an unnamed one inside it.
// Show needs an overload for each state: std::visit does not compile when one is left uncovered.
void PrintTo(const PairingState& state, std::ostream* os) {
  struct Show {
    std::ostream* os;
    void operator()(const PairingIdle&) const { *os << "Idle"; }
    void operator()(const PairingRequesting&) const { *os << "Requesting"; }
    void operator()(const PairingAwaitingApproval& a) const {
      *os << "AwaitingApproval{" << a.user_code << ", " << a.verification_uri_complete << ", " << a.expires_at << "}";
    }
    void operator()(const PairingSucceeded& s) const { *os << "Succeeded{" << s.display_id << "}"; }
    void operator()(const PairingFailed& f) const { *os << "Failed{" << f.reason << "}"; }
  };
  std::visit(Show{os}, state);
}

namespace {

constexpr std::string_view kApi = "https://edge.example/";
constexpr std::string_view kStartPath = "/device/pairing/start";
constexpr std::string_view kStatusPath = "/device/pairing/status";

// The default addresses end in one and two slashes on purpose for the checks: the expected URLs
// further down have a single slash before the path, so trimming is exercised by each test that
// compares them.
PairingSettings settings(std::string api = std::string(kApi), std::string site = "https://site.example//") {
  return PairingSettings{.api_base = std::move(api),
                         .site_base = std::move(site),
                         .device_class = "fpp_connector",
                         .hw_model = "STAGE (FPP)",
                         .app_version = "2.2.0"};
}

// id and code are pasted in without escaping, so they must already be valid inside a JSON string.
// extra is raw member text without a leading comma; a second "code" in it gives the
// duplicate-field case.
std::string start_answer(std::string_view id, std::string_view code, std::string_view extra = "") {
  std::string out = R"({"pairing_id":")" + std::string(id) + R"(","code":")" + std::string(code) + '"';
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// A Provisioner over the rig, saving into `saved` (or failing with
// `save_error` when set).
struct PairingRig : SavingRig {
  std::shared_ptr<Provisioner> provisioner;

  // The runtime, the saver and the cancel token come from the base class, which is complete before
  // this body runs.
  explicit PairingRig(PairingSettings s = settings()) {
    provisioner = new_provisioner(runtime(), std::move(s), recording_saver(), cancel);
  }
  // stop() runs while the provisioner member still exists, since members are destroyed after the
  // destructor body.
  ~PairingRig() { stop(); }

  // Matches by the end of the URL, so it works for any base address. The order of sending is kept,
  // which lets tests index the result.
  std::vector<net::testing::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<net::testing::RecordedRequest> out;
    for (auto& r : http->requests())
      if (r.url.ends_with(path)) out.push_back(r);
    return out;
  }
  PairingState status() const { return provisioner->pairing_status(); }
};

TEST(Provisioner, StatusBeforeAnyStartIsIdleAndRunIdZero) {
  PairingRig rig;
  EXPECT_EQ(rig.status(), PairingState(PairingIdle{}));
  // The first start gets number 1, so 0 means that no run was made yet.
  EXPECT_EQ(rig.provisioner->pairing_run_id(), 0u);
}

// ---- Poll waits.

struct PollWaitCase {
  std::string name;
  std::string start_extra;       // members added to the start answer
  std::chrono::milliseconds first_wait;
};
void PrintTo(const PollWaitCase& c, std::ostream* os) { *os << c.name; }

class PollWait : public ::testing::TestWithParam<PollWaitCase> {};

// The wait before a poll comes from the latest answer and is not carried over from the start. For
// asked_1500 the polls fall at 1500 ms, at 4500 ms (the first pending names no interval, so 3000
// more) and at 5700 ms (the second asks for 1200).
TEST_P(PollWait, FirstPollComesAfterTheAskedWaitAndPendingAsksAgain) {
  const auto& c = GetParam();
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("p1", "ABCD", c.start_extra)));
  rig.http->script("POST", std::string(kStatusPath), FakeAnswer::ok(200, R"({"state":"pending"})"));
  rig.http->script("POST", std::string(kStatusPath),
                   FakeAnswer::ok(200, R"({"state":"pending","poll_interval_ms":1200})"));
  rig.http->script("POST", std::string(kStatusPath), FakeAnswer::ok(200, R"({"state":"pending"})"));

  // The returned state is Requesting, whatever the scripted answer says; the answer takes effect
  // in settle().
  EXPECT_EQ(rig.provisioner->start_pairing(), PairingState(PairingRequesting{}));
  rig.settle();
  ASSERT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));

  // Stops one millisecond short of the deadline, then crosses it, so a poll that is early or late
  // by 1 ms fails the test.
  rig.advance(c.first_wait - 1ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 0u);
  rig.advance(1ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 1u);
  // "pending" without an interval: the default 3000 ms.
  rig.advance(2999ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 1u);
  rig.advance(1ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 2u);
  // "pending" with 1200 ms.
  rig.advance(1199ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 2u);
  rig.advance(1ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 3u);
  ASSERT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));
}

// An interval of 0 is a value and not an absence: it is raised to the floor of 1000 ms, while a
// missing one gets the default of 3000 ms.
INSTANTIATE_TEST_SUITE_P(Table, PollWait,
                         ::testing::Values(PollWaitCase{"absent_waits_3000", "", 3000ms},
                                           PollWaitCase{"below_floor_waits_1000", R"("poll_interval_ms":200)", 1000ms},
                                           PollWaitCase{"asked_1500", R"("poll_interval_ms":1500)", 1500ms},
                                           PollWaitCase{"zero_waits_1000", R"("poll_interval_ms":0)", 1000ms}),
                         [](const auto& info) { return info.param.name; });

// The interval is 2^64 - 1 ms, more than a signed 64-bit count can hold. Turned into a deadline
// without a cap it could land in the past and poll at once, so fifty virtual years must pass
// without a poll.
TEST(PairingFlow, AHugePollIntervalWaitsLongWithoutOverflow) {
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath),
                   FakeAnswer::ok(200, start_answer("p", "C", R"("poll_interval_ms":18446744073709551615)")));
  rig.provisioner->start_pairing();
  rig.advance(24h * 365 * 50);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 0u);
  EXPECT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));
}

// The service's poll_interval_ms at every size the wire carries: the first
// poll never comes before the floor (1 s), comes after the asked wait when
// that is sane, and a wait longer than the clock can count polls no more
// within fifty years (a wrapped deadline polled at once, again and again).
class PollWaitNumbers : public ::testing::TestWithParam<test_support::OutsideNumber> {};

TEST_P(PollWaitNumbers, FirstPollNeverBeforeTheFloorNorTheAskedWait) {
  const test_support::OutsideNumber& n = GetParam();
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath),
                   FakeAnswer::ok(200, start_answer("p", "C", R"("poll_interval_ms":)" + n.text)));
  // Repeating the last answer keeps surplus requests answered, so a run that polls too often shows
  // up in the request counts.
  rig.http->repeat_last("POST", std::string(kStartPath));
  rig.http->script("POST", std::string(kStatusPath), FakeAnswer::ok(200, R"({"state":"pending"})"));
  rig.http->repeat_last("POST", std::string(kStatusPath));
  rig.provisioner->start_pairing();
  rig.settle();
  ASSERT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));
  rig.advance(999ms);
  EXPECT_EQ(rig.requests_to(kStatusPath).size(), 0u);
  // A wait past a century is a century (the clock's arithmetic must not
  // overflow); any shorter one is kept, 2^32 ms (49.7 days) too.
  constexpr std::uint64_t kCenturyMs = 100ULL * 365 * 24 * 3600 * 1000;
  // kCenturyMs is 3,153,600,000,000 ms, counting years of 365 days. Above it the exact wait is not
  // checked; the test looks at fifty years, half the cap, and expects silence.
  if (n.value <= kCenturyMs) {
    // 999 ms have passed already, so just the rest is added. A value of 2000 advances 1001 ms to
    // reach 2000; a value of 0 is raised to 1000 and advances 1 ms.
    rig.advance(std::chrono::milliseconds(std::max<std::uint64_t>(n.value, 1000)) - 999ms);
    // Exactly one: the pending answer names no interval, so a second poll would be due 3000 ms
    // later.
    EXPECT_EQ(rig.requests_to(kStatusPath).size(), 1u);
  } else {
    rig.advance(24h * 365 * 50);
    EXPECT_EQ(rig.requests_to(kStatusPath).size(), 0u);
    EXPECT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PollWaitNumbers, ::testing::ValuesIn(test_support::outside_numbers(86'400'000)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

TEST(PairingFlow, PublishesTheCodeAndClaimLinkAndSendsOrderedBodies) {
  log::ScopedCapture capture;
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath),
                   FakeAnswer::ok(200, start_answer("p-9", "AB12CD34", R"("expires_at_unix_ms":1767225700000)")));
  rig.http->repeat_last("POST", std::string(kStatusPath));
  rig.http->script("POST", std::string(kStatusPath), FakeAnswer::ok(200, R"({"state":"pending"})"));
  rig.provisioner->start_pairing();
  rig.settle();
  // The link is the site without its trailing slashes, the dashboard path and the code. The expiry
  // is passed on as the service sent it, in Unix milliseconds.
  EXPECT_EQ(rig.status(), PairingState(PairingAwaitingApproval{
                              .user_code = "AB12CD34",
                              .verification_uri_complete = "https://site.example/dashboard/devices?code=AB12CD34",
                              .expires_at = 1767225700000}));
  // The start answer names no interval, so the default of 3 s brings exactly one poll.
  rig.advance(3s);

  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://edge.example/device/pairing/start");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  // 17 is the length of the text "device_secret":" with its three quotes, so the cut begins at the
  // first digit. The secret is random, so the test takes it from the request and builds the
  // expected bodies around it.
  const std::string secret = requests[0].body.substr(requests[0].body.find("\"device_secret\":\"") + 17, 64);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Members are in alphabetical order with no white space, and the comparison is of the whole
  // text. The last piece uses the raw string delimiter x because the )" after FPP would end a
  // plain raw string.
  EXPECT_EQ(requests[0].body, R"({"app_version":"2.2.0","device_class":"fpp_connector","device_secret":")" + secret +
                                  R"x(","hw_model":"STAGE (FPP)"})x");
  EXPECT_EQ(requests[1].url, "https://edge.example/device/pairing/status");
  // The poll repeats the secret of the start request along with the pairing id that the service
  // gave.
  EXPECT_EQ(requests[1].body, R"({"device_secret":")" + secret + R"(","pairing_id":"p-9"})");

  const auto logged = capture.with_message("pairing code issued");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "lw_provision::pairing");
  EXPECT_EQ(logged[0].field("code"), "AB12CD34");
  EXPECT_EQ(logged[0].field("claim_url"), "https://site.example/dashboard/devices?code=AB12CD34");
  // The code is for people to read and is logged, but the device secret must not turn up in any
  // field of any captured record.
  for (const auto& record : capture.records())
    for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
}

TEST(PairingFlow, AbsentExpiryPublishesZero) {
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("p", "C")));
  rig.provisioner->start_pairing();
  rig.settle();
  // Held in a local because std::get_if returns a pointer into the variant, and status() hands out
  // a temporary that would be gone by the next line.
  const PairingState state = rig.status();
  const auto* awaiting = std::get_if<PairingAwaitingApproval>(&state);
  ASSERT_NE(awaiting, nullptr);
  // 0 stands for "no expiry given"; pairing_in_progress() takes such a code as open however late
  // it is.
  EXPECT_EQ(awaiting->expires_at, 0u);
}

// A 410 on a status poll means the code has expired, and the run asks for a fresh one by itself.
// Each round is one start and one poll a second later, so ten rounds make 20 requests, and the
// tenth expiry ends the run.
TEST(PairingFlow, TenExpiredCodesGiveTheFixedFailure) {
  log::ScopedCapture capture;
  PairingRig rig;
  for (int i = 0; i < 10; ++i) {
    rig.http->script("POST", std::string(kStartPath),
                     FakeAnswer::ok(200, start_answer("p" + std::to_string(i), "C" + std::to_string(i),
                                                      R"("poll_interval_ms":1000)")));
    rig.http->script("POST", std::string(kStatusPath), FakeAnswer::ok(410, "gone"));
  }
  rig.provisioner->start_pairing();
  for (int i = 0; i < 10; ++i) {
    rig.settle();
    if (i < 9) {
      ASSERT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status())) << i;
    }
    rig.advance(1s);
  }
  EXPECT_EQ(rig.status(), PairingState(PairingFailed{std::string(kTooManyExpiredCodes)}));
  // The text is spelled out besides the constant, so a change to kTooManyExpiredCodes is noticed
  // here. The three escaped bytes are a dash in UTF-8.
  EXPECT_EQ(std::get<PairingFailed>(rig.status()).reason, "pairing code expired too many times \xE2\x80\x94 try again");

  const auto starts = rig.requests_to(kStartPath);
  ASSERT_EQ(starts.size(), 10u);
  std::set<std::string> secrets;
  // The other members of the start body are the same each time, so ten different bodies mean ten
  // different secrets.
  for (const auto& s : starts) secrets.insert(s.body);
  EXPECT_EQ(secrets.size(), 10u) << "every code gets a fresh device secret";
  const auto expired = capture.with_message("pairing code expired \xE2\x80\x94 minting a fresh one");
  // Nine and not ten: the tenth expiry mints no new code. This ending does not log "pairing
  // failed" either, unlike the cases of the PairingFailure table.
  ASSERT_EQ(expired.size(), 9u);
  for (std::size_t i = 0; i < expired.size(); ++i) EXPECT_EQ(expired[i].field("attempt"), std::to_string(i + 1));
  EXPECT_EQ(capture.count("pairing failed"), 0u);
  rig.advance(1h);
  EXPECT_EQ(rig.http->request_count(), 20u);
}

// ---- Claims: the credential reaches the configuration file and the link.

TEST(PairingFlow, AClaimSavesTheCredentialAndTheLinkPicksItUpWithoutARestart) {
  // This test joins the real saver, a real file and a coroutine in the place of the link; the HTTP
  // answers alone are scripted. It uses ProvisionRig and not PairingRig, whose saver just records.
  log::ScopedCapture capture;
  // This thread drives the runtime: the file write must happen elsewhere
  // (the atomic writer asserts so in this build).
  core::IoThreadScope io_thread;
  test_support::TempDir dir;
  const auto path = dir.path() / "plugin.fpp-lumenweft";
  { std::ofstream(path) << "Token = v1\r\n[v2]\r\nplayer = fpp\r\n"; }
  core::Notify credentials_changed;

  ProvisionRig base;
  core::CancelToken cancel;
  auto provisioner = new_provisioner(base.runtime(), settings(), make_credential_saver(path, credentials_changed),
                                     cancel);
  base.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("p", "CODE")));
  base.http->script("POST", std::string(kStatusPath),
                    FakeAnswer::ok(200, R"({"state":"claimed","device_token":"dev-tok","display_id":"disp-1"})"));

  // What the link's credential watcher does: wait for the wake-up, read the
  // saved configuration, hand the device token to the session.
  auto [handoff_tx, handoff_rx] = core::Watch<std::optional<std::string>>::make(std::nullopt);
  // What the coroutine needs goes in as parameters, which are kept in its frame. Captures would
  // live in the lambda object, a temporary that is gone at the end of this statement, before the
  // coroutine resumes.
  auto watcher = core::spawn(base.io, [](core::Notify changed, std::filesystem::path file,
                                         core::WatchSender<std::optional<std::string>> handoff)
                                          -> boost::asio::awaitable<void> {
    co_await changed.notified();
    auto config = config::read_config(file);
    handoff.send(config ? config->device_token : std::nullopt);
  }(credentials_changed, path, std::move(handoff_tx)));

  provisioner->start_pairing();
  // One step of 3 s covers the default wait, the poll, the save and the wake-up of the watcher.
  base.advance(3s);
  EXPECT_EQ(provisioner->pairing_status(), PairingState(PairingSucceeded{"disp-1"}))
      << (std::holds_alternative<PairingFailed>(provisioner->pairing_status())
              ? std::get<PairingFailed>(provisioner->pairing_status()).reason
              : "");
  // The watcher waits once and returns, so being finished means that the save woke it. The token
  // it handed on was read back from the file, so the write came before the wake-up.
  EXPECT_TRUE(watcher.is_finished());
  EXPECT_EQ(handoff_rx.get(), "dev-tok");

  auto config = config::read_config(path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->device_token, "dev-tok");
  EXPECT_EQ(config->display_id, "disp-1");
  EXPECT_EQ(config->Token, "v1");
  const auto linked = capture.with_message("connector linked");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].field("display_id"), "disp-1");
  // The display id may be logged, as just checked, but the device token must not appear in any
  // field.
  for (const auto& record : capture.records())
    for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find("dev-tok"), std::string::npos) << name;
  cancel.cancel();
  base.settle();
}

TEST(PairingFlow, ASaverThatCannotWriteFailsTheRunWithItsText) {
  test_support::TempDir dir;
  ProvisionRig base;
  core::Notify changed;
  bool woken = false;
  // The flag records a wake-up that must not come: a failed save has nothing new for a watcher to
  // read.
  auto waiter = core::spawn(base.io, [](core::Notify n, bool* flag) -> boost::asio::awaitable<void> {
    co_await n.notified();
    *flag = true;
  }(changed, &woken));
  // A folder where the file should be: the save cannot read it.
  auto provisioner = new_provisioner(base.runtime(), settings(), make_credential_saver(dir.path(), changed), {});
  base.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("p", "CODE")));
  base.http->script("POST", std::string(kStatusPath),
                    FakeAnswer::ok(200, R"({"state":"claimed","device_token":"t","display_id":"d"})"));
  provisioner->start_pairing();
  base.advance(3s);
  const PairingState state = provisioner->pairing_status();
  const auto* failed = std::get_if<PairingFailed>(&state);
  ASSERT_NE(failed, nullptr);
  // The run puts its own words in front of the saver's error. Just the fixed part is compared,
  // since the rest is the text of the failed read.
  EXPECT_TRUE(failed->reason.starts_with("this connector could not save its config: ")) << failed->reason;
  EXPECT_FALSE(woken);
  // The waiter still waits and holds a pointer to a local of this test, so it is aborted and given
  // a turn to end before the test returns.
  waiter.abort();
  base.settle();
}

// ---- A newer start silences the older run.

TEST(Provisioner, ASecondStartSilencesTheFirstRun) {
  // Both starts are answered with a code, but one status answer is scripted. It belongs to the
  // second run, since the first one is replaced while it sleeps before its first poll.
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("first", "AAAA")));
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("second", "BBBB")));
  rig.http->script("POST", std::string(kStatusPath),
                   FakeAnswer::ok(200, R"({"state":"claimed","device_token":"t2","display_id":"d2"})"));

  rig.provisioner->start_pairing();
  rig.settle();
  ASSERT_EQ(std::get<PairingAwaitingApproval>(rig.status()).user_code, "AAAA");
  EXPECT_EQ(rig.provisioner->start_pairing(), PairingState(PairingRequesting{}));
  // The number and the Requesting state change inside start_pairing() itself, before the
  // io_context runs again.
  EXPECT_EQ(rig.provisioner->pairing_run_id(), 2u);
  rig.settle();
  ASSERT_EQ(std::get<PairingAwaitingApproval>(rig.status()).user_code, "BBBB");

  // Long enough for both runs: the first would have polled at 3 s had it gone on, and the second
  // polls 3 s after its own start.
  rig.advance(10s);
  const auto polls = rig.requests_to(kStatusPath);
  ASSERT_EQ(polls.size(), 1u) << "the first run sends nothing after it was replaced";
  EXPECT_NE(polls[0].body.find(R"("pairing_id":"second")"), std::string::npos);
  EXPECT_EQ(rig.saved, (std::vector<std::pair<std::string, std::string>>{{"t2", "d2"}}));
  EXPECT_EQ(rig.status(), PairingState(PairingSucceeded{"d2"}));
}

TEST(Provisioner, StartsFromManyThreadsNumberEveryRunOnce) {
  PairingRig rig;
  // No start request gets an answer, so no run can go past Requesting and the test is about the
  // numbering alone.
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::hanging());
  rig.http->repeat_last("POST", std::string(kStartPath));
  // Keeps io.run() from returning in a moment when no caller has queued work yet.
  auto guard = boost::asio::make_work_guard(rig.io);
  std::thread runner([&] { rig.io.run(); });
  std::vector<std::thread> callers;
  // Four threads with 25 starts each make 100 runs. Two calls that drew the same number would
  // leave the last id below 100.
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        rig.provisioner->start_pairing();
        (void)rig.provisioner->pairing_status();
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(rig.provisioner->pairing_run_id(), 100u);
  EXPECT_FALSE(std::holds_alternative<PairingIdle>(rig.status())) << "the newest run is the current one";
  // The order matters: cancelling ends the hanging runs, dropping the guard lets io.run() return
  // when its work is gone, and only then can join() come back.
  rig.cancel.cancel();
  guard.reset();
  runner.join();
}

// Traced in virtual time: the first run polls at 1.0 s and its claim is due at 1.5 s; the second
// start comes at 1.0 s; at 2.0 s the claim has arrived and must be dropped. The second start
// hangs, so Requesting is the state of the newer run.
TEST(Provisioner, AClaimArrivingAfterANewerStartSavesAndPublishesNothing) {
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath),
                   FakeAnswer::ok(200, start_answer("first", "AAAA", R"("poll_interval_ms":1000)")));
  rig.http->script("POST", std::string(kStatusPath),
                   FakeAnswer::ok(200, R"({"state":"claimed","device_token":"t1","display_id":"d1"})").after(500ms));
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::hanging());
  rig.provisioner->start_pairing();
  rig.settle();
  rig.advance(1s);  // the first run's poll is under way
  ASSERT_EQ(rig.requests_to(kStatusPath).size(), 1u);
  rig.provisioner->start_pairing();
  rig.advance(1s);  // the claim arrives
  // The saver must not be called for a replaced run, or the old credential would be stored while a
  // new pairing is under way.
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_EQ(rig.status(), PairingState(PairingRequesting{}));
}

TEST(Provisioner, CancellingTheRunsTokenEndsAPollInFlight) {
  PairingRig rig;
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("p", "C")));
  rig.http->script("POST", std::string(kStatusPath), FakeAnswer::hanging());
  rig.provisioner->start_pairing();
  // The default wait is over, so the status poll is sent and hangs.
  rig.advance(3s);
  rig.cancel.cancel();
  rig.advance(1h);
  // One start and one poll: the hour after the cancel brings no further request.
  EXPECT_EQ(rig.http->request_count(), 2u);
  EXPECT_TRUE(rig.saved.empty());
  // A cancelled run publishes no failure. The last state stays as it was.
  EXPECT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));
}

// ---- Failures.

struct FailureCase {
  std::string name;
  // Answers for the start and the status path, served in order. A case must list exactly what the
  // run will use, because the test compares the request count with the two sizes added.
  std::vector<FakeAnswer> starts;
  std::vector<FakeAnswer> polls;
  std::string reason;  // expected, or its beginning when `prefix`
  bool prefix = false;
  // Changed by the plain http case alone, which must be refused before any request and so has both
  // lists empty.
  std::string api = std::string(kApi);
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PairingFailure : public ::testing::TestWithParam<FailureCase> {};

// Checks what the failures of the table have in common: the reason is published, the same text is
// logged once as a warning, nothing is saved, and an hour later no request has been added.
TEST_P(PairingFailure, EndsTheRunWithItsReason) {
  const auto& c = GetParam();
  log::ScopedCapture capture;
  PairingRig rig(settings(c.api));
  for (const auto& a : c.starts) rig.http->script("POST", std::string(kStartPath), a);
  for (const auto& a : c.polls) rig.http->script("POST", std::string(kStatusPath), a);
  rig.provisioner->start_pairing();
  // 5 s covers the default wait of 3 s before the first poll. A case that fails at the start has
  // ended long before.
  rig.advance(5s);
  const PairingState state = rig.status();
  const auto* failed = std::get_if<PairingFailed>(&state);
  ASSERT_NE(failed, nullptr);
  if (c.prefix) {
    EXPECT_TRUE(failed->reason.starts_with(c.reason)) << failed->reason;
  } else {
    EXPECT_EQ(failed->reason, c.reason);
  }
  const auto logged = capture.with_message("pairing failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::warn);
  EXPECT_EQ(logged[0].field("reason"), failed->reason);
  EXPECT_TRUE(rig.saved.empty());
  rig.advance(1h);
  EXPECT_EQ(rig.http->request_count(), c.starts.size() + c.polls.size()) << "no retry by itself";
}

// Names no interval, so the first poll comes after 3 s.
FakeAnswer code_issued() { return FakeAnswer::ok(200, start_answer("p", "C")); }

// A 410 to the start is a plain refusal; it means an expired code just for a status poll. State
// words are matched with their case, so PENDING and Claimed are unexpected. An unknown word is
// clipped in the message: of 60 letters and an accented one, 48 letters remain. An empty
// display_id counts as missing. The JSON shape cases compare the beginning of the reason, so text
// after the message may change.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingFailure,
    ::testing::Values(
        FailureCase{"start_500", {FakeAnswer::ok(500, "oops")}, {}, "pairing start refused: HTTP 500"},
        FailureCase{"start_410_is_a_refusal", {FakeAnswer::ok(410)}, {}, "pairing start refused: HTTP 410"},
        FailureCase{"start_unreachable", {FakeAnswer::error(HttpErrorKind::connect, "no route")}, {},
                    "pairing start unreachable: no route"},
        FailureCase{"start_body_too_large", {FakeAnswer::ok(200, std::string(70000, 'x'))}, {},
                    "pairing start body: ", true},
        FailureCase{"start_missing_code", {FakeAnswer::ok(200, R"({"pairing_id":"p"})")}, {},
                    "pairing start response shape: missing field `code`", true},
        FailureCase{"start_negative_interval", {FakeAnswer::ok(200, start_answer("p", "C", R"("poll_interval_ms":-1)"))},
                    {}, "pairing start response shape: invalid value: integer `-1`, expected u64", true},
        FailureCase{"start_null_expiry", {FakeAnswer::ok(200, start_answer("p", "C", R"("expires_at_unix_ms":null)"))},
                    {}, "pairing start response shape: invalid type: null, expected u64", true},
        FailureCase{"start_duplicate_code", {FakeAnswer::ok(200, start_answer("p", "C", R"("code":"D")"))}, {},
                    "pairing start response shape: duplicate field `code`", true},
        FailureCase{"status_503", {code_issued()}, {FakeAnswer::ok(503, R"({"state":"pending"})")},
                    "pairing status refused: HTTP 503"},
        FailureCase{"status_unreachable", {code_issued()}, {FakeAnswer::error(HttpErrorKind::timeout, "timed out")},
                    "pairing status unreachable: timed out"},
        FailureCase{"status_capitals", {code_issued()}, {FakeAnswer::ok(200, R"({"state":"PENDING"})")},
                    "unexpected pairing state 'PENDING'"},
        FailureCase{"status_capital_first", {code_issued()}, {FakeAnswer::ok(200, R"({"state":"Claimed"})")},
                    "unexpected pairing state 'Claimed'"},
        FailureCase{"status_word_clipped", {code_issued()},
                    {FakeAnswer::ok(200, R"({"state":")" + std::string(60, 'w') + "\u00e9\"}")},
                    "unexpected pairing state '" + std::string(48, 'w') + "'"},
        FailureCase{"status_null_token", {code_issued()}, {FakeAnswer::ok(200, R"({"state":"claimed","device_token":null})")},
                    "pairing status response shape: invalid type: null, expected a string", true},
        FailureCase{"claimed_without_display", {code_issued()},
                    {FakeAnswer::ok(200, R"({"state":"claimed","device_token":"t","display_id":""})")},
                    "claimed response missing token or display"},
        FailureCase{"claimed_without_token", {code_issued()}, {FakeAnswer::ok(200, R"({"state":"claimed","display_id":"d"})")},
                    "claimed response missing token or display"},
        FailureCase{"plain_http_service_refused", {}, {}, "pairing refused: http://edge.example", true,
                    "http://edge.example"}),
    [](const auto& info) { return info.param.name; });

TEST(PairingFlow, PlainHttpToLoopbackIsAllowed) {
  // Plain http is refused for a remote host in the table above; a loopback address is the
  // exception.
  PairingRig rig(settings("http://127.0.0.1:9/"));
  rig.http->script("POST", "http://127.0.0.1:9/device/pairing/start", code_issued());
  rig.provisioner->start_pairing();
  rig.settle();
  EXPECT_TRUE(std::holds_alternative<PairingAwaitingApproval>(rig.status()));
}

TEST(PairingFlow, AClientThatCannotBeBuiltFails) {
  ProvisionRig base;
  auto runtime = base.runtime();
  // Replaces the factory in this copy of the runtime, so the fake client of the rig is not handed
  // out.
  runtime.make_client = []() -> std::expected<net::HttpClientPtr, std::string> {
    return std::unexpected(std::string("http client: no TLS"));
  };
  // No saver is needed: the run ends before it has a client, let alone a credential.
  auto provisioner = new_provisioner(runtime, settings(), {}, {});
  provisioner->start_pairing();
  base.settle();
  // The factory's error becomes the reason as it is, with nothing put in front.
  EXPECT_EQ(provisioner->pairing_status(), PairingState(PairingFailed{"http client: no TLS"}));
  EXPECT_EQ(base.http->request_count(), 0u);
}

// A run is owned by the provisioner: one that throws is logged with its
// name and ends only itself; the next run starts as usual.
TEST(PairingFlow, ARunThatThrowsIsLoggedByNameAndTheNextRunStarts) {
  log::ScopedCapture capture;
  ProvisionRig base;
  auto runtime = base.runtime();
  // Shared between the test and the factory, so the test can change the behaviour after the
  // factory was handed to the provisioner.
  auto broken = std::make_shared<bool>(true);
  runtime.make_client = [broken]() -> std::expected<net::HttpClientPtr, std::string> {
    if (*broken) throw std::runtime_error("client factory broke");
    // The second run fails too, but in the ordinary way and with its own text, which shows that
    // the factory was called again.
    return std::unexpected(std::string("http client: no TLS"));
  };
  auto provisioner = new_provisioner(runtime, settings(), {}, {});
  provisioner->start_pairing();
  base.settle();
  // The exception does not reach settle(). It ends up in one error record that names the task and
  // says what follows.
  const auto failed = capture.with_message("task failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("task"), "pairing run");
  EXPECT_EQ(failed[0].field("error"), "task threw \"client factory broke\"");
  EXPECT_EQ(failed[0].field("next"), "the run ends");

  *broken = false;
  provisioner->start_pairing();
  base.settle();
  EXPECT_EQ(provisioner->pairing_status(), PairingState(PairingFailed{"http client: no TLS"}));
}

TEST(PairingFlow, ALongSaveFailureIsClippedTo160Characters) {
  log::ScopedCapture capture;
  PairingRig rig;
  // The saver of the rig fails with this text when it is called.
  rig.save_error = std::string(300, 'e');
  rig.http->script("POST", std::string(kStartPath), code_issued());
  rig.http->script("POST", std::string(kStatusPath),
                   FakeAnswer::ok(200, R"({"state":"claimed","device_token":"t","display_id":"d"})"));
  rig.provisioner->start_pairing();
  rig.advance(3s);
  // The limit counts the whole reason with its beginning: the fixed words take 42 characters, so
  // 118 of the 300 letters are left.
  const std::string expected = ("this connector could not save its config: " + std::string(300, 'e')).substr(0, 160);
  EXPECT_EQ(rig.status(), PairingState(PairingFailed{expected}));
  EXPECT_EQ(capture.with_message("pairing failed").at(0).field("reason"), expected);
}

// ---- Texts.

struct ClipCase {
  std::string name, text;
  // Counts characters of the result, not bytes of the input.
  std::size_t n;
  std::string expected;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }
class ClipPrintable : public ::testing::TestWithParam<ClipCase> {};
TEST_P(ClipPrintable, KeepsPrintableAsciiAndCountsCharacters) {
  EXPECT_EQ(clip_printable(GetParam().text, GetParam().n), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ClipPrintable,
    ::testing::Values(ClipCase{"short_code_unchanged", "AB-12 cd~", 16, "AB-12 cd~"},
                      ClipCase{"long_code_cut", "ABCDEFGHIJKLMNOPQRST", 16, "ABCDEFGHIJKLMNOP"},
                      ClipCase{"non_ascii_letter", "\xC3\x84" "B", 16, "?B"},
                      ClipCase{"multibyte_counts_once", "\xE2\x80\x94\xE2\x80\x94xyz", 3, "??x"},
                      ClipCase{"control_and_del", "a\tb\x7f", 16, "a?b?"},
                      ClipCase{"invalid_byte", "a\xFFz", 16, "a?z"},
                      ClipCase{"empty", "", 16, ""}),
    [](const auto& info) { return info.param.name; });

TEST(PairingFlow, ClaimLinkUsesTheClippedCodeAfterTheTrimmedSite) {
  PairingRig rig(settings(std::string(kApi), "https://site.example///"));
  // The code has 19 characters. Clipping to 16 leaves the question mark for the first letter and
  // the 15 letters B to P. That question mark goes into the link as it is, without percent
  // encoding.
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(200, start_answer("p", "\xC3\x84" "BCDEFGHIJKLMNOPQRS")));
  rig.provisioner->start_pairing();
  rig.settle();
  EXPECT_EQ(std::get<PairingAwaitingApproval>(rig.status()).verification_uri_complete,
            "https://site.example/dashboard/devices?code=?BCDEFGHIJKLMNOP");
}

TEST(DeviceSecret, IsSixtyFourLowercaseHexDigitsOfTheRandomBytes) {
  // Two generators with the same seed give the same bytes, which makes the secret repeatable here.
  core::SeededRandom a(1), b(1);
  const std::string secret = draw_device_secret(a);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secret, draw_device_secret(b));
  // The second draw from the same generator differs, because each draw moves it on.
  EXPECT_NE(secret, draw_device_secret(a));
}

// ---- The host name sent as hw_model.

class HostName : public ::testing::Test {
 protected:
  // Clears both variables so that the name of the machine running the tests cannot leak into a
  // result.
  void SetUp() override {
    for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
      const char* v = std::getenv(name);
      // The value is copied before unsetenv(), since the pointer from getenv() need not stay valid
      // after the environment changes.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // The 1 lets setenv() overwrite what the test has set. A variable that was absent before is
      // removed again and not left as an empty one.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  test_support::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HostName, BlankHostnameFallsToComputername) {
  ::setenv("HOSTNAME", "  \t ", 1);
  ::setenv("COMPUTERNAME", " STAGE ", 1);
  // A value of nothing but white space counts as missing, and the name that is used is trimmed. No
  // file called "none" was made, so the file cannot supply a name here.
  EXPECT_EQ(local_host_name(player_label(config::PlayerKind::Fpp), dir_.path() / "none"), "STAGE (FPP)");
}

TEST_F(HostName, WithoutAnyHostNameTheLabelNamesTheConnector) {
  // Without a name the label is not put in brackets but leads the text.
  EXPECT_EQ(local_host_name(player_label(config::PlayerKind::Lor), dir_.path() / "none"), "LOR Connector");
}

TEST_F(HostName, TheHostnameFileIsTheLastSource) {
  { std::ofstream(dir_.path() / "hostname") << "  mediapc\n"; }
  // The file's spaces and line end are trimmed. It is used while both variables are unset; once
  // HOSTNAME is set it wins, although the file is still there.
  EXPECT_EQ(local_host_name(player_label(config::PlayerKind::Xschedule), dir_.path() / "hostname"),
            "mediapc (xSchedule)");
  ::setenv("HOSTNAME", "MEDIAPC", 1);
  EXPECT_EQ(local_host_name(player_label(config::PlayerKind::Ezplayer), dir_.path() / "hostname"),
            "MEDIAPC (EZPlayer)");
}

// ---- Pairing in progress, as auto-provisioning asks.

struct InProgressCase {
  std::string name;
  PairingState state;
  core::WallTime now;
  bool in_progress;
};
void PrintTo(const InProgressCase& c, std::ostream* os) { *os << c.name; }
class InProgress : public ::testing::TestWithParam<InProgressCase> {};
TEST_P(InProgress, CountsRequestingAndUnexpiredCodes) {
  const auto& c = GetParam();
  // 7 is an arbitrary run id. The function hands it back when the state counts as in progress and
  // gives nothing otherwise.
  EXPECT_EQ(pairing_in_progress(c.state, 7, c.now), c.in_progress ? std::optional<std::uint64_t>(7) : std::nullopt);
}
const core::WallTime kNow = core::WallTime(std::chrono::milliseconds(1'767'225'600'000));
PairingAwaitingApproval awaiting(std::uint64_t expires) { return {"C", "L", expires}; }
// The expiry is exclusive: a code that expires at this very millisecond is over, one that expires
// a millisecond later is open. In clock_before_epoch the time is negative, -3,600,000 ms, and the
// code is still open; taken as an unsigned number that time would be huge and the code would look
// expired.
INSTANTIATE_TEST_SUITE_P(
    Table, InProgress,
    ::testing::Values(InProgressCase{"idle", PairingIdle{}, kNow, false},
                      InProgressCase{"requesting", PairingRequesting{}, kNow, true},
                      InProgressCase{"no_expiry_forever", awaiting(0), kNow + 24h * 3650, true},
                      InProgressCase{"expiry_ahead", awaiting(1'767'225'600'001), kNow, true},
                      InProgressCase{"expiry_now", awaiting(1'767'225'600'000), kNow, false},
                      InProgressCase{"expired", awaiting(5), kNow, false},
                      InProgressCase{"clock_before_epoch", awaiting(5), core::WallTime(-1h), true},
                      InProgressCase{"succeeded", PairingSucceeded{"d"}, kNow, false},
                      InProgressCase{"failed", PairingFailed{"r"}, kNow, false}),
    [](const auto& info) { return info.param.name; });

TEST(Provisioner, TheReaderFollowsTheNewestRun) {
  PairingRig rig;
  // The reader asks the provisioner anew at each call, so one reader serves for the whole test.
  auto reader = pairing_in_progress_reader(rig.provisioner, rig.time);
  EXPECT_EQ(reader(), std::nullopt);
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::hanging());
  // The second start gets a 500, which makes run 2 fail while the request of run 1 still hangs.
  rig.http->script("POST", std::string(kStartPath), FakeAnswer::ok(500));
  rig.provisioner->start_pairing();
  rig.settle();
  EXPECT_EQ(reader(), 1u);
  rig.provisioner->start_pairing();
  // Read before settle(): the new run counts from the moment start_pairing() returns.
  EXPECT_EQ(reader(), 2u);
  rig.settle();
  EXPECT_EQ(reader(), std::nullopt) << "run 2 failed";
}

// ---- Over a real loopback server and the real HTTP client.

TEST(PairingOverLoopback, RealServerIssuesAndClaims) {
  fakes::Server server;
  server.script("POST", "/api/device/pairing/start",
                {.body = start_answer("real", "REAL1", R"("poll_interval_ms":1000)")});
  // The asked 1 ms is raised to the floor, so the next poll still needs a full virtual second.
  server.script("POST", "/api/device/pairing/status", {.body = R"({"state":"pending","poll_interval_ms":1})"});
  server.script("POST", "/api/device/pairing/status",
                {.body = R"({"state":"claimed","device_token":"real-tok","display_id":"real-d"})"});

  ProvisionRig rig;
  std::vector<std::pair<std::string, std::string>> saved;
  core::CancelToken cancel;
  auto runtime = rig.runtime();
  runtime.make_client = provision_http_client;  // the real client
  // The base address has a path of its own, /api/, which must be kept in front of the pairing
  // paths.
  auto provisioner = new_provisioner(runtime, settings(server.url("/api/"), "http://127.0.0.1/"),
                                     [&saved](std::string_view t, std::string_view d) -> std::expected<void, std::string> {
                                       saved.emplace_back(t, d);
                                       return {};
                                     },
                                     cancel);
  // The answers come from the client's own thread: drive the io_context
  // until the run is back in its (virtual) sleep, then move time on.
  auto drive_until = [&](auto done) {
    // The limit is in real time, so a lost answer ends the test after about 10 s and does not hang
    // it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      rig.settle();
      std::this_thread::sleep_for(1ms);
    }
    // Asked once more so that the caller learns whether the condition held or the time ran out.
    return done();
  };
  provisioner->start_pairing();
  // One sleeper means that the run has taken the answer and waits for its next poll. Moving the
  // clock earlier would start that wait from the later time, and the step would not end it.
  ASSERT_TRUE(drive_until([&] { return rig.time.sleepers() == 1; }));
  EXPECT_EQ(std::get<PairingAwaitingApproval>(provisioner->pairing_status()).verification_uri_complete,
            "http://127.0.0.1/dashboard/devices?code=REAL1");
  rig.advance(1s);
  // Both conditions are needed: the server may have counted the poll while its answer is still on
  // the way, and the run is ready for the next step when it sleeps again.
  ASSERT_TRUE(drive_until([&] { return server.request_count() == 2 && rig.time.sleepers() == 1; }));
  rig.advance(1s);
  ASSERT_TRUE(drive_until([&] { return std::holds_alternative<PairingSucceeded>(provisioner->pairing_status()); }));
  EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{{"real-tok", "real-d"}}));
  const auto requests = server.requests();
  // One start and two polls, the pending one and the claimed one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), std::string(net::kUserAgent));
  EXPECT_TRUE(requests[1].body.starts_with(R"({"device_secret":")")) << requests[1].body;
}

}  // namespace
}  // namespace lw::provision
