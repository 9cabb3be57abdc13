// The watcher's intended hand-off: its callback only tries to put a signal
// into a bounded channel, and a full channel drops it instead of blocking the
// watcher's thread.
#include "lw/platform/folder_watcher.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "lw/core/channel.hpp"
#include "test_support.hpp"

namespace lw::platform {
namespace {

struct Changed {};

TEST(FolderWatcherHandOff, FullChannelDropsWithoutBlockingTheWatcher) {
  testing::TempDir dir;
  auto [tx, rx] = lw::core::Channel<Changed>::bounded(2);
  std::atomic<int> sent{0}, dropped{0};
  auto watcher = FolderWatcher::create([&, tx = tx](const FolderEvent&) mutable {
    if (tx.try_send(Changed{}) == lw::core::SendResult::sent) {
      ++sent;
    } else {
      ++dropped;
    }
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  for (int i = 0; i < 6; ++i) std::ofstream(dir.path() / std::to_string(i)) << "x";
  // Each file gives at least a creation and a write: far more than fit.
  ASSERT_TRUE(testing::eventually([&] { return sent + dropped >= 12; }));
  EXPECT_EQ(sent.load(), 2);
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());

  // Room again: the next change gets through.
  std::ofstream(dir.path() / "later") << "x";
  ASSERT_TRUE(testing::eventually([&] { return rx.try_recv().has_value(); }));
}

}  // namespace
}  // namespace lw::platform
