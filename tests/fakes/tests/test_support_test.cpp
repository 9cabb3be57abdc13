// The test helpers every suite leans on: the fixtures folder fails a test on
// a missing capture, and a test's own task fails it when it ended by an
// exception.
#include "lw/test_support/fixtures.hpp"
#include "lw/test_support/test_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lw/core/cancel.hpp"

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

}  // namespace
}  // namespace lw::test_support
