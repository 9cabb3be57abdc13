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
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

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

  time_.advance(io_, 500ms);  // the tailer opens the log
  ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1 && pool_.idle(); }));
  test::append_text(log_path, "Queuing requested sequence Carol.fseq at index 1\n");
  time_.advance(io_, 500ms);
  ASSERT_TRUE(run_until([&] { return channel_.receiver.size() == 1; }));
  EXPECT_EQ(test::queued_names(channel_.receiver), std::vector<std::string>{"Carol.fseq"});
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

// A part that throws is logged by its name, the other part is stopped, and
// the listener ends with the exception for its owner (the run) to handle,
// though nobody told it to stop.
TEST_P(FppListenerPartFails, IsLoggedByNameAndEndsTheListener) {
  const ListenerPartCase& c = GetParam();
  const auto log_path = dir_.path() / "rf.log";
  test::append_text(log_path, "");
  BreakingTime time(time_);
  FppAdapter fpp{.rf_log = log_path};
  if (c.part == FailingPart::status_follower) fpp.read_status = [] { return status_read_that_throws(); };
  task_.emplace(spawn_fpp_listener(io_.get_executor(), std::move(fpp), std::move(channel_.sender), stop_, time,
                                   pool_));
  if (c.part == FailingPart::tailer) {
    ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1; }));  // the tailer waits for its first pass
    time.break_it();
    time_.advance(io_, 500ms);
  }
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_FALSE(stop_.is_cancelled());
  const std::expected<void, core::JoinError> ended = task_->take_result();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().is_panic());
  const auto failed = capture_.with_message("listener part failed; the listener ends");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("task"), c.task);
  EXPECT_EQ(failed[0].field("error"), std::string("task panicked with message \"") + c.error + "\"");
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
