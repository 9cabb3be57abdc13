// The tray-status follower: the code table, and the task that mirrors every
// link change until the link's sender is gone.
#include "lw/app/tray_follower.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

// One link status and the tray code it must give. The code depends on the three fields together:
// the same state can give different codes with another reason or credential mode.
struct CodeCase {
  const char* name;
  const char* state;
  std::optional<std::string> reason;
  const char* mode;
  TrayStatusCode code;
};

class TrayCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(TrayCodeTest, MapsTheLinkState) {
  const CodeCase& c = GetParam();
  uplink::LinkStatus status;
  status.state = c.state;
  status.disconnect_reason = c.reason;
  status.credential_mode = c.mode;
  EXPECT_EQ(tray_code_for(status), c.code);
}

// The backing_off rows show the precedence. With a reason the code is Refused, even though the
// credential mode is "none"; without a reason, "none" gives NotPaired and "device_token" gives
// Reconnecting.
INSTANTIATE_TEST_SUITE_P(
    States, TrayCodeTest,
    ::testing::Values(CodeCase{"Idle", "idle", std::nullopt, "device_token", TrayStatusCode::NotPaired},
                      CodeCase{"Active", "active", std::nullopt, "static", TrayStatusCode::Connected},
                      CodeCase{"Unlinked", "unlinked", std::nullopt, "device_token", TrayStatusCode::PairingRemoved},
                      CodeCase{"Terminal", "terminal", std::nullopt, "static", TrayStatusCode::NotConnectedToken},
                      CodeCase{"RefusedWithReason", "backing_off", "maintenance", "none", TrayStatusCode::Refused},
                      CodeCase{"BackingOffWithoutReason", "backing_off", std::nullopt, "device_token",
                               TrayStatusCode::Reconnecting},
                      CodeCase{"BackingOffWithoutCredential", "backing_off", std::nullopt, "none",
                               TrayStatusCode::NotPaired},
                      CodeCase{"DisconnectedWithoutCredential", "disconnected", std::nullopt, "none",
                               TrayStatusCode::NotPaired},
                      CodeCase{"Connecting", "connecting", std::nullopt, "device_token",
                               TrayStatusCode::Reconnecting}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// Everything runs on this thread: the follower makes progress only while the io_context is being
// run, so each check comes after a drain.
TEST(TrayFollower, MirrorsEachChangeAndEndsWithTheLink) {
  boost::asio::io_context io;
  TrayStatusHandle tray = new_tray_status();
  auto watch = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  // Held in an optional so that the test can destroy the sender halfway through, which is what
  // ends the follower here; the root is not cancelled in this test.
  auto sender = std::make_optional(std::move(watch.sender));
  core::CancelToken root;
  core::Task<void> task = core::spawn(io, mirror_link_status_to_tray(std::move(watch.receiver), tray, "xSchedule", root));
  test_support::drain_io(io);
  // Nothing has been sent yet: the follower mirrors the value the watch started with, and the
  // player label comes from its own argument.
  EXPECT_EQ(read_tray_status(*tray), (TrayState{std::nullopt, "xSchedule", TrayStatusCode::NotPaired}));

  // The display name becomes the tray's detail, while the label stays as it was.
  uplink::LinkStatus active = uplink::new_link_status();
  active.state = "active";
  active.credential_mode = "static";
  active.display_name = "Front yard";
  sender->send(active);
  test_support::drain_io(io);
  EXPECT_EQ(read_tray_status(*tray), (TrayState{"Front yard", "xSchedule", TrayStatusCode::Connected}));

  sender.reset();
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return task.is_finished(); }));
  // The last status stays until someone else writes one.
  EXPECT_EQ(read_tray_status(*tray).code, TrayStatusCode::Connected);
}

// The sender stays alive inside watch until the test ends, so it is the cancelled root that
// finishes the task.
TEST(TrayFollower, EndsWithTheRootWithoutAnotherWrite) {
  boost::asio::io_context io;
  TrayStatusHandle tray = new_tray_status();
  auto watch = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::CancelToken root;
  core::Task<void> task = core::spawn(io, mirror_link_status_to_tray(std::move(watch.receiver), tray, "LOR", root));
  test_support::drain_io(io);
  // Written after the follower has mirrored the first status. If it wrote once more on its way
  // out, NotPaired would replace Stopping and the last check would fail.
  set_tray_code(*tray, TrayStatusCode::Stopping);
  root.cancel();
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return task.is_finished(); }));
  EXPECT_EQ(read_tray_status(*tray).code, TrayStatusCode::Stopping);
}

}  // namespace
}  // namespace lw::app
