/*
 * Checks auto-provisioning from a single request up to the long-running task. provision_once
 * drives one request against scripted HTTP answers, and a table compares the record or the error's
 * text and code. AutoRig starts the task on a configuration watch, a recording saver and a
 * settable pairing id, and the tests read the status it publishes. The rigs run on virtual time:
 * settle() runs ready work and advance() moves the clock, so answers must be scripted before the
 * step that sends the request. The loopback and config-file tests also wait in real time.
 */
#include "lw/provision/auto.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lw/config/reload.hpp"
#include "lw/core/task.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "provision_rig.hpp"

namespace lw::provision {
namespace {

using namespace std::chrono_literals;
using net::HttpErrorKind;
using net::testing::FakeAnswer;
using testing::ProvisionRig;
using testing::SavingRig;

constexpr std::string_view kSite = "https://site.example";
constexpr std::string_view kPath = "/api/connector/provision";
constexpr std::string_view kIssued = R"({"device_token":"dev-tok","display_id":"disp","connector_id":"conn"})";

using Outcome = std::expected<AutoProvisioned, AutoProvisionError>;

// Runs one request_provision on the rig to its end.
Outcome provision_once(ProvisionRig& rig, std::string site = std::string(kSite), std::string token = "v1-tok",
                       std::string hw = "STAGE (FPP)") {
  auto task = core::spawn(rig.io, request_provision(rig.runtime().make_client, std::move(site), std::move(token),
                                                    std::move(hw), "2.2.0"));
  // The answers scripted for this helper carry no delay, so one jump of the virtual clock is ample
  // for the request to end.
  rig.advance(11s);
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_TRUE(task.is_finished());
  return *task.take_result();
}

// ---- The request.

struct RequestCase {
  std::string name;
  FakeAnswer answer;
  // Also selects the branch of the test: when set, text and code are not looked at, which is why
  // the success rows leave them empty.
  std::optional<AutoProvisioned> issued;  // expected on success
  std::string text;                       // expected display text on failure
  std::string code;                       // expected outcome code on failure
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
class ProvisionRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ProvisionRequest, GivesTheRecordOrTheFailure) {
  const auto& c = GetParam();
  ProvisionRig rig;
  rig.http->script("POST", std::string(kPath), c.answer);
  const Outcome got = provision_once(rig);
  if (c.issued) {
    ASSERT_TRUE(got.has_value()) << provision_error_text(got.error());
    EXPECT_EQ(*got, *c.issued);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(provision_error_text(got.error()), c.text);
    EXPECT_EQ(provision_outcome_code(got.error()), c.code);
  }
  // Holds for failures too, such as 503 or a refused connection: planning another attempt is the
  // task's work, not the request's.
  EXPECT_EQ(rig.http->request_count(), 1u) << "never retries";
}

AutoProvisioned issued(std::string token = "dev-tok", std::string display = "disp", std::string conn = "conn") {
  return {std::move(token), std::move(display), std::move(conn)};
}
// The default code covers the rows where the site gave no usable answer. The 401, 403, 404 and 409
// rows pass their own code.
RequestCase fails(std::string name, FakeAnswer answer, std::string text, std::string code = "site_unavailable") {
  return {std::move(name), std::move(answer), std::nullopt, std::move(text), std::move(code)};
}
// The status is 200 in these rows, so the failure can come from nothing but the body. Different
// mistakes in it share one text.
RequestCase shape(std::string name, std::string body) {
  return fails(std::move(name), FakeAnswer::ok(200, std::move(body)), "the site's answer was not the expected shape");
}

// Some rows mark a border. " t " is kept with its spaces, yet a device_token of blanks alone is
// refused. An empty connector_id passes, a missing one does not. The unknown key "x" may come
// twice, a known key may not. A 201 fails even with a complete record in its body, since 200 is
// the one status that issues. The oversized body reads "the site's answer: ..." and not
// "unreachable", because the peer was reached.
INSTANTIATE_TEST_SUITE_P(
    Table, ProvisionRequest,
    ::testing::Values(
        RequestCase{"issued", FakeAnswer::ok(200, std::string(kIssued)), issued(), "", ""},
        RequestCase{"texts_kept_untrimmed",
                    FakeAnswer::ok(200, R"({"device_token":" t ","display_id":"d ","connector_id":""})"),
                    issued(" t ", "d ", ""), "", ""},
        RequestCase{"extra_keys_skipped",
                    FakeAnswer::ok(200, R"({"x":1,"device_token":"t","display_id":"d","connector_id":"c","x":[2]})"),
                    issued("t", "d", "c"), "", ""},
        RequestCase{"array_form", FakeAnswer::ok(200, R"(["t","d","c"])"), issued("t", "d", "c"), "", ""},
        fails("blank_device_token", FakeAnswer::ok(200, R"({"device_token":" \t","display_id":"d","connector_id":"c"})"),
              "empty device_token"),
        fails("empty_display_id", FakeAnswer::ok(200, R"({"device_token":"t","display_id":"","connector_id":"c"})"),
              "empty display_id"),
        shape("missing_connector_id", R"({"device_token":"t","display_id":"d"})"),
        shape("numeric_display_id", R"({"device_token":"t","display_id":5,"connector_id":"c"})"),
        shape("null_device_token", R"({"device_token":null,"display_id":"d","connector_id":"c"})"),
        shape("a_string", R"("t")"),
        shape("duplicate_key", R"({"device_token":"t","device_token":"u","display_id":"d","connector_id":"c"})"),
        shape("short_array", R"(["t","d"])"),
        fails("unauthorized", FakeAnswer::ok(401, std::string(kIssued)),
              "the site did not accept this connector's credential", "unauthorized"),
        fails("not_eligible", FakeAnswer::ok(403), "this connector is not eligible for v2 provisioning", "not_eligible"),
        fails("not_found", FakeAnswer::ok(404), "the site refused to provision this connector: HTTP 404",
              "refused_http_404"),
        fails("conflict", FakeAnswer::ok(409), "the site refused to provision this connector: HTTP 409",
              "refused_http_409"),
        fails("created", FakeAnswer::ok(201, std::string(kIssued)), "the site answered HTTP 201"),
        fails("no_content", FakeAnswer::ok(204), "the site answered HTTP 204"),
        fails("unavailable", FakeAnswer::ok(503), "the site answered HTTP 503"),
        fails("unreachable", FakeAnswer::error(HttpErrorKind::connect, "refused"), "the site is unreachable: refused"),
        fails("timed_out", FakeAnswer::error(HttpErrorKind::timeout, "10 s"), "the site is unreachable: 10 s"),
        fails("body_too_large", FakeAnswer::ok(200, std::string(70000, ' ')),
              "the site's answer: scripted body over the cap")),
    [](const auto& info) { return info.param.name; });

TEST(ProvisionRequestShape, AddressHeadersAndBody) {
  ProvisionRig rig;
  // Scripted twice, one answer for each of the two provision_once calls below.
  rig.http->script("POST", std::string(kPath), FakeAnswer::ok(200, std::string(kIssued)));
  rig.http->script("POST", std::string(kPath), FakeAnswer::ok(200, std::string(kIssued)));
  std::string long_model;
  // Each round adds one character of two UTF-8 bytes, so the model is 200 characters but 400 bytes
  // long.
  for (int i = 0; i < 200; ++i) long_model += "\xC3\xA9";
  ASSERT_TRUE(provision_once(rig, "https://site.example///", "v1-tok", long_model).has_value());
  ASSERT_TRUE(provision_once(rig, "https://site.example", "v1-tok", "").has_value());
  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Three trailing slashes and none must lead to the same address, without a "//" before the path.
  EXPECT_EQ(requests[0].url, "https://site.example/api/connector/provision");
  EXPECT_EQ(requests[1].url, requests[0].url);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer v1-tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The limit counts characters: 128 of them, here 256 bytes, survive. A limit of 128 bytes would
  // leave 64, and one at an odd byte would split a character and spoil the JSON text.
  std::string cut;
  for (int i = 0; i < 128; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(requests[0].body, R"({"app_version":"2.2.0","hw_model":")" + cut + R"("})");
  EXPECT_EQ(requests[1].body, R"({"app_version":"2.2.0","hw_model":""})");
}

TEST(ProvisionRequestShape, TheTokenNeverGoesToAPlainHttpSite) {
  ProvisionRig rig;
  const Outcome got = provision_once(rig, "http://site.example/");
  ASSERT_FALSE(got.has_value());
  // The prefix stops before the final slash, so the test does not settle whether the message shows
  // the address with or without it.
  EXPECT_TRUE(provision_error_text(got.error()).starts_with("the site address is not https: http://site.example"));
  EXPECT_EQ(provision_outcome_code(got.error()), "site_unavailable");
  // The refusal has to come before anything is sent, or the bearer token would already have
  // crossed the network in the clear.
  EXPECT_EQ(rig.http->request_count(), 0u);
}

TEST(ProvisionRequestShape, AnEmptySiteFailsAsUnavailable) {
  ProvisionRig rig;
  // Ready in case the request is sent at all. The test checks the outcome code alone, so the empty
  // address may be refused before the client or by it.
  rig.http->script("POST", std::string(kPath), FakeAnswer::error(HttpErrorKind::invalid_request, "bad URL"));
  const Outcome got = provision_once(rig, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(provision_outcome_code(got.error()), "site_unavailable");
}

TEST(ProvisionOverLoopback, RealServerReceivesTheBearerToken) {
  fakes::Server server;
  server.script("POST", std::string(kPath), {.body = std::string(kIssued)});
  boost::asio::io_context io;
  auto task = core::spawn(io, request_provision(provision_http_client, server.url("/"), "v1-tok", "hw", "2.2.0"));
  // Real sockets need real time, so the wait is bounded by the steady clock; a hang then becomes a
  // failed assertion and not a stuck run.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!task.is_finished() && std::chrono::steady_clock::now() < give_up) {
    // poll() leaves the io_context stopped once it runs out of work, and a stopped context runs no
    // handlers until restart().
    io.restart();
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(task.is_finished());
  const Outcome got = *task.take_result();
  ASSERT_TRUE(got.has_value()) << provision_error_text(got.error());
  EXPECT_EQ(*got, issued());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer v1-tok");
  EXPECT_EQ(requests[0].body, R"({"app_version":"2.2.0","hw_model":"hw"})");
}

TEST(AutoProvisionOverTheConfigFile, TheSavedCredentialReloadsAndTheTaskFallsIdle) {
  test_support::TempDir dir;
  const auto path = dir.path() / "plugin.fpp-lumenweft";
  { std::ofstream(path) << "Token = v1-tok\n[v2]\nplayer = fpp\n"; }
  ProvisionRig rig;
  core::CancelToken cancel;
  auto initial = config::read_config(path);
  ASSERT_TRUE(initial.has_value());
  // The two halves part here: the file watcher owns the sender, and the provisioning task reads
  // the receiver. A saved credential can thus reach the task only by way of the file.
  auto [config_tx, config_rx] = core::Watch<config::ConnectorConfig>::make(*initial);
  auto reload = config::spawn_config_watcher(rig.io.get_executor(), path, std::move(config_tx), cancel.child(),
                                             rig.time, rig.pool);
  // Lets the watcher start before provisioning does, so that it is in place when the save changes
  // the file.
  rig.settle();
  core::Notify credentials_changed;
  rig.http->script("POST", std::string(kPath), FakeAnswer::ok(200, std::string(kIssued)));
  auto handle = spawn_auto_provision(rig.runtime(), AutoProvisionSettings{std::string(kSite), "hw", "2.2.0"},
                                     config_rx, make_credential_saver(path, credentials_changed),
                                     [] { return std::optional<std::uint64_t>(); }, cancel.child());
  rig.settle();
  // The file is already written, but the reload still waits for its debounce on the virtual clock,
  // so the task has not yet seen the new token.
  EXPECT_EQ(auto_provision_status(handle.status, rig.time).state, "succeeded");
  auto saved = config::read_config(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->device_token, "dev-tok");
  EXPECT_EQ(saved->display_id, "disp");
  EXPECT_FALSE(saved->connector_id.has_value()) << "the issued connector id is not saved";

  // The folder event arrives from the watcher's thread; its debounce runs on
  // virtual time.
  auto pump_until = [&](const std::function<bool()>& done) {
    // A real-time bound, since the event comes from another thread; each round runs what has
    // arrived without waiting on the debounce.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      rig.settle();
      std::this_thread::sleep_for(1ms);
    }
    // Asks again after the loop, so a condition that became true in the last round still counts.
    return done();
  };
  // Every event of the save has been queued by the kernel; the watcher's
  // thread, which a loaded machine may hold off a while, hands the rest over
  // before the clock moves (a later one would restart the debounce).
  ASSERT_TRUE(pump_until([&] { return rig.time.sleepers() == 1; }));
  const auto quiet = std::chrono::steady_clock::now() + 300ms;
  // The result is ignored: the condition is just that 300 ms have passed, far inside the 10 s
  // limit.
  pump_until([&] { return std::chrono::steady_clock::now() >= quiet; });
  rig.advance(config::kReloadDebounce);
  // Idle follows from the reloaded device_token: with one present, v1_token_for_provision yields
  // nothing to ask with.
  ASSERT_TRUE(pump_until([&] { return auto_provision_status(handle.status, rig.time).state == "idle"; }));
  EXPECT_EQ(rig.http->request_count(), 1u);
  cancel.cancel();
  rig.settle();
  EXPECT_TRUE(handle.task.is_finished());
}

// ---- Pure rules of the task.

TEST(ProvisionBackoff, DoublesFrom60To3600WithinTenPercent) {
  core::SeededRandom random(42);
  // Passed by reference and carried from call to call: each call moves it on first, 0 to 60, then
  // doubling, and draws the wait around the new value. After 1920 the double, 3840, is held at
  // 3600.
  std::uint64_t base = 0;
  const std::uint64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  // The range checks alone would accept a wait with no random part, so at least one of the eight
  // must differ from its exact base.
  bool spread = false;
  std::chrono::milliseconds first{};
  for (std::uint64_t b : expected) {
    const auto wait = provision_backoff(base, random);
    EXPECT_EQ(base, b);
    // b is in seconds and the wait in milliseconds, so 900 * b is 90 percent: for 60 s the wait
    // lies between 54000 and 66000 ms.
    EXPECT_GE(wait, std::chrono::milliseconds(900 * b));
    EXPECT_LE(wait, std::chrono::milliseconds(1100 * b));
    if (b == 60) first = wait;
    if (wait != std::chrono::milliseconds(1000 * b)) spread = true;
  }
  EXPECT_TRUE(spread);
  // Same seed and a base back at 0: the first wait must come out identical to the one kept above.
  core::SeededRandom again(42);
  std::uint64_t fresh = 0;
  EXPECT_EQ(provision_backoff(fresh, again), first) << "reproducible from the seed";
}

struct TokenCase {
  std::string name;
  std::optional<std::string> token, device_token, expected;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
class V1Token : public ::testing::TestWithParam<TokenCase> {};
TEST_P(V1Token, OnlyAV1OnlyCredentialAsks) {
  config::ConnectorConfig config;
  config.Token = GetParam().token;
  config.device_token = GetParam().device_token;
  // The token comes back trimmed, and only if device_token is absent or blank; a device token
  // means there is nothing left to provision.
  EXPECT_EQ(v1_token_for_provision(config), GetParam().expected);
}
// The last row's device_token is a space and U+3000, the ideographic space, so blankness is judged
// by Unicode whitespace and not by ASCII alone.
INSTANTIATE_TEST_SUITE_P(Table, V1Token,
                         ::testing::Values(TokenCase{"trimmed", " tok\t", std::nullopt, "tok"},
                                           TokenCase{"no_token", std::nullopt, std::nullopt, std::nullopt},
                                           TokenCase{"blank_token", "  ", std::nullopt, std::nullopt},
                                           TokenCase{"device_token_set", "tok", "dev", std::nullopt},
                                           TokenCase{"blank_device_token", "tok", " \u3000", "tok"}),
                         [](const auto& info) { return info.param.name; });

TEST(AutoProvisionView, RetryIsRoundedUpAndOnlyAhead) {
  const core::SteadyTime now = core::VirtualTime::default_steady_start();
  // 3599.001 s ahead must read 3600: rounding down would announce the attempt before it is due.
  AutoProvisionStatus s{.state = AutoProvisionState::not_eligible, .next_attempt = now + 3599s + 1ms};
  EXPECT_EQ(auto_provision_view(s, now), (AutoProvisionView{"not_eligible", 3600, std::nullopt}));
  // A deadline equal to now is no longer ahead, so the view drops the number and does not show 0.
  s.next_attempt = now;
  EXPECT_EQ(auto_provision_view(s, now), (AutoProvisionView{"not_eligible", std::nullopt, std::nullopt}));
  s = {.state = AutoProvisionState::failed, .reason = "site_unavailable", .next_attempt = now + 60s};
  EXPECT_EQ(auto_provision_view(s, now), (AutoProvisionView{"failed", 60, "site_unavailable"}));
  s = {.state = AutoProvisionState::idle};
  EXPECT_EQ(auto_provision_view(s, now), (AutoProvisionView{"idle", std::nullopt, std::nullopt}));
}

// ---- The task.

config::ConnectorConfig v1_only(std::string token = "v1-tok") {
  config::ConnectorConfig c;
  c.Token = std::move(token);
  return c;
}

// The task over the rig, a configuration watch the test publishes to, a
// saver recording its calls and a pairing reader the test sets.
struct AutoRig : SavingRig {
  // Optional so that a test can destroy the sender, which is how the end of hot reload looks to
  // the task.
  std::optional<core::WatchSender<config::ConnectorConfig>> config_tx;
  // Read through the task's callback at each check, so a test changes it by plain assignment, with
  // no event to wake the task. Each number stands for one pairing run.
  std::optional<std::uint64_t> pairing;
  std::optional<AutoProvisionHandle> handle;

  explicit AutoRig(config::ConnectorConfig initial = v1_only(), double time_scale = 1.0) {
    auto [tx, rx] = core::Watch<config::ConnectorConfig>::make(std::move(initial));
    config_tx.emplace(std::move(tx));
    // The callback keeps this, so the rig must stay at its address for as long as the task runs.
    handle = spawn_auto_provision(runtime(),
                                  AutoProvisionSettings{std::string(kSite), "STAGE (FPP)", "2.2.0", time_scale},
                                  std::move(rx), recording_saver(), [this] { return pairing; }, cancel);
  }
  // Must be called here and not left to the base: the members above are destroyed before the base
  // destructor runs, and the task's callback still reads pairing.
  ~AutoRig() { stop(); }

  AutoProvisionView view() { return auto_provision_status(handle->status, time); }
  std::size_t requests() const { return http->request_count(); }
  // Answers are used in the order they were added, one per request, unless repeat_last is set on
  // the path.
  void answer(FakeAnswer a) { http->script("POST", std::string(kPath), std::move(a)); }
  void publish(config::ConnectorConfig c) { config_tx->send(std::move(c)); }
};

TEST(AutoProvisionTask, WithoutAV1OnlyCredentialEveryPassIsIdle) {
  config::ConnectorConfig with_device = v1_only();
  with_device.device_token = "dev";
  AutoRig rig(with_device);
  rig.settle();
  EXPECT_EQ(rig.view(), (AutoProvisionView{"idle", std::nullopt, std::nullopt}));
  rig.publish(config::ConnectorConfig{});
  // No answer is scripted, and two hours without a request show that idle plans no attempt of its
  // own. First a device token, then the lack of any token keeps the task there.
  rig.advance(2h);
  EXPECT_EQ(rig.view().state, "idle");
  EXPECT_EQ(rig.requests(), 0u);
}

// The status table: each outcome's published state, its reason, when the
// next attempt comes by itself, and that a configuration change brings it
// at once.
struct OutcomeCase {
  std::string name;
  FakeAnswer answer;
  // Makes the saver return an error although the site issued a credential.
  bool save_fails = false;
  std::string state;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> retry_min_s, retry_max_s;  // none: only a configuration change
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
class AutoProvisionOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(AutoProvisionOutcome, PublishesAndPlansTheNextAttempt) {
  const auto& c = GetParam();
  log::ScopedCapture capture;
  AutoRig rig;
  // Set before settle(), which is where the task makes its first request and calls the saver.
  rig.save_error = c.save_fails ? std::optional<std::string>("disk full") : std::nullopt;
  rig.answer(c.answer);
  // One scripted answer then serves the planned retry and the attempt after the configuration
  // change as well.
  rig.http->repeat_last("POST", std::string(kPath));
  rig.settle();
  ASSERT_EQ(rig.requests(), 1u);
  const AutoProvisionView v = rig.view();
  EXPECT_EQ(v.state, c.state);
  EXPECT_EQ(v.reason, c.reason);
  if (c.retry_min_s) {
    ASSERT_TRUE(v.retry_in_s.has_value());
    EXPECT_GE(*v.retry_in_s, *c.retry_min_s);
    EXPECT_LE(*v.retry_in_s, *c.retry_max_s);
    rig.advance(10s);
    EXPECT_EQ(rig.view().retry_in_s, *v.retry_in_s - 10) << "counts down";
    // With a reading of 60 the clock now stands at 10 + 49 = 59 s and nothing may be sent; the
    // next second reaches the deadline. This also fits a wait with a fraction: 57.3 s reads 58, is
    // still ahead at 57 s and has passed at 58 s.
    rig.advance(std::chrono::seconds(*v.retry_in_s) - 11s);
    EXPECT_EQ(rig.requests(), 1u);
    rig.advance(1s);
    EXPECT_EQ(rig.requests(), 2u);
  } else {
    EXPECT_EQ(v.retry_in_s, std::nullopt);
    // No time is announced, and ten hours without a second request show that no hidden timer
    // exists either.
    rig.advance(10h);
    EXPECT_EQ(rig.requests(), 1u);
  }
  // Goes through the log of all attempts so far: the v1 token must not turn up in a field,
  // whatever the outcome was.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.target, "lumenweft_connector::auto_provision");
    for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find("v1-tok"), std::string::npos) << name;
  }
  // A configuration change (here a new Token) brings the next attempt at once.
  const std::size_t before = rig.requests();
  rig.publish(v1_only("v1-other"));
  rig.settle();
  EXPECT_EQ(rig.requests(), before + 1);
}

// 54 to 66 is the first backoff step, 60 s give or take ten percent; refusals wait exactly 3600 s
// with no spread. A 401 sets no timer, since asking again with the same token would not help. A
// failed save is retried as soon as an outage is, although the site did its part.
INSTANTIATE_TEST_SUITE_P(
    Table, AutoProvisionOutcome,
    ::testing::Values(
        OutcomeCase{"succeeded", FakeAnswer::ok(200, std::string(kIssued)), false, "succeeded", std::nullopt},
        OutcomeCase{"unauthorized", FakeAnswer::ok(401), false, "waiting_for_config", std::nullopt},
        OutcomeCase{"not_eligible", FakeAnswer::ok(403), false, "not_eligible", std::nullopt, 3600, 3600},
        OutcomeCase{"refused", FakeAnswer::ok(409), false, "failed", "refused_http_409", 3600, 3600},
        OutcomeCase{"site_unavailable", FakeAnswer::ok(503), false, "failed", "site_unavailable", 54, 66},
        OutcomeCase{"config_write_failed", FakeAnswer::ok(200, std::string(kIssued)), true, "failed",
                    "config_write_failed", 54, 66}),
    [](const auto& info) { return info.param.name; });

TEST(AutoProvisionTask, SuccessSavesAndTheNextReloadShowsIdle) {
  log::ScopedCapture capture;
  AutoRig rig;
  rig.answer(FakeAnswer::ok(200, std::string(kIssued)));
  rig.settle();
  // The saver gets two texts; the connector id appears only in the log record checked below.
  EXPECT_EQ(rig.saved, (std::vector<std::pair<std::string, std::string>>{{"dev-tok", "disp"}}));
  EXPECT_EQ(rig.view().state, "succeeded");
  const auto done = capture.with_message("connector provisioned; the session will move onto the device-token rail");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("display_id"), "disp");
  EXPECT_EQ(done[0].field("connector_id"), "conn");
  EXPECT_EQ(capture.with_message(
                "this connector holds a v1 credential and no device token; asking the site to provision it")
                .at(0)
                .field("site"),
            "https://site.example");
  // Plays the part of the reload that would follow the save: the v1 token stays, and the added
  // device_token is what turns the state to idle.
  config::ConnectorConfig reloaded = v1_only();
  reloaded.device_token = "dev-tok";
  rig.publish(reloaded);
  rig.settle();
  EXPECT_EQ(rig.view().state, "idle");
  EXPECT_EQ(rig.requests(), 1u);
}

TEST(AutoProvisionTask, FiveOutagesBackOffAndANewTokenStartsAgain) {
  AutoRig rig;
  rig.answer(FakeAnswer::ok(503));
  rig.http->repeat_last("POST", std::string(kPath));
  // Ten percent either side of 60, 120, 240, 480 and 960 s.
  const std::uint64_t windows[][2] = {{54, 66}, {108, 132}, {216, 264}, {432, 528}, {864, 1056}};
  rig.settle();
  for (const auto& w : windows) {
    const auto v = rig.view();
    ASSERT_EQ(v.reason, "site_unavailable");
    ASSERT_TRUE(v.retry_in_s.has_value());
    EXPECT_GE(*v.retry_in_s, w[0]);
    EXPECT_LE(*v.retry_in_s, w[1]);
    // The reading is rounded up, so moving by it reaches the deadline and triggers exactly one
    // more attempt.
    rig.advance(std::chrono::seconds(*v.retry_in_s));
  }
  // The first request plus one after each of the five waits.
  EXPECT_EQ(rig.requests(), 6u);
  rig.publish(v1_only("replaced"));
  rig.settle();
  EXPECT_EQ(rig.requests(), 7u);
  const auto v = rig.view();
  ASSERT_TRUE(v.retry_in_s.has_value());
  // Back to the first step: had the backoff not been reset by the new token, this seventh failure
  // would wait around 3600 s.
  EXPECT_GE(*v.retry_in_s, 54u);
  EXPECT_LE(*v.retry_in_s, 66u);
}

TEST(AutoProvisionTask, ADeviceTokenThatArrivesDuringTheRequestWins) {
  log::ScopedCapture capture;
  AutoRig rig;
  // The delay holds the request open for 2 s, leaving room to publish another credential in the
  // middle.
  rig.answer(FakeAnswer::ok(200, std::string(kIssued)).after(2s));
  rig.settle();
  EXPECT_EQ(rig.view().state, "pending");
  config::ConnectorConfig paired = v1_only();
  paired.device_token = "from-pairing";
  rig.publish(paired);
  rig.advance(2s);
  // The configuration is looked at again after the answer and before the save, so the issued
  // credential can't overwrite the one from pairing.
  EXPECT_TRUE(rig.saved.empty());
  EXPECT_EQ(capture.count("a device token arrived from elsewhere while this request was in flight; discarding the "
                          "credential the site issued"),
            1u);
  // The change published during the request ends the wait at once.
  EXPECT_EQ(rig.view().state, "idle");
}

TEST(AutoProvisionTask, DefersToAPairingForAtMost900Seconds) {
  log::ScopedCapture capture;
  AutoRig rig;
  rig.pairing = 1;
  rig.answer(FakeAnswer::ok(403));
  rig.settle();
  EXPECT_EQ(rig.view(), (AutoProvisionView{"pairing_in_progress", 60, std::nullopt}));
  rig.advance(60s);
  EXPECT_EQ(rig.view().retry_in_s, 60u) << "re-checked every 60 s";
  // 60 + 839 = 899 s since the pairing was first seen. The last wait is cut to the 1 s that
  // remains, and not rounded up to another full 60 s.
  rig.advance(839s);
  EXPECT_EQ(rig.requests(), 0u);
  EXPECT_EQ(rig.view().retry_in_s, 1u) << "the rest of the 900 s";
  // One note per check: at 0, 60 and so on up to 840 s makes 15. The check at 900 s asks the site
  // and notes nothing.
  EXPECT_EQ(capture.count("a pairing is in progress; not asking the site to provision this connector"), 15u);
  rig.advance(1s);
  EXPECT_EQ(rig.requests(), 1u) << "asks although the same pairing is still in progress";
  EXPECT_EQ(rig.view().state, "not_eligible");
}

TEST(AutoProvisionTask, ANewPairingRunGetsANewAllowanceAndNoPairingForgetsIt) {
  AutoRig rig;
  rig.pairing = 1;
  rig.settle();
  rig.advance(600s);
  // The check at 660 s is the first to see run 2, and the 900 s count from there. At 1200 s in
  // all, past the allowance of a single run, there is still no request.
  rig.pairing = 2;
  rig.advance(600s);
  EXPECT_EQ(rig.requests(), 0u);
  EXPECT_EQ(rig.view().state, "pairing_in_progress");
  rig.pairing = std::nullopt;
  rig.answer(FakeAnswer::ok(401));
  // The check at 1260 s finds no pairing and asks. The 401 then leaves the task without a timer,
  // so the publish below is needed to wake it.
  rig.advance(60s);
  EXPECT_EQ(rig.requests(), 1u);
  rig.pairing = 2;
  rig.publish(v1_only("again"));
  rig.settle();
  EXPECT_EQ(rig.view(), (AutoProvisionView{"pairing_in_progress", 60, std::nullopt})) << "a fresh 900 s";
}

TEST(AutoProvisionTask, APairingWithoutAV1CredentialLeavesIdle) {
  AutoRig rig(config::ConnectorConfig{});
  rig.pairing = 1;
  rig.settle();
  // The credential is checked before the pairing: with nothing to ask for, there is nothing to put
  // off.
  EXPECT_EQ(rig.view().state, "idle");
}

TEST(AutoProvisionTask, TimeScaleShortensEveryWait) {
  AutoRig rig(v1_only(), 0.01);
  rig.answer(FakeAnswer::ok(403));
  rig.answer(FakeAnswer::ok(403));
  rig.settle();
  // 3600 s times 0.01 is 36 s, so 35 s is one second short.
  rig.advance(35s);
  EXPECT_EQ(rig.requests(), 1u);
  rig.advance(1s);
  EXPECT_EQ(rig.requests(), 2u);
}

TEST(AutoProvisionTask, WithoutHotReloadItWarnsOnceAndWaitsForTheEnd) {
  log::ScopedCapture capture;
  AutoRig rig;
  rig.answer(FakeAnswer::ok(503));
  rig.answer(FakeAnswer::ok(401));
  rig.settle();
  rig.config_tx.reset();  // the hot-reload task ended
  // Longer than the 66 s the first backoff can reach, so the retry planned before the sender went
  // away must have happened.
  rig.advance(70s);
  EXPECT_EQ(rig.requests(), 2u) << "the planned deadline still holds";
  EXPECT_EQ(rig.view().state, "waiting_for_config");
  // The 401 set no timer and no change can arrive any more, so cancellation is all that can end
  // this wait. A closed watch must not make the task spin, repeat its warning or finish.
  rig.advance(24h);
  EXPECT_EQ(rig.requests(), 2u);
  const auto noted = capture.with_message(
      "config hot-reload unavailable; auto-provisioning will not notice a Token or device_token edited from here on");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].level, log::Level::warn);
  EXPECT_FALSE(rig.handle->task.is_finished());
  rig.cancel.cancel();
  rig.settle();
  EXPECT_TRUE(rig.handle->task.is_finished());
}

// At a stop the reload task ends with the run: whichever the task sees
// first, nothing is noted. Several rounds, since a select takes ready
// branches from a random start.
TEST(AutoProvisionTask, HotReloadEndingWithTheStopIsNotNoted) {
  // Outside the loop, so the count at the end covers all sixteen rounds.
  log::ScopedCapture capture;
  for (int round = 0; round < 16; ++round) {
    AutoRig rig;
    rig.answer(FakeAnswer::ok(401));
    rig.settle();
    // No settle() between the cancel and the reset: both are ready when the task next runs, which
    // lets either be picked first.
    rig.cancel.cancel();
    rig.config_tx.reset();
    rig.settle();
    ASSERT_TRUE(rig.handle->task.is_finished()) << "round " << round;
  }
  EXPECT_EQ(capture.count(
                "config hot-reload unavailable; auto-provisioning will not notice a Token or device_token edited from "
                "here on"),
            0u);
}

TEST(AutoProvisionTask, CancellingDuringTheRequestEndsTheTaskWithoutSaving) {
  AutoRig rig;
  rig.answer(FakeAnswer::ok(200, std::string(kIssued)).after(5s));
  rig.settle();
  rig.cancel.cancel();
  // Goes past the 5 s at which the answer was due, to show that a late credential is not saved
  // after the stop.
  rig.advance(10s);
  EXPECT_TRUE(rig.handle->task.is_finished());
  EXPECT_TRUE(rig.saved.empty());
}

}  // namespace
}  // namespace lw::provision
