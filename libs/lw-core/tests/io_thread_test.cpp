#include "lw/core/io_thread.hpp"

#include <string>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "lw/core/atomic_file.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::core {
namespace {

TEST(IoThreadScope, MarksOnlyItsOwnThreadWhileItLives) {
  EXPECT_FALSE(on_io_thread());
  {
    IoThreadScope outer;
    EXPECT_TRUE(on_io_thread());
    bool other_thread_marked = true;
    std::thread([&] { other_thread_marked = on_io_thread(); }).join();
    EXPECT_FALSE(other_thread_marked);
    {
      IoThreadScope inner;
      EXPECT_TRUE(on_io_thread());
    }
    EXPECT_TRUE(on_io_thread());  // the outer scope still holds
  }
  EXPECT_FALSE(on_io_thread());
}

std::string thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A name over the kernel's 15 bytes is cut, not refused (which would leave
// the creator's name in place); the name stays with the thread it was given.
TEST(ThreadName, NamesOnlyTheCallingThreadCuttingLongNames) {
  const std::string before = thread_name();
  std::string named;
  std::thread([&] {
    name_this_thread("lw-a-name-longer-than-the-kernel-keeps");
    named = thread_name();
  }).join();
  EXPECT_EQ(named, "lw-a-name-longe");
  EXPECT_EQ(thread_name(), before);
  std::thread([&] {
    name_this_thread("lw-short");
    named = thread_name();
  }).join();
  EXPECT_EQ(named, "lw-short");
}

TEST(IoThreadScope, AtomicWriteOnAnIoThreadIsABug) {
  lw::test_support::TempDir dir;
  const auto target = dir.path() / "state.json";
  const auto temp = dir.path() / "state.json.tmp";
  EXPECT_EQ(write_file_atomic(target, temp, "{}"), std::error_code{});  // fine off the io threads
  EXPECT_DEBUG_DEATH(
      {
        IoThreadScope io_thread;
        (void)write_file_atomic(target, temp, "{}");
      },
      "write_file_atomic on an io thread");
}

}  // namespace
}  // namespace lw::core
