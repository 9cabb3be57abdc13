#include "lw/fpp_adapter/fpp_adapter.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/io_context.hpp>

#include "fpp_test_util.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp_adapter {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoPlayerEvents = "FPP unixgram listener is unix-only; no player events on this platform";

TEST(FppAdapterValue, DefaultsAndLabel) {
  const FppAdapter fpp;
  EXPECT_EQ(fpp.socket_path, "/tmp/LUMEN");
  EXPECT_EQ(fpp.rf_log, std::filesystem::path("/home/fpp/media/logs/remote-falcon-listener.log"));
  EXPECT_EQ(fpp_adapter_name(fpp), (adapter::AdapterLabel{"fpp", config::PlayerKind::Fpp}));
}

class FppListenerTest : public test::AdapterTaskTest {
 protected:
  void start(FppAdapter fpp) {
    task_.emplace(spawn_fpp_listener(io_.get_executor(), std::move(fpp), std::move(channel_.sender), stop_, time_,
                                     pool_));
    ASSERT_TRUE(run_until([&] { return capture_.count(kNoPlayerEvents) == 1; }));
  }

  test_support::TempDir dir_;
};

TEST_F(FppListenerTest, WithoutALogItWarnsReleasesItsSenderAndWaitsForStop) {
  start(FppAdapter{.rf_log = std::nullopt});
  const auto warning = capture_.with_message(kNoPlayerEvents);
  EXPECT_EQ(warning[0].level, log::Level::warn);
  EXPECT_EQ(warning[0].field("socket"), "/tmp/LUMEN");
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
  start(FppAdapter{.socket_path = dir_.path() / "LUMEN", .rf_log = log_path});
  EXPECT_EQ(capture_.with_message(kNoPlayerEvents)[0].field("socket"), (dir_.path() / "LUMEN").string());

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

}  // namespace
}  // namespace lw::fpp_adapter
