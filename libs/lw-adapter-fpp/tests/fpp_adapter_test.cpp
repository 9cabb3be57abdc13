#include "lw/fpp_adapter/fpp_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fpp_test_util.hpp"
#include "lw/fakes/fppd_series.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/wire/parse.hpp"

namespace lw::fpp_adapter {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoPlayerEvents = "no fppd status to follow; FPP's shows reach no timeline";
constexpr std::string_view kFollowing = "following fppd's status (GET /api/fppd/status)";

// fppd's status as the test scripts it: each read takes the next answer (the
// last one stays) and notes the virtual instant it was asked at.
struct ScriptedStatus {
  std::deque<std::expected<FppdStatus, std::string>> answers;
  std::vector<core::SteadyTime> asked;
  core::TimeSource* time = nullptr;
};

boost::asio::awaitable<std::expected<FppdStatus, std::string>> scripted_status_read(
    std::shared_ptr<ScriptedStatus> script) {
  script->asked.push_back(script->time->steady_now());
  std::expected<FppdStatus, std::string> answer = script->answers.front();
  if (script->answers.size() > 1) script->answers.pop_front();
  co_return answer;
}

FppdStatusRead read_from(const std::shared_ptr<ScriptedStatus>& script) {
  return [script] { return scripted_status_read(script); };
}

std::vector<std::string> event_kinds(core::Receiver<adapter::AdapterEvent>& events) {
  std::vector<std::string> kinds;
  while (auto event = events.try_recv()) {
    if (const auto* sample = std::get_if<adapter::Sample>(&*event)) {
      kinds.push_back("Sample " + std::to_string(std::lround(sample->position_ms)));
    } else if (std::holds_alternative<adapter::Cued>(*event)) {
      kinds.push_back("Cued");
    } else if (std::holds_alternative<adapter::Held>(*event)) {
      kinds.push_back("Held");
    } else if (std::holds_alternative<adapter::Stopped>(*event)) {
      kinds.push_back("Stopped");
    } else {
      kinds.push_back("Queued");
    }
  }
  return kinds;
}

TEST(FppAdapterValue, DefaultsAndLabel) {
  const FppAdapter fpp;
  EXPECT_EQ(fpp.rf_log, std::filesystem::path("/home/fpp/media/logs/remote-falcon-listener.log"));
  EXPECT_EQ(fpp_adapter_name(fpp), (adapter::AdapterLabel{"fpp", config::PlayerKind::Fpp}));
}

class FppListenerTest : public test::AdapterTaskTest {
 protected:
  void start(FppAdapter fpp, std::string_view first_line = kNoPlayerEvents) {
    task_.emplace(spawn_fpp_listener(io_.get_executor(), std::move(fpp), std::move(channel_.sender), stop_, time_,
                                     pool_));
    ASSERT_TRUE(run_until([&] { return capture_.count(first_line) == 1; }));
  }

  // The tailer, waiting for its first pass over `log`, opens it, then hands
  // on a line appended to it as a Queued event.
  void expect_tailer_queues(const std::filesystem::path& log) {
    time_.advance(io_, 500ms);  // the tailer opens the log
    ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1 && pool_.idle(); }));
    test::append_text(log, "Queuing requested sequence Carol.fseq at index 1\n");
    time_.advance(io_, 500ms);
    ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 1; }));
    EXPECT_EQ(test::queued_names(channel_.receiver), std::vector<std::string>{"Carol.fseq"});
  }

  test_support::TempDir dir_;
};

TEST_F(FppListenerTest, WithoutALogItWarnsReleasesItsSenderAndWaitsForStop) {
  start(FppAdapter{.rf_log = std::nullopt});
  const auto warning = capture_.with_message(kNoPlayerEvents);
  EXPECT_EQ(warning[0].level, log::Level::warn);
  EXPECT_EQ(warning[0].target, "lw_adapter_fpp");
  ASSERT_TRUE(run_until([&] { return channel_.receiver.is_finished(); })) << "no sender is left";
  time_.advance(io_, 60s);
  EXPECT_FALSE(task_->is_finished());
  EXPECT_EQ(time_.sleepers(), 0u) << "no tailer runs";

  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_EQ(capture_.count(kNoPlayerEvents), 1u);
}

TEST_F(FppListenerTest, TailerSendsQueuedUntilStopEndsBoth) {
  const auto log_path = dir_.path() / "rf.log";
  test::append_text(log_path, "");
  start(FppAdapter{.rf_log = log_path});

  expect_tailer_queues(log_path);
  EXPECT_FALSE(channel_.receiver.is_finished()) << "the tailer holds a sender";

  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_TRUE(channel_.receiver.is_finished()) << "the tailer ended with the listener";
}

// Four reads a second while a file plays, one while idle or failing; every
// answer becomes the follower's events at once; one warning per outage.
TEST_F(FppListenerTest, FollowsFppdStatusOftenWhilePlayingAndRarelyOtherwise) {
  auto script = std::make_shared<ScriptedStatus>();
  script->time = &time_;
  const FppdStatus idle{"idle", "", std::nullopt, "", "0"};
  auto playing = [](double ms) { return FppdStatus{"playing", "A.wav", ms, "Show", "1"}; };
  script->answers = {idle, playing(0), playing(250), std::unexpected(std::string("fppd request failed: refused")),
                     std::unexpected(std::string("fppd request failed: refused")), playing(1500), idle};
  const core::SteadyTime t0 = time_.steady_now();
  start(FppAdapter{.rf_log = std::nullopt, .read_status = read_from(script)}, kFollowing);
  EXPECT_EQ(capture_.count(kNoPlayerEvents), 0u);
  ASSERT_TRUE(run_until([&] { return script->asked.size() == 1 && time_.sleepers() == 1; }));

  time_.advance(io_, 999ms);
  EXPECT_EQ(script->asked.size(), 1u) << "idle: one read a second";
  time_.advance(io_, 1ms);
  ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 2; }));
  EXPECT_EQ(event_kinds(channel_.receiver), (std::vector<std::string>{"Cued", "Sample 0"}));
  time_.advance(io_, 250ms);
  ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 1; }));
  EXPECT_EQ(event_kinds(channel_.receiver), (std::vector<std::string>{"Sample 250"}));

  time_.advance(io_, 250ms);  // the first failure
  ASSERT_TRUE(run_until([&] { return capture_.count("fppd status unreadable; FPP's player events wait for it") == 1; }));
  // Failing: a second apart, on the grid of whole seconds that the program's
  // other idle checks share; 2.5 s is half-way, so the next read is at 3 s.
  time_.advance(io_, 1s);
  EXPECT_EQ(script->asked.size(), 4u);
  time_.advance(io_, 500ms);
  time_.advance(io_, 1s);
  ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 1; }));
  EXPECT_EQ(event_kinds(channel_.receiver), (std::vector<std::string>{"Sample 1500"}));
  EXPECT_EQ(capture_.count("fppd status unreadable; FPP's player events wait for it"), 1u);
  EXPECT_EQ(capture_.count("fppd status readable again"), 1u);
  time_.advance(io_, 250ms);
  ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 1; }));
  EXPECT_EQ(event_kinds(channel_.receiver), (std::vector<std::string>{"Stopped"}));

  std::vector<std::chrono::milliseconds> asked_at;
  for (const core::SteadyTime at : script->asked)
    asked_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0));
  EXPECT_EQ(asked_at, (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 1250ms, 1500ms, 3000ms, 4000ms, 4250ms}));

  stop_and_join();
  EXPECT_TRUE(channel_.receiver.is_finished()) << "the follower's sender went with it";
}

// While the unreachable check gives a failure, a poll makes no read: the
// failure is logged once as a failed read's would be, at the same one-second
// rate; once the check lets the poll through, the read answers.
TEST_F(FppListenerTest, APollTheUnreachableCheckFailsMakesNoRead) {
  auto script = std::make_shared<ScriptedStatus>();
  script->time = &time_;
  script->answers = {FppdStatus{"playing", "A.wav", 0.0, "Show", "1"}};
  auto checks = std::make_shared<std::vector<core::SteadyTime>>();
  auto reachable = std::make_shared<bool>(false);
  FppdUnreachable unreachable = [checks, reachable, this]() -> std::optional<std::string> {
    checks->push_back(time_.steady_now());
    if (*reachable) return std::nullopt;
    return "fppd request failed: connection refused";
  };
  const core::SteadyTime t0 = time_.steady_now();
  start(FppAdapter{.rf_log = std::nullopt, .read_status = read_from(script), .fppd_unreachable = unreachable},
        kFollowing);
  ASSERT_TRUE(run_until([&] { return checks->size() == 1 && time_.sleepers() == 1; }));
  const auto unreadable = capture_.with_message("fppd status unreadable; FPP's player events wait for it");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("error"), "fppd request failed: connection refused");
  time_.advance(io_, 1s);
  time_.advance(io_, 1s);
  ASSERT_TRUE(run_until([&] { return checks->size() == 3 && time_.sleepers() == 1; }));
  EXPECT_TRUE(script->asked.empty()) << "no read while the check fails";
  EXPECT_EQ(capture_.count("fppd status unreadable; FPP's player events wait for it"), 1u);

  *reachable = true;
  time_.advance(io_, 1s);
  ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 2; }));
  EXPECT_EQ(event_kinds(channel_.receiver), (std::vector<std::string>{"Cued", "Sample 0"}));
  ASSERT_EQ(script->asked.size(), 1u);
  EXPECT_EQ(script->asked[0] - t0, 3s);
  EXPECT_EQ(capture_.count("fppd status readable again"), 1u);
  stop_and_join();
}

// A real fppd's status answers replayed on virtual time: each read answers
// what the capture showed at that instant of the capture, as fppd's body.
struct StatusReplay {
  std::vector<fakes::FppdStatusRow> rows;
  core::SteadyTime start;
  core::TimeSource* time = nullptr;
  std::vector<std::pair<core::SteadyTime, fakes::FppdStatusRow>> served;
};

boost::asio::awaitable<std::expected<FppdStatus, std::string>> replayed_status_read(
    std::shared_ptr<StatusReplay> replay) {
  const core::SteadyTime now = replay->time->steady_now();
  const fakes::FppdStatusRow row =
      fakes::fppd_series_at(replay->rows, std::chrono::duration<double>(now - replay->start).count());
  replay->served.emplace_back(now, row);
  auto parsed = wire::parse(fakes::fppd_status_body(row), wire::ParseLimits{1 << 20, 1 << 12});
  if (!parsed) co_return std::unexpected(std::string("unreadable body"));
  co_return fppd_status_of(*parsed);
}

struct ReplayCase {
  const char* name;
  const std::filesystem::path* capture;
  StatusFollowSettings follow;
  // Every Cued (its file) and Stopped, in order.
  std::vector<std::string> changes;
  // Whether the polls are sure to meet fppd between two items (an answer of
  // 50-140 ms, or a quarter second in the 4 Hz series) or stopping now.
  bool meets_between_items;
};
void PrintTo(const ReplayCase& c, std::ostream* os) { *os << c.name; }

class FppStatusReplayTest : public FppListenerTest, public ::testing::WithParamInterface<ReplayCase> {};

// Through the adapter's own polling: no stop while fppd still plays, the
// fast poll kept after an answer that plays nothing, and one Cued per item
// fppd shows playing (the same play is never cut in two).
TEST_P(FppStatusReplayTest, NoStopWhileFppdPlays) {
  const ReplayCase& c = GetParam();
  auto replay = std::make_shared<StatusReplay>();
  replay->rows = fakes::read_fppd_status_series(*c.capture);
  replay->time = &time_;
  replay->start = time_.steady_now();
  start(FppAdapter{.rf_log = std::nullopt,
                   .read_status = [replay] { return replayed_status_read(replay); },
                   .follow = c.follow},
        kFollowing);

  std::vector<std::string> changes;
  auto drain = [&] {
    while (auto event = channel_.receiver.try_recv()) {
      if (const auto* cued = std::get_if<adapter::Cued>(&*event)) changes.push_back("Cued " + cued->file);
      if (std::holds_alternative<adapter::Stopped>(*event)) changes.push_back("Stopped");
    }
  };
  const auto length = std::chrono::duration<double>(replay->rows.back().t + 2.0);
  while (time_.steady_now() - replay->start < length) {
    time_.advance(io_, 1s);
    ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1; }));
    drain();
  }
  stop_and_join();
  drain();
  EXPECT_EQ(changes, c.changes);

  std::size_t between_items = 0;
  for (std::size_t i = 0; i + 1 < replay->served.size(); ++i) {
    const fakes::FppdStatusRow& row = replay->served[i].second;
    const bool nothing = row.status_name == "playing" && row.current_song.empty();
    if (!nothing && row.status_name != "stopping now") continue;
    ++between_items;
    EXPECT_EQ(replay->served[i + 1].first - replay->served[i].first, c.follow.engaged_interval)
        << "the poll stays fast after fppd played nothing (or stopped now) at " << row.t;
  }
  if (c.meets_between_items) {
    EXPECT_GE(between_items, 1u) << "the replay saw fppd between two items";
  }
}

const std::vector<std::string> kItemChanges = {
    "Cued Main Show.wav", "Cued Bravo.wav",      "Cued Main Show.wav", "Cued Alpha Song.wav", "Cued Main Show.wav",
    "Cued Bravo.wav",     "Cued Main Show.wav",  "Cued Charlie.wav",   "Cued Main Show.wav",  "Cued Charlie.wav",
    "Cued Alpha Song.wav", "Cued Bravo.wav",     "Stopped"};
// Each Stop Now ends only the insert: the interrupted item plays on, and
// the one stop is the show's natural end.
const std::vector<std::string> kStopInInsertChanges = {
    "Cued Main Show.wav", "Cued Bravo.wav", "Cued Main Show.wav", "Cued Bravo.wav", "Cued Main Show.wav",
    "Cued Bravo.wav",     "Cued Main Show.wav", "Cued Bravo.wav", "Cued Main Show.wav", "Cued Bravo.wav",
    "Cued Main Show.wav", "Cued Bravo.wav", "Cued Main Show.wav", "Cued Bravo.wav", "Cued Main Show.wav",
    "Cued Bravo.wav",     "Cued Main Show.wav", "Stopped"};
const std::vector<std::string> kSeriesChanges = {
    "Cued Main Show.wav", "Cued Bravo.wav",      "Stopped", "Cued Main Show.wav", "Cued Alpha Song.wav",
    "Stopped",            "Cued Main Show.wav",  "Cued Charlie.wav", "Cued Main Show.wav", "Stopped",
    "Cued Bravo.wav",     "Stopped",             "Cued Main Show.wav", "Stopped", "Cued Main Show.wav",
    "Stopped",            "Cued Main Show.wav",  "Stopped", "Cued Alpha Song.wav", "Stopped",
    "Cued Main Show.wav", "Cued Bravo.wav",      "Stopped"};

INSTANTIATE_TEST_SUITE_P(
    Captures, FppStatusReplayTest,
    ::testing::Values(
        // Polled at the capture's own 20 Hz, every answer between two items
        // is seen.
        ReplayCase{"ItemChangesAtTwentyHertz", &fakes::kLwFppdItemChanges, StatusFollowSettings{.engaged_interval = 50ms},
                   kItemChanges, true},
        ReplayCase{"ItemChangesAtTheAdaptersRate", &fakes::kLwFppdItemChanges, StatusFollowSettings{}, kItemChanges, false},
        ReplayCase{"TheFourHertzSeries", &fakes::kLwFppdStatusSeries, StatusFollowSettings{}, kSeriesChanges, true},
        ReplayCase{"StopNowInsideInsertsAtTwentyHertz", &fakes::kLwFppdStopInInsert,
                   StatusFollowSettings{.engaged_interval = 50ms}, kStopInInsertChanges, true},
        ReplayCase{"StopNowInsideInsertsAtTheAdaptersRate", &fakes::kLwFppdStopInInsert, StatusFollowSettings{},
                   kStopInInsertChanges, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FppListenerTest, FollowerEndsWhenNobodyReceives) {
  auto script = std::make_shared<ScriptedStatus>();
  script->time = &time_;
  script->answers = {FppdStatus{"playing", "A.wav", 100.0, "Show", "1"}};
  channel_.receiver.close();
  start(FppAdapter{.rf_log = std::nullopt, .read_status = read_from(script)}, kFollowing);
  ASSERT_TRUE(run_until([&] { return script->asked.size() == 1 && time_.sleepers() == 0; }));
  time_.advance(io_, 5s);
  EXPECT_EQ(script->asked.size(), 1u) << "no reads once the channel is closed";
  stop_and_join();
}

// A clock that breaks on request: the next reading of it throws, as a bug
// in a part of the listener would.
class BreakingTime final : public core::TimeSource {
 public:
  explicit BreakingTime(core::VirtualTime& time) : time_(time) {}
  core::WallTime wall_now() const override { return time_.wall_now(); }
  core::SteadyTime steady_now() const override {
    if (broken_.load()) throw std::runtime_error("clock broke");
    return time_.steady_now();
  }
  boost::asio::awaitable<bool> try_sleep_until(core::SteadyTime deadline) override {
    return time_.try_sleep_until(deadline);
  }
  void break_it() { broken_.store(true); }

 private:
  core::VirtualTime& time_;
  std::atomic<bool> broken_{false};
};

boost::asio::awaitable<std::expected<FppdStatus, std::string>> status_read_that_throws() {
  throw std::runtime_error("status read broke");
  co_return std::unexpected(std::string("never"));
}

enum class FailingPart { tailer, status_follower };
struct ListenerPartCase {
  const char* name;
  FailingPart part;
  const char* task;
  const char* error;
};
void PrintTo(const ListenerPartCase& c, std::ostream* os) { *os << c.name; }

class FppListenerPartFails : public FppListenerTest, public ::testing::WithParamInterface<ListenerPartCase> {};

constexpr std::string_view kPartFailed = "task failed";

// A part that throws is logged once by its name, and neither ends the
// listener nor stops the other part: the listener runs until it is told to
// stop and then ends normally, and the failed part is not started again.
TEST_P(FppListenerPartFails, IsLoggedOnceByNameAndTheListenerGoesOn) {
  const ListenerPartCase& c = GetParam();
  const auto log_path = dir_.path() / "rf.log";
  test::append_text(log_path, "");
  BreakingTime time(time_);
  FppAdapter fpp{.rf_log = log_path};
  auto reads = std::make_shared<int>(0);
  if (c.part == FailingPart::status_follower) {
    fpp.read_status = [reads] {
      ++*reads;
      return status_read_that_throws();
    };
  }
  task_.emplace(spawn_fpp_listener(io_.get_executor(), std::move(fpp), std::move(channel_.sender), stop_, time,
                                   pool_));
  if (c.part == FailingPart::tailer) {
    ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1; }));  // the tailer waits for its first pass
    time.break_it();
    time_.advance(io_, 500ms);
  }
  ASSERT_TRUE(run_until([&] { return capture_.count(kPartFailed) == 1; }));
  const auto failed = capture_.with_message(kPartFailed);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("task"), c.task);
  EXPECT_EQ(failed[0].field("error"), std::string("task threw \"") + c.error + "\"");
  EXPECT_EQ(failed[0].field("next"), "the listener goes on without it");

  if (c.part == FailingPart::status_follower) {
    // The tailer goes on reading the request plugin's log.
    ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1 && pool_.idle(); }));
    expect_tailer_queues(log_path);
    EXPECT_EQ(*reads, 1) << "the follower is not started again";
  } else {
    time_.advance(io_, 5s);
  }
  EXPECT_FALSE(task_->is_finished()) << "a part's failure does not end the listener";

  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  const std::expected<void, core::TaskFailure> ended = task_->take_result();
  EXPECT_TRUE(ended.has_value()) << "the listener ends normally at its stop";
  EXPECT_EQ(capture_.count(kPartFailed), 1u);
  EXPECT_TRUE(channel_.receiver.is_finished()) << "both parts have ended";
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FppListenerPartFails,
    ::testing::Values(ListenerPartCase{"Tailer", FailingPart::tailer, "rf-log tailer", "clock broke"},
                      ListenerPartCase{"StatusFollower", FailingPart::status_follower, "fppd status follower",
                                       "status read broke"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::fpp_adapter
