#include "lw/core/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace lw::core {
namespace {

using namespace std::chrono_literals;

TEST(RealTime, SleepWaitsAtLeastTheDuration) {
  boost::asio::io_context io;
  TimeSource& time = real_time();
  const SteadyTime start = time.steady_now();
  auto done = boost::asio::co_spawn(io, time.sleep_for(20ms), boost::asio::use_future);
  io.run();
  done.get();
  EXPECT_GE(time.steady_now() - start, 20ms);
}

}  // namespace
}  // namespace lw::core
