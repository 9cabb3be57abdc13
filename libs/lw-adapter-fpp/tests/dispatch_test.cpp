/*
 * Checks which task spawn_adapter starts for each kind of adapter it is given: the idle one, the
 * FPP listener or the multisync run task. Each test hands its choice to start(), then drives io_
 * until a log line or a counter shows what is running. stop_and_join() cancels the shared token
 * and waits for the task to finish, after which the tests can check that what it held was
 * released.
 */
#include "lw/fpp_adapter/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "fpp_test_util.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"

namespace lw::fpp_adapter {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMultisyncListening =
    "multisync: listening for 239.70.80.80 multicast, broadcast and unicast";

// Binding to port 0 makes the system pick a free port. The probe closes on return, which leaves
// the number for the adapter to bind.
std::uint16_t unused_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

class DispatchTest : public test::AdapterTaskTest {
 protected:
  // Call at most once per test: the fixture's only sender moves into the task.
  void start(Adapter chosen) {
    task_.emplace(spawn_adapter(io_.get_executor(), std::move(chosen), std::move(channel_.sender), stop_, time_,
                                pool_));
  }
};

TEST_F(DispatchTest, LorRunsTheIdleAdapterUntilItsToken) {
  start(IdleAdapter{{"lor", config::PlayerKind::Lor}});
  test::run_io_for(io_, 20ms);
  // A minute of virtual time passes without waiting, to show that no timer ends the idle task.
  time_.advance(io_, 60s);
  EXPECT_FALSE(task_->is_finished());
  EXPECT_FALSE(channel_.receiver.is_finished());
  stop_and_join();
  EXPECT_TRUE(channel_.receiver.is_finished()) << "no event, and the sender is released";
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(DispatchTest, FppRunsTheListener) {
  start(FppAdapter{.rf_log = std::nullopt});
  ASSERT_TRUE(run_until([&] {
    return capture_.count("no fppd status to follow; FPP's shows reach no timeline") == 1;
  }));
  EXPECT_FALSE(task_->is_finished());
  stop_and_join();
}

struct MultiSyncPlayerCase {
  const char* name;
  adapter::AdapterLabel label;
};
void PrintTo(const MultiSyncPlayerCase& c, std::ostream* os) { *os << c.name; }

class DispatchMultiSyncTest : public DispatchTest, public ::testing::WithParamInterface<MultiSyncPlayerCase> {};

TEST_P(DispatchMultiSyncTest, StartsExactlyOneRunTask) {
  auto config = std::make_unique<multisync::MultiSyncConfig>();
  config->label = GetParam().label;
  config->machine.is_ezplayer = GetParam().label.kind == config::PlayerKind::Ezplayer;
  config->port = unused_udp_port();
  auto starts = std::make_shared<std::atomic<int>>(0);
  // Counts each call and returns an empty optional, so no follower task runs.
  config->follower_starter = [starts](core::Sender<multisync::FollowerReport>, core::CancelToken) {
    ++*starts;
    return std::optional<core::Task<void>>();
  };
  // Lives as long as the configuration does.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> config_alive = sentinel;
  config->resolver = [sentinel](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // Leaves the resolver's capture as the sole owner, so config_alive expires exactly when the
  // configuration is destroyed.
  sentinel.reset();

  start(MultiSyncAdapter{std::move(config)});
  ASSERT_TRUE(run_until([&] { return starts->load() == 1; }));
  // Gives a second start time to show up before the count is checked again.
  test::run_io_for(io_, 50ms);
  EXPECT_EQ(starts->load(), 1);
  ASSERT_EQ(capture_.count(kMultisyncListening), 1u);
  EXPECT_EQ(capture_.with_message(kMultisyncListening)[0].field("player"), GetParam().label.name);
  EXPECT_FALSE(config_alive.expired()) << "the run task holds the configuration";

  stop_and_join();
  EXPECT_TRUE(config_alive.expired()) << "the configuration goes with the task";
}

INSTANTIATE_TEST_SUITE_P(
    Players, DispatchMultiSyncTest,
    ::testing::Values(MultiSyncPlayerCase{"Xschedule", {"xschedule", config::PlayerKind::Xschedule}},
                      MultiSyncPlayerCase{"Ezplayer", {"ezplayer", config::PlayerKind::Ezplayer}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::fpp_adapter
