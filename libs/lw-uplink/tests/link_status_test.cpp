/*
 * Checks how a link's state is turned into the status record and its JSON, how requests to act on
 * the link are rate-limited, and how the connector generation number survives restarts and write
 * failures. The status tests publish through a snapshot call into a watch channel, then read the
 * record back from that channel. Time comes from a virtual clock that the tests advance by hand,
 * so limits are checked to the nanosecond without waiting for them. The generation tests work on a
 * real file in a temporary folder, together with a floor object that carries the last number from
 * one run to the next within a process.
 */
#include "lw/uplink/link_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <limits>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/test_task.hpp"
#include "lw/wire/write.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;

// Serialises without an instant, so the text holds no retry_in_ms and does not depend on the
// clock.
std::string page_json(const LinkStatus& s) { return wire::to_json(serialize_link_status(s)); }

struct Published {
  core::WatchSender<LinkStatus> tx;
  core::WatchReceiver<LinkStatus> rx;
};
Published make_watch() {
  // Names from a structured binding are not moved implicitly, hence the explicit moves into the
  // result.
  auto [tx, rx] = core::Watch<LinkStatus>::make(new_link_status());
  return Published{std::move(tx), std::move(rx)};
}

TEST(LinkStatus, FreshRecordSerialisesToItsFiveKeys) {
  EXPECT_EQ(page_json(new_link_status()),
            R"({"credential_mode":"none","messages_sent":0,"queue_dropped":0,"state":"disconnected","unlinked":false})");
}

TEST(LinkStatus, BackingOffCarriesTheDelayAndActiveDropsIt) {
  auto w = make_watch();
  auto counters = std::make_shared<LinkCounters>();
  counters->messages_sent = 12;
  counters->queue_dropped = 3;
  // The context keeps a plain pointer to the sender, so the watch must outlive it. The counters
  // are shared instead: raising them later shows up in the next snapshot without rebuilding the
  // context.
  LinkStatusContext context{.watch = &w.tx, .counters = counters, .credential_mode = "device_token",
                            .display_id = "disp", .connector_id = std::nullopt, .display_name = "Front \"yard\"",
                            .owner_email = std::nullopt, .disconnect_reason = "maintenance"};
  link_status_snapshot(context, LinkState::backing_off(2500), std::nullopt, "dial failed", 1700);
  EXPECT_EQ(page_json(w.rx.get()),
            R"({"credential_mode":"device_token","disconnect_reason":"maintenance","display_id":"disp",)"
            R"("display_name":"Front \"yard\"","last_error":"dial failed","last_heartbeat_lw_ms":1700,)"
            R"("messages_sent":12,"queue_dropped":3,"retry_delay_ms":2500,"state":"backing_off","unlinked":false})");

  counters->messages_sent = 13;
  link_status_snapshot(context, LinkState{LinkState::Kind::active, 0}, "sess", std::nullopt, std::nullopt);
  const LinkStatus active = w.rx.get();
  EXPECT_EQ(active.state, "active");
  EXPECT_FALSE(active.retry_delay_ms) << "only backing_off and unlinked carry a delay";
  EXPECT_FALSE(active.last_heartbeat_lw_ms) << "a publish without a stamp has none, even after one with it";
  EXPECT_FALSE(active.last_error);
  EXPECT_EQ(active.connector_session_id, "sess");
  EXPECT_EQ(active.messages_sent, 13u);

  // A new credential's link counts from where it started.
  context.messages_sent_before = 13;
  // The published count is the shared counter less the starting value: 15 - 13 = 2.
  counters->messages_sent = 15;
  link_status_snapshot(context, LinkState{LinkState::Kind::active, 0}, "sess-2", std::nullopt, std::nullopt);
  EXPECT_EQ(w.rx.get().messages_sent, 2u);
}

TEST(LinkStatus, UnlinkedHasDelayAndFlag) {
  auto w = make_watch();
  // Neither counters nor a clock are set here; a snapshot must work without both.
  link_status_snapshot(LinkStatusContext{.watch = &w.tx}, LinkState::unlinked(60000), std::nullopt, "revoked",
                       std::nullopt);
  EXPECT_EQ(w.rx.get().retry_delay_ms, 60000u);
  EXPECT_TRUE(w.rx.get().unlinked);
  EXPECT_EQ(w.rx.get().state, "unlinked");
}

// The page counts a wait down from when the link parked: each read says
// what is left of it then, rounded up to the millisecond.
TEST(LinkStatus, AWaitSaysWhatIsLeftOfItAtEachRead) {
  core::VirtualTime time;
  boost::asio::io_context io;
  auto w = make_watch();
  LinkStatusContext context{.watch = &w.tx};
  context.time = &time;
  link_status_snapshot(context, LinkState::backing_off(152000), std::nullopt, std::nullopt, std::nullopt);
  const LinkStatus parked = w.rx.get();
  // The end of the wait is fixed once, at publish time, as the clock's present instant plus 152000
  // ms. Later reads subtract from it, so nothing has to be republished while the wait runs.
  EXPECT_EQ(parked.retry_at, time.steady_now() + 152s);

  time.advance(io, 20s);
  EXPECT_EQ(page_json(parked), page_json(w.rx.get())) << "the record is not touched by the time passing";
  // 152000 ms less the 20 s that passed leaves 132000.
  EXPECT_EQ(wire::to_json(*serialize_link_status(parked, time.steady_now()).find("retry_in_ms")), "132000");
  EXPECT_EQ(wire::to_json(*serialize_link_status(parked, time.steady_now()).find("retry_delay_ms")), "152000")
      << "the whole wait stays as it was set";
  // Stops 1 ns short of the remaining 132 s. Rounding down would give 0 here and announce the end
  // of a wait that still runs.
  time.advance(io, 131999999999ns);
  EXPECT_EQ(wire::to_json(*serialize_link_status(parked, time.steady_now()).find("retry_in_ms")), "1")
      << "a part of a millisecond left is not over";
  // Goes almost 2 s past the end: the remainder stops at 0 and does not turn negative or wrap.
  time.advance(io, 2s);
  EXPECT_EQ(wire::to_json(*serialize_link_status(parked, time.steady_now()).find("retry_in_ms")), "0");
  EXPECT_EQ(page_json(parked).find("retry_in_ms"), std::string::npos) << "without an instant to count from, the form of old";

  link_status_snapshot(context, LinkState::unlinked(63000), std::nullopt, std::nullopt, std::nullopt);
  // The new wait counts from the moment of its own publish, so all 63000 ms are left although the
  // clock has moved far since the first one.
  EXPECT_EQ(wire::to_json(*serialize_link_status(w.rx.get(), time.steady_now()).find("retry_in_ms")), "63000");
  link_status_snapshot(context, LinkState{LinkState::Kind::active, 0}, "sess", std::nullopt, std::nullopt);
  EXPECT_FALSE(w.rx.get().retry_at);
  // With no wait the key is absent, which a reader can tell apart from a wait with 0 left.
  EXPECT_EQ(serialize_link_status(w.rx.get(), time.steady_now()).find("retry_in_ms"), nullptr);
}

// A wait longer than the steady clock can count never ends by itself: what
// is left of it is still a number, and far more than a year.
TEST(LinkStatus, AWaitWithoutEndSaysMoreThanAYearIsLeft) {
  core::VirtualTime time;
  auto w = make_watch();
  LinkStatusContext context{.watch = &w.tx};
  context.time = &time;
  // This many milliseconds cannot be added to the clock's present instant without overflow. The
  // check below sets only a lower bound, so the exact cap is left open.
  link_status_snapshot(context, LinkState::backing_off(std::numeric_limits<std::uint64_t>::max()), std::nullopt,
                       std::nullopt, std::nullopt);
  const wire::Value json = serialize_link_status(w.rx.get(), time.steady_now());
  ASSERT_NE(json.find("retry_in_ms"), nullptr);
  EXPECT_GT(json.find("retry_in_ms")->as_number().u64(), 366ull * 24 * 3600 * 1000);
}

TEST(LinkStatus, PublishWithoutReaderIsHarmless) {
  auto w = make_watch();
  { auto drop = std::move(w.rx); }
  // The receiver was moved into a block-local variable and died at the closing brace, so this
  // publish has no reader. The record must still be stored, as the sender's own view shows.
  link_status_snapshot(LinkStatusContext{.watch = &w.tx}, LinkState{LinkState::Kind::terminal, 0}, std::nullopt,
                       std::nullopt, std::nullopt);
  EXPECT_EQ(w.tx.get().state, "terminal");
}

TEST(LinkControl, OneAcceptancePerTenSecondsOnVirtualTime) {
  core::VirtualTime time;
  boost::asio::io_context io;
  auto control = new_link_control(time);
  EXPECT_EQ(control->request_link_action(), std::nullopt);
  time.advance(io, 3s);
  auto refused = control->request_link_action();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::chrono::nanoseconds(7s));
  EXPECT_EQ(remaining_ms(*refused), 7000u);
  // The refusal at 3 s must not restart the window: 10 s - 3 s - 6.999999999 s leaves 1 ns. Had it
  // restarted, about 3 s would be left.
  time.advance(io, 6999999999ns);
  auto last_nanosecond = control->request_link_action();
  ASSERT_TRUE(last_nanosecond.has_value());
  EXPECT_EQ(*last_nanosecond, 1ns);
  // Rounded down, the remainder can read 0 ms while the request is still refused, so refusal is
  // told by the optional having a value, not by the number.
  EXPECT_EQ(remaining_ms(*last_nanosecond), 0u);
  time.advance(io, 1ns);
  EXPECT_EQ(control->request_link_action(), std::nullopt) << "exactly 10 s after the accepted one";
  // The acceptance just before opened a new window, so an immediate repeat is refused.
  EXPECT_TRUE(control->request_link_action().has_value());
}

TEST(LinkControl, RemainingMillisecondsRoundDown) {
  // Rounds down, unlike retry_in_ms in the status record, which rounds up.
  EXPECT_EQ(remaining_ms(std::chrono::nanoseconds(2999999999)), 2999u);
  EXPECT_EQ(remaining_ms(10s), 10000u);
}

// Whether the next wait on the wake-up ends at once, checked by running the
// io_context until idle: a stored wake-up completes the wait, none leaves it
// pending.
bool wait_ends_at_once(const LinkControl& control) {
  // A wait that completes uses up the stored wake-up, so calling this helper changes what the next
  // call sees.
  boost::asio::io_context io;
  bool woke = false;
  test_support::TestTask waiting(io, [&]() -> boost::asio::awaitable<void> {
    co_await control.wake().notified();
    woke = true;
  });
  // Real time, not virtual: the limit keeps a wait that is never woken from hanging the test.
  io.run_for(50ms);
  return woke;
}

TEST(LinkControl, AcceptedRequestStoresOneWakeUp) {
  core::VirtualTime time;
  boost::asio::io_context io;
  auto control = new_link_control(time);
  ASSERT_EQ(control->request_link_action(), std::nullopt);
  // Moves past the window so that the second request is accepted too and notifies again before
  // anyone has waited.
  time.advance(io, 10s);
  ASSERT_EQ(control->request_link_action(), std::nullopt);
  EXPECT_TRUE(wait_ends_at_once(*control)) << "a request accepted while nobody waits wakes the next wait";
  EXPECT_FALSE(wait_ends_at_once(*control)) << "two notifications store one wake-up";
}

TEST(LinkControl, RefusedRequestDoesNotWake) {
  core::VirtualTime time;
  auto control = new_link_control(time);
  ASSERT_EQ(control->request_link_action(), std::nullopt);
  // Drains the wake-up of the accepted request; otherwise the last check would find that one and
  // could not tell whether the refusal had stored its own.
  EXPECT_TRUE(wait_ends_at_once(*control));
  ASSERT_TRUE(control->request_link_action().has_value());
  EXPECT_FALSE(wait_ends_at_once(*control));
}

// ---- generation file

struct TextCase {
  // Also becomes the suffix of the generated test name, so it must be unique and made of
  // characters GoogleTest allows there.
  const char* name;
  std::string text;
  // Empty means the text must be refused, which differs from a valid 0.
  std::optional<std::uint64_t> value;
};
// GoogleTest finds this by argument type and prints the case name in place of the raw text, which
// may hold bytes that are not UTF-8.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
class GenerationText : public ::testing::TestWithParam<TextCase> {};

TEST_P(GenerationText, ParsesByTheFileRule) { EXPECT_EQ(parse_generation_text(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Generation, GenerationText,
    ::testing::Values(TextCase{"Plain", "41\n", 41}, TextCase{"PlusBetweenBlanks", " \t+41 \n", 41},
                      TextCase{"UnicodeBlanks", "\u00a07\u3000", 7}, TextCase{"Zero", "0", 0},
                      TextCase{"Max", "18446744073709551615", 18446744073709551615ULL},
                      TextCase{"AboveMax", "18446744073709551616", std::nullopt},
                      TextCase{"Negative", "-1", std::nullopt}, TextCase{"Hex", "0x10", std::nullopt},
                      TextCase{"Letters", "12a", std::nullopt}, TextCase{"LonePlus", "+", std::nullopt},
                      TextCase{"Empty", "", std::nullopt}, TextCase{"InnerBlank", "1 2", std::nullopt},
                      TextCase{"NotUtf8", "4\xff", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class GenerationFile : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // code under test opens it. Earlier content is replaced.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A folder where the temp file must go: the write fails even for root.
  void block_writes() { std::filesystem::create_directories(dir_ / "connector_generation.tmp"); }

  // Must stay first: members are initialised in declaration order, and both paths below derive
  // from it.
  test_support::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  const std::filesystem::path path_ = dir_ / "connector_generation";
  // GoogleTest builds a new fixture for each test, so each one starts like a new process that has
  // given out no number yet.
  GenerationFloor floor_;
};

TEST_F(GenerationFile, MissingFileGivesOneAndCreatesIt) {
  EXPECT_EQ(bump_connector_generation(path_, floor_), 1u);
  EXPECT_EQ(read(), "1\n");
}

TEST_F(GenerationFile, PlusFortyOneBetweenBlanksGivesFortyTwo) {
  write("  +41 \n");
  EXPECT_EQ(bump_connector_generation(path_, floor_), 42u);
  EXPECT_EQ(read(), "42\n");
}

TEST_F(GenerationFile, UnreadableTextsGiveOne) {
  for (const char* text : {"-1", "0x10", "12a", "+", "", "0"}) {
    // A floor shared across the loop would remember the 1 from the previous text and could lift
    // the next result. The text "0" is valid and gives 1 by counting up; the others are refused
    // and start over at 1.
    GenerationFloor fresh;
    write(text);
    EXPECT_EQ(bump_connector_generation(path_, fresh), 1u) << text;
    EXPECT_EQ(read(), "1\n") << text;
  }
}

TEST_F(GenerationFile, MaximumStays) {
  write("18446744073709551615");
  EXPECT_EQ(bump_connector_generation(path_, floor_), 18446744073709551615ULL);
  // The number is not raised, as that would wrap to 0, but the file is still rewritten: the
  // newline was not in the text put there.
  EXPECT_EQ(read(), "18446744073709551615\n");
}

TEST_F(GenerationFile, UnwritableFolderFallsBackToOneAndWarns) {
  block_writes();
  log::ScopedCapture capture;
  EXPECT_FALSE(bump_connector_generation(path_, floor_).has_value());
  // The failed bump before this reports no number and leaves the floor alone, so the run gets 1,
  // not 2. Of the two calls, just one logs the warning.
  EXPECT_EQ(connector_generation_for_run(path_, floor_), 1u);
  auto warnings = capture.with_message("generation persistence failed; using 1");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_TRUE(warnings[0].field("error").has_value());
  auto info = capture.with_message("connector generation");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("generation"), "1");
}

TEST_F(GenerationFile, LaterRunOfTheProcessNeverGoesBackWhenTheWriteFails) {
  write("41");
  ASSERT_EQ(connector_generation_for_run(path_, floor_), 42u);
  // Blocked only after the first run, so that 42 has reached the file.
  block_writes();
  log::ScopedCapture capture;
  EXPECT_EQ(connector_generation_for_run(path_, floor_), 43u);
  EXPECT_EQ(capture.count("generation persistence failed; using the next generation of this process"), 1u);
  EXPECT_EQ(capture.records().front().level, log::Level::warn);
  // The file cannot have taken 43, so 44 can come only from the floor, which rises even when the
  // write fails.
  EXPECT_EQ(connector_generation_for_run(path_, floor_), 44u) << "still failing: still rising";
}

TEST_F(GenerationFile, LaterRunOfTheProcessNeverGoesBackWhenTheFileTurnsUnreadable) {
  write("41");
  ASSERT_EQ(connector_generation_for_run(path_, floor_), 42u);
  write("garbage");
  log::ScopedCapture capture;
  // The text alone would give 1; the floor of 42 lifts the result to 43. Writing works here, so
  // the file is also repaired.
  EXPECT_EQ(connector_generation_for_run(path_, floor_), 43u);
  EXPECT_EQ(read(), "43\n");
  // Must be an assertion that stops the test, since front() on an empty list is undefined.
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().front().level, log::Level::warn);
}

}  // namespace
}  // namespace lw::uplink
