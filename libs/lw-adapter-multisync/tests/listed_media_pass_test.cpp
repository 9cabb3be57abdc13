/*
 * Runs the listed-media pass as a task on an io_context and checks the shared list it fills and
 * the notifications it sends. A test writes files to a temporary directory, sends a list through
 * the watch, calls start(), and then settle() before it looks at any result. Time is virtual, so
 * the 60 s between timed passes goes by only when a test calls time_.advance.
 */
#include "lw/multisync/listed_media_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/core/watch.hpp"
#include "lw/test_support/file_time.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "run_io.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& content, std::int64_t mtime) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement. The time is set after that, since a
  // later write would replace it.
  std::ofstream(p, std::ios::binary) << content;
  ASSERT_TRUE(test_support::set_file_time(p, mtime));
}

class ListedMediaPassTest : public ::testing::Test {
 protected:
  ListedMediaPassTest()
      : watch_(core::Watch<ShowMediaList>::make(ShowMediaList{})),
        channel_(core::Channel<ListedMediaChanged>::bounded(4)) {
    index_ = std::make_shared<media::MediaIndex>(dir_ / "hash_cache.json", time_);
  }
  // The task holds pointers to pool_ and time_, so it is cancelled and run to its end before the
  // pool shuts down. task_ is empty if start() was never called.
  ~ListedMediaPassTest() override {
    token_.cancel();
    if (task_) run_until([&] { return task_->is_finished(); });
    pool_.shutdown();
  }

  void start() {
    // Moves the channel's sender into the pass, so start() works once per test.
    ListedMediaPass pass{watch_.receiver, index_, token_, listed_, std::move(channel_.sender), &pool_, &time_};
    task_.emplace(core::spawn(io_.get_executor(), run_listed_media_pass(std::move(pass))));
  }
  template <class F>
  bool run_until(F done) {
    return test::run_io_until(io_, done);
  }
  // Lets the pass finish whatever it is doing: it then sleeps on virtual time.
  void settle() { ASSERT_TRUE(run_until([&] { return time_.sleepers() > 0 || task_->is_finished(); })); }
  // Drains the channel, so each call counts what was sent since the previous one.
  int notifications() {
    int n = 0;
    while (channel_.receiver.try_recv()) ++n;
    return n;
  }
  std::vector<media::MediaFile> listed() {
    return listed_->with([](const std::vector<media::MediaFile>& f) { return f; });
  }

  test_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  boost::asio::io_context io_;
  core::VirtualTime time_;
  core::BlockingPool pool_{2};
  core::Watch<ShowMediaList> watch_;
  core::Channel<ListedMediaChanged> channel_;
  std::shared_ptr<media::MediaIndex> index_;
  core::CancelToken token_;
  media::ListedMedia listed_ = media::new_listed_media();
  // Declared last and so destroyed first, while the members the task points to still exist.
  std::optional<core::Task<void>> task_;
};

TEST_F(ListedMediaPassTest, EmptyListSendsNothing) {
  start();
  settle();
  EXPECT_EQ(notifications(), 0);
  EXPECT_TRUE(listed().empty());
}

TEST_F(ListedMediaPassTest, OneNotificationPerChangeAndNoneForSteadyFiles) {
  write_file(dir_ / "show" / "a.mp3", "song a", 1'700'000'000);
  // The second file does not exist: it must add no entry and no notification of its own.
  watch_.sender.send({{"Song A.mp3", dir_ / "show" / "a.mp3"}, {"gone.mp3", dir_ / "show" / "missing.mp3"}});
  start();
  settle();
  EXPECT_EQ(notifications(), 1);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].name, "Song A.mp3");
  const std::string first_id(listed()[0].hash());
  EXPECT_TRUE(fs::exists(dir_ / "hash_cache.json"));  // saved after the pass

  time_.advance(io_, 60s);
  settle();
  EXPECT_EQ(notifications(), 0);

  // The listed file is edited: the next timed pass picks up its new id.
  write_file(dir_ / "show" / "a.mp3", "song a, remastered", 1'700'000'100);
  time_.advance(io_, 60s);
  settle();
  EXPECT_EQ(notifications(), 1);
  EXPECT_NE(listed()[0].hash(), first_id);
}

TEST_F(ListedMediaPassTest, OnlyAbsoluteMediaPathsAreHashed) {
  write_file(dir_ / "seq.fseq", "not media", 1'700'000'000);
  write_file(dir_ / "ok.mp3", "media", 1'700'000'000);
  // Makes the relative "ok.mp3" name a real file, so it is left out for being relative and not for
  // being missing.
  fs::current_path(dir_);
  watch_.sender.send({{"seq.fseq", dir_ / "seq.fseq"}, {"rel.mp3", "ok.mp3"}, {"ok.mp3", dir_ / "ok.mp3"}});
  start();
  settle();
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].name, "ok.mp3");
  EXPECT_EQ(listed()[0].path, dir_ / "ok.mp3");
}

TEST_F(ListedMediaPassTest, ANewListRunsAPassAtOnce) {
  start();
  settle();
  write_file(dir_ / "b.mp3", "b", 1'700'000'000);
  watch_.sender.send({{"b.mp3", dir_ / "b.mp3"}});
  // No time is advanced here, so the new list itself has to wake the sleeping pass.
  ASSERT_TRUE(run_until([&] { return !listed().empty(); }));
  settle();
  EXPECT_EQ(notifications(), 1);
}

TEST_F(ListedMediaPassTest, ClosedWatchKeepsTheTimedPasses) {
  write_file(dir_ / "c.mp3", "c", 1'700'000'000);
  watch_.sender.send({{"c.mp3", dir_ / "c.mp3"}});
  start();
  settle();
  EXPECT_EQ(notifications(), 1);
  { auto closing = std::move(watch_.sender); }  // the control task ended
  settle();
  fs::remove(dir_ / "c.mp3");
  // The removed file drops out of the list at this pass, which counts as one change.
  time_.advance(io_, 60s);
  settle();
  EXPECT_EQ(notifications(), 1);
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(task_->is_finished());
}

TEST_F(ListedMediaPassTest, CancelledRunLeavesListedMediaAlone) {
  write_file(dir_ / "d.mp3", "d", 1'700'000'000);
  listed_->with([](std::vector<media::MediaFile>& f) { f.push_back({"x", "y", "kept.mp3", "/k", 1}); });
  watch_.sender.send({{"d.mp3", dir_ / "d.mp3"}});
  // Cancelled before the start, so the entry put in by hand must survive although d.mp3 is listed
  // and exists.
  token_.cancel();
  start();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].name, "kept.mp3");
  EXPECT_EQ(notifications(), 0);
}

TEST_F(ListedMediaPassTest, EndsWhenTheRefreshIsGone) {
  write_file(dir_ / "e.mp3", "e", 1'700'000'000);
  watch_.sender.send({{"e.mp3", dir_ / "e.mp3"}});
  { auto gone = std::move(channel_.receiver); }
  start();
  // Nothing cancels the token here: the closed receiver alone must end the task.
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
}

}  // namespace
}  // namespace lw::multisync
