#include "lw/multisync/control.hpp"

#include <string>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "fseq_builder.hpp"
#include "run_io.hpp"
#include "lw/core/virtual_time.hpp"
#include "show_tree.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fseq_naming;
using test::names;
using test::ShowTree;

class ControlTest : public ::testing::Test {
 protected:
  ~ControlTest() override {
    if (control_) {
      control_->task.abort();
      run_until([&] { return control_->task.is_finished(); });
    }
    pool_.shutdown();
  }

  // `parked`: the task has nothing to load (EZPlayer without a folder), so
  // it waits without any timer of its own.
  void start(ShowSettings settings, bool parked = false) {
    MultiSyncConfig config;
    config.show = std::move(settings);
    control_ = spawn_multisync(io_.get_executor(), config, pool_, time_, ShowIndexSettings{&time_});
    ASSERT_TRUE(control_.has_value());
    if (parked) {
      settle_parked();
    } else {
      settle();
    }
  }
  template <class F>
  bool run_until(F done) {
    return test::run_io_until(io_, done);
  }
  // Lets the task finish a load: it then waits on virtual time (or ended).
  void settle() {
    ASSERT_TRUE(run_until([&] { return waiting() || control_->task.is_finished(); }));
  }
  // Sleeping on virtual time once every ready handler has run (a woken task
  // may still hold its old sleeper until it runs).
  bool waiting() {
    io_.restart();
    io_.poll();
    return time_.sleepers() > 0;
  }
  // Lets a task that has nothing to load reach its wait: every ready handler
  // has run and none is left.
  void settle_parked() {
    ASSERT_TRUE(run_until([&] {
      io_.restart();
      return io_.poll() == 0;
    }));
  }
  void advance(core::SteadyClock::duration d) {
    time_.advance(io_, d);
    settle();
  }
  bool changed() {
    const bool c = control_->show_media.has_changed();
    control_->show_media.mark_seen();
    return c;
  }
  std::vector<std::string> current() { return names(control_->show_media.get()); }

  ShowTree tree_;
  boost::asio::io_context io_;
  core::VirtualTime time_;
  core::BlockingPool pool_{2};
  std::optional<MultisyncControl> control_;
};

TEST_F(ControlTest, NothingConfiguredStartsNothing) {
  EXPECT_FALSE(spawn_multisync(io_.get_executor(), MultiSyncConfig{}, pool_, time_).has_value());
}

TEST_F(ControlTest, LoadsAtOnceAndEverySixtySecondsPublishingOnlyChanges) {
  fseq_naming("A.mp3").write(tree_.show() / "a.fseq");
  tree_.file("show/A.mp3");
  start(ShowSettings{tree_.show(), std::nullopt, {}, false});
  EXPECT_EQ(current(), std::vector<std::string>{"A.mp3"});
  EXPECT_TRUE(changed());

  advance(60s);  // same list: nobody woken
  EXPECT_FALSE(changed());

  // The show folder's index is reused while at most 600 s old: a new FSEQ
  // file there is seen by the first reload after that.
  fseq_naming("B.mp3").write(tree_.show() / "b.fseq");
  tree_.file("show/B.mp3");
  for (int reload = 2; reload <= 10; ++reload) advance(60s);  // 600 s after the first load
  EXPECT_FALSE(changed());
  advance(60s);
  EXPECT_EQ(current(), (std::vector<std::string>{"A.mp3", "B.mp3"}));
  EXPECT_TRUE(changed());
}

TEST_F(ControlTest, MediaFolderChangesAreSeenAtTheNextReload) {
  tree_.folder("media");
  start(ShowSettings{std::nullopt, std::nullopt, {tree_.media()}, false});
  EXPECT_TRUE(current().empty());
  fseq_naming("B.mp3").write(tree_.media() / "b.fseq");
  tree_.file("media/B.mp3");
  advance(59s);
  EXPECT_TRUE(current().empty());
  advance(1s);
  EXPECT_EQ(current(), std::vector<std::string>{"B.mp3"});
  EXPECT_TRUE(changed());
}

// The last receiver's release ends the task at once, with no time passing:
// also in the middle of the 60 s, and while no timer runs at all.
struct ReceiversGoneCase {
  std::string name;
  bool ezplayer_without_folder;
};

class ControlReceiversGoneTest : public ControlTest, public ::testing::WithParamInterface<ReceiversGoneCase> {};

TEST_P(ControlReceiversGoneTest, EndsAtTheLastReceiversReleaseWithoutTimePassing) {
  tree_.folder("show");
  auto ezplayer = core::Watch<EzplayerState>::make(EzplayerState{});
  if (GetParam().ezplayer_without_folder) {
    start(ShowSettings{std::nullopt, ezplayer.receiver, {}, false}, true);
    EXPECT_EQ(time_.sleepers(), 0u);  // nothing to load: no timer either
  } else {
    start(ShowSettings{tree_.show(), std::nullopt, {}, false});
    time_.advance(io_, 30s);  // the middle of the 60 s
    settle();
  }
  ShowMediaReceiver copy = control_->show_media;
  { ShowMediaReceiver gone = std::move(control_->show_media); }
  settle_parked();
  EXPECT_FALSE(control_->task.is_finished());  // a copy is left
  { ShowMediaReceiver gone = std::move(copy); }
  EXPECT_TRUE(run_until([&] { return control_->task.is_finished(); }));
}

INSTANTIATE_TEST_SUITE_P(Waits, ControlReceiversGoneTest,
                         ::testing::Values(ReceiversGoneCase{"ShowFolder", false},
                                           ReceiversGoneCase{"EzplayerWithoutFolder", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ControlTest, EzplayerWithoutFolderWaitsForOne) {
  fseq_naming("E.mp3").write(tree_.show() / "e.fseq");
  tree_.file("show/E.mp3");
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{});
  start(ShowSettings{std::nullopt, watch.receiver, {}, false}, true);
  time_.advance(io_, 120s);
  settle_parked();
  EXPECT_TRUE(current().empty());
  EXPECT_FALSE(changed());

  watch.sender.send(EzplayerState{tree_.show()});
  settle();
  EXPECT_EQ(current(), std::vector<std::string>{"E.mp3"});

  // A report without a folder keeps the last one.
  watch.sender.send(EzplayerState{});
  settle();
  EXPECT_EQ(current(), std::vector<std::string>{"E.mp3"});
}

TEST_F(ControlTest, ConfiguredShowFolderIgnoresEzplayer) {
  fseq_naming("C.mp3").write(tree_.root() / "configured/c.fseq");
  tree_.file("configured/C.mp3");
  fseq_naming("E.mp3").write(tree_.show() / "e.fseq");
  tree_.file("show/E.mp3");
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{tree_.show()});
  start(ShowSettings{tree_.root() / "configured", watch.receiver, {}, false});
  EXPECT_EQ(current(), std::vector<std::string>{"C.mp3"});
}

TEST_F(ControlTest, EzplayerGoneKeepsReloadingWithTheLastFolder) {
  tree_.folder("media");
  tree_.folder("show");
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{tree_.show()});
  start(ShowSettings{std::nullopt, watch.receiver, {tree_.media()}, false});
  { core::WatchSender<EzplayerState> gone = std::move(watch.sender); }
  settle();
  fseq_naming("M.mp3").write(tree_.media() / "m.fseq");
  tree_.file("media/M.mp3");
  advance(60s);
  EXPECT_EQ(current(), std::vector<std::string>{"M.mp3"});
}

}  // namespace
}  // namespace lw::multisync
