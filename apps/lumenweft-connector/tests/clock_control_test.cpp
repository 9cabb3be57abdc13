// Clock-sync control: the engine runs exactly while a credential is usable
// and the link has not been unlinked or rejected.
#include "lw/app/clock_control.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/clock/manual_clock.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

constexpr std::string_view kStarted = "LW clock sync started";
constexpr std::string_view kStopped = "LW clock sync stopped: no usable session credential";

// Starts from a fresh status and changes the state alone, so a test varies nothing else.
uplink::LinkStatus in_state(const char* state) {
  uplink::LinkStatus status = uplink::new_link_status();
  status.state = state;
  return status;
}

// Holds the controller and both ends of what it watches. The io_context is declared first so that
// it is destroyed last, after the task and channels that use it.
struct Rig {
  boost::asio::io_context io;
  log::ScopedCapture capture;
  std::shared_ptr<clock::GatedClock> slot = std::make_shared<clock::GatedClock>();
  core::CancelToken root;
  std::vector<core::CancelToken> engines;
  core::Watch<uplink::LinkCredential> credential;
  core::Watch<uplink::LinkStatus> link = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::Task<void> control;

  // The controller is started in the body, once the members it is given exist, and the drain lets
  // it act on the initial credential before the test looks. The callback keeps a pointer to this
  // Rig, so a Rig must stay where it was built.
  explicit Rig(uplink::LinkCredential initial) : credential(core::Watch<uplink::LinkCredential>::make(initial)) {
    control = toggle_clock_sync(
        io.get_executor(), slot, credential.sender.subscribe(), link.sender.subscribe(),
        [this](core::CancelToken token) {
          // Keeping each token lets a test count the starts and see which engine was cancelled.
          engines.push_back(token);
          auto clock = std::make_shared<clock::ManualClock>();
          // Marks the clock as real, so is_real() on the slot shows whether an engine's clock is
          // in place.
          clock->set_real(true);
          return clock;
        },
        root);
    test_support::drain_io(io);
  }
  void send_link(const char* state) {
    link.sender.send(in_state(state));
    test_support::drain_io(io);
  }
  void send_credential(uplink::LinkCredential value) {
    credential.sender.send(std::move(value));
    test_support::drain_io(io);
  }
};

const uplink::LinkCredential kDevice = uplink::DeviceToken{"https://a", "dt"};

TEST(ClockControl, NoCredentialNoEngineUntilATokenIsSaved) {
  Rig rig(uplink::LinkCredential{});
  EXPECT_FALSE(rig.slot->is_real());
  EXPECT_EQ(rig.capture.count(kStarted), 0u);
  rig.send_credential(kDevice);
  EXPECT_TRUE(rig.slot->is_real());
  EXPECT_EQ(rig.capture.count(kStarted), 1u);
  EXPECT_EQ(rig.engines.size(), 1u);
}

// After "unlinked", neither "connecting" nor "backing_off" brings the engine back; "active" does,
// and the start count goes from 1 to 2.
TEST(ClockControl, UnlinkedStopsAndOnlyActiveStartsAgain) {
  Rig rig(kDevice);
  EXPECT_EQ(rig.capture.count(kStarted), 1u);
  rig.send_link("unlinked");
  EXPECT_FALSE(rig.slot->is_real());
  EXPECT_TRUE(rig.engines.at(0).is_cancelled());
  EXPECT_EQ(rig.capture.count(kStopped), 1u);
  rig.send_link("connecting");
  rig.send_link("backing_off");
  EXPECT_FALSE(rig.slot->is_real());
  rig.send_link("active");
  EXPECT_TRUE(rig.slot->is_real());
  EXPECT_EQ(rig.capture.count(kStarted), 2u);
}

// The two sets differ in the last field alone, "t1" against "t2". One engine and no stop line show
// that the running engine was kept, not replaced.
TEST(ClockControl, AnotherStaticSetKeepsTheEngineRunning) {
  Rig rig(uplink::StaticCredential{"ws://x", "d1", "c1", "t1"});
  rig.send_credential(uplink::StaticCredential{"ws://x", "d1", "c1", "t2"});
  EXPECT_EQ(rig.engines.size(), 1u);
  EXPECT_EQ(rig.capture.count(kStopped), 0u);
}

// Moving the sender into an inner block destroys it there, which closes the link channel while the
// credential channel stays open.
TEST(ClockControl, TheLinkClosingStopsTheEngine) {
  Rig rig(kDevice);
  { auto gone = std::move(rig.link.sender); }
  test_support::drain_io(rig.io);
  EXPECT_FALSE(rig.slot->is_real());
  // The run ending is not a credential gone bad: a quiet line, not the stop's.
  EXPECT_EQ(rig.capture.count(kStopped), 0u);
  const auto ended = rig.capture.with_message("LW clock sync stopped with the run");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, log::Level::debug);
}

// Cancelling the root has to reach the token the engine was given, and must not log the
// lost-credential line.
TEST(ClockControl, TheRootEndsTheTaskSilently) {
  Rig rig(kDevice);
  rig.root.cancel();
  test_support::drain_io(rig.io);
  EXPECT_TRUE(rig.engines.at(0).is_cancelled());
  EXPECT_EQ(rig.capture.count(kStopped), 0u);
}

}  // namespace
}  // namespace lw::app
