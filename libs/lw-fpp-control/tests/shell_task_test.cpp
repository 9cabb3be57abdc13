// The shell as the runtime runs it: spawned on io threads that must not block,
// its store writes on a real blocking pool, against a fake fppd on loopback.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fpp/directive.hpp"
#include "lw/fpp/shell.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;

// Fixture that runs the directive shell on one real io thread while the test body acts as its
// peer: it sends into the channels and polls the reports. The runner thread uses io, so it has to
// be joined in TearDown, before any member is destroyed.
class ShellTaskTest : public ::testing::Test {
 protected:
  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  lw::test_support::TempDir dir;
  boost::asio::io_context io;
  // Keeps io.run() from returning while no task is queued yet; without it the runner could exit
  // before spawn() is called.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  core::BlockingPool pool{2};
  core::Channel<DirectiveAction> intake = core::Channel<DirectiveAction>::bounded(32);
  core::Channel<bool> local = core::Channel<bool>::bounded(4);
  core::Channel<ShellEvent> reports = core::Channel<ShellEvent>::bounded(64);
  core::CancelToken token;

  void SetUp() override {
    runner = std::thread([this] {
      core::IoThreadScope io_thread;
      io.run();
    });
  }
  // The order matters: cancelling lets a shell that is still running end, dropping the work guard
  // then lets io.run() return once nothing is left to do, and only after that can the join finish.
  void TearDown() override {
    token.cancel();
    work.reset();
    runner.join();
  }

  // Call this at most once per test, since it moves the receivers out of intake and local.
  core::Task<void> spawn() {
    ShellHooks hooks;
    hooks.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // The one item sits at index 0 of version 1 of "second", which is what the test's
    // SequenceRef{"second", 1, 0} addresses. Its B.mp3 is also the file the catalog hook gives for
    // media-b.
    hooks.pool = [] {
      return std::vector<PlaylistReport>{PlaylistReport{
          "second", 1, {PlaylistItemReport{"item-1", "B.fseq", PlaylistItemType::sequence, "B.mp3", {}}}}};
    };
    hooks.catalog = [] { return std::vector<CatalogRef>{{"media-b", "B.mp3"}}; };
    hooks.observed_timeline = [] { return std::nullopt; };
    hooks.pool_observed = [] { return true; };
    hooks.timeline_observed = [] { return true; };
    hooks.locally_disabled = [] { return false; };
    hooks.preserved_directive = [] { return std::nullopt; };
    hooks.record_preserved_directive = [](std::optional<std::string>) {};
    hooks.request_pool_reread = [] {};
    ShellSettings settings;
    // The test does not create the "state" folder; reading the store back later works only if
    // saving made it.
    settings.store_path = dir.path() / "state" / "directives.json";
    return spawn_directive_shell(io.get_executor(), settings, hooks, build_fpp_client(fppd.base_url()),
                                 std::move(intake.receiver), std::move(local.receiver), reports.sender, token, pool);
  }

  // The next report, waiting up to 10 s of real time.
  std::optional<ShellEvent> next_report() {
    std::optional<ShellEvent> event;
    // try_recv takes the event off the channel, so the predicate keeps it in `event` and polling
    // stops at the first one. On a time-out the result is nullopt.
    test_support::eventually([&] { return (event = reports.receiver.try_recv()).has_value(); });
    return event;
  }

  bool task_done(const core::Task<void>& task) {
    return test_support::eventually([&] { return task.is_finished(); });
  }
};

TEST_F(ShellTaskTest, InsertsThroughTheRealClientAndEndsWhenTheIntakeCloses) {
  fppd.set("POST", "/command", fppd.fixture("cmd-insert"));
  core::Task<void> task = spawn();
  PlayDirective d;
  d.directive_id = "d1";
  d.media_id = "media-b";
  d.source_item_id = "item-1";
  d.expected_sequence_name = "B.fseq";
  d.sequence_ref = SequenceRef{"second", 1, 0};
  d.enact = EnactMode::immediate;
  // The now_ms hook reads the real clock, so the expiry lies centuries ahead.
  d.expires_at_lw_ms = 9'000'000'000'000;
  ASSERT_EQ(intake.sender.try_send(d), core::SendResult::sent);
  std::vector<DirectiveState> seen;
  // Waiting for the third report also orders the checks below: the POST and the saved state are
  // examined only after the shell has reported the insert.
  for (int i = 0; i < 3; ++i) {
    auto e = next_report();
    ASSERT_TRUE(e.has_value());
    seen.push_back(std::get<DirectiveStatus>(*e).state);
  }
  EXPECT_EQ(seen, (std::vector<DirectiveState>{DirectiveState::accepted, DirectiveState::resident,
                                               DirectiveState::inserted}));
  auto posts = fppd.server().requests();
  // The shell's reads of fppd are recorded too; only the commands count here.
  std::erase_if(posts, [](const fakes::Request& r) { return r.method != "POST"; });
  ASSERT_EQ(posts.size(), 1u);
  // Index 0 in the SequenceRef becomes 1 in the command, whose positions count from 1; start and
  // end are equal, so one item is inserted.
  EXPECT_EQ(posts[0].body, R"({"command":"Insert Playlist Immediate","args":["second","1","1","false"]})");
  EXPECT_EQ(load_directive_store(dir.path() / "state" / "directives.json", 0).find("d1")->state,
            DirectiveState::inserted);
  // Closing the local control channel does not stop the shell: a directive
  // sent after it is still taken (the shell met the closed channel in the
  // select that took it). Closing the intake does stop it.
  { auto gone = std::move(local.sender); }
  PlayDirective later = d;
  // A new id is needed, because a second delivery of d1 would only report its stored state.
  later.directive_id = "d2";
  ASSERT_EQ(intake.sender.try_send(later), core::SendResult::sent);
  auto after_close = next_report();
  ASSERT_TRUE(after_close.has_value()) << "the shell ended with the local control channel";
  const auto* status = std::get_if<DirectiveStatus>(&*after_close);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->directive_id, "d2");
  EXPECT_FALSE(task.is_finished());
  { auto gone = std::move(intake.sender); }
  // The token is not cancelled until TearDown, so the closed intake alone has to end the task.
  ASSERT_TRUE(task_done(task));
  EXPECT_TRUE(task.take_result().has_value()) << "the task ended by itself, without an exception";
}

}  // namespace
}  // namespace lw::fpp
