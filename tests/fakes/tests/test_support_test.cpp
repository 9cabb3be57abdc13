// The test helpers every suite leans on: the fixtures folder fails a test on
// a missing capture, a test's own task fails it when it ended by an
// exception, and a coroutine driven on virtual time leaves nothing behind.
#include "lw/test_support/fixtures.hpp"
#include "lw/test_support/test_task.hpp"
#include "lw/test_support/virtual_drive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(Fixtures, AMissingCaptureFailsWithItsPath) {
  EXPECT_THAT([] { (void)fixture_path("fpp-9.5.3/no-such-capture.txt"); },
              ThrowsMessage<std::runtime_error>(
                  HasSubstr("fixture missing: " LW_FIXTURES_DIR "/fpp-9.5.3/no-such-capture.txt")));
  EXPECT_THROW((void)read_fixture("fpp-9.5.3/api/no-such-answer.body"), std::runtime_error);
}

TEST(Fixtures, ACaptureIsReadByteForByte) {
  EXPECT_EQ(read_fixture("fpp-9.5.3/api/cmd-start.body"), "Playlist Starting");
  EXPECT_EQ(read_fixture("fpp-9.5.3/api/schedule.body"), "[]");
}

TEST(TestTaskOwner, ATaskThatEndedByAnExceptionFailsTheTest) {
  boost::asio::io_context io;
  EXPECT_NONFATAL_FAILURE(
      {
        TestTask task(io, []() -> boost::asio::awaitable<void> {
          throw std::runtime_error("the task's own fault");
          co_return;
        });
        io.run();
        EXPECT_TRUE(task.finished());
      },
      "a test's task ended by an exception: the task's own fault");
}

TEST(TestTaskOwner, ATaskThatEndsNormallyOrStillWaitsIsNoFailure) {
  boost::asio::io_context io;
  bool ran = false;
  core::CancelToken never;
  {
    TestTask done(io, [&ran]() -> boost::asio::awaitable<void> {
      ran = true;
      co_return;
    });
    TestTask waiting(io, [never]() -> boost::asio::awaitable<void> {
      auto cancelled = never.cancelled();
      co_await std::move(cancelled);
    });
    io.poll();
    EXPECT_TRUE(done.finished());
    EXPECT_FALSE(waiting.finished());
  }
  EXPECT_TRUE(ran);
}

// The helper gives io_context slices of 20 ms of real time. A coroutine whose
// last step outlasts a slice has stored its result when the slice ends, and
// its completion (which writes into the helper's state) is still queued: it
// must run before the helper returns, not in whatever runs `io` next, after
// the helper's frame is gone. A test that drove 500 rollbacks and then
// advanced its clock wrote through that dangling completion.
TEST(DriveVirtual, LeavesNoCompletionQueuedWhenTheLastStepOutlastsASlice) {
  boost::asio::io_context io;
  core::VirtualTime time;
  for (const bool throws : {false, true}) {
    auto work = [](bool fail) -> boost::asio::awaitable<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // longer than a slice
      if (fail) throw std::runtime_error("the work's own fault");
      co_return 7;
    };
    if (throws) {
      EXPECT_THROW((void)drive_virtual(io, time, work(true)), std::runtime_error);
    } else {
      EXPECT_EQ(drive_virtual(io, time, work(false)), 7);
    }
    io.restart();
    EXPECT_EQ(io.poll(), 0u) << (throws ? "after a failure" : "after a result");
  }
}

}  // namespace
}  // namespace lw::test_support
