/*
 * Checks the two pieces that let a program run once per folder: a lock that one holder has at a
 * time, and a socket through which a second launch wakes the first. Some tests use several objects
 * in this process, others a helper process whose exit code or output tells what it met. Sender and
 * listener find each other by the folder alone, and a wait ends as signalled, timed_out or
 * stopped. Temporary folders keep the tests from meeting each other's locks and sockets.
 */
#include "lw/platform/instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace lw::platform {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::TempDir;
using State = InstanceLock::State;
using Wake = OpenPageListener::Wake;

TEST(InstanceLock, SecondLockInTheSameFolderSeesItHeld) {
  TempDir dir;
  InstanceLock first = InstanceLock::acquire(dir.path());
  ASSERT_EQ(first.state(), State::held) << first.error().message();
  // Both attempts come from one process, so the lock must also conflict within a process. A
  // classic fcntl record lock would let the second one succeed.
  InstanceLock second = InstanceLock::acquire(dir.path());
  EXPECT_EQ(second.state(), State::other_instance);
  // Finding the lock taken is an ordinary outcome and sets no error, unlike the failed state.
  EXPECT_FALSE(second.error());
}

TEST(InstanceLock, ReleasedWhenTheHolderGoes) {
  TempDir dir;
  {
    InstanceLock first = InstanceLock::acquire(dir.path());
    ASSERT_EQ(first.state(), State::held);
    InstanceLock moved = std::move(first);  // the moved-to object now owns the lock
    // The moved-from object is still alive here, so this also shows that moving neither released
    // the lock nor left it behind.
    EXPECT_EQ(InstanceLock::acquire(dir.path()).state(), State::other_instance);
  }
  EXPECT_EQ(InstanceLock::acquire(dir.path()).state(), State::held);
}

TEST(InstanceLock, LocksInOtherFoldersAreIndependent) {
  TempDir a, b;
  InstanceLock first = InstanceLock::acquire(a.path());
  EXPECT_EQ(InstanceLock::acquire(b.path()).state(), State::held);
  EXPECT_EQ(first.state(), State::held);
}

TEST(InstanceLock, CreatesAMissingFolder) {
  TempDir dir;
  // Neither level exists yet, so acquire has to create both.
  const auto folder = dir.path() / "config" / "nested";
  InstanceLock lock = InstanceLock::acquire(folder);
  EXPECT_EQ(lock.state(), State::held);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "LumenweftConnector.lock"));
}

TEST(InstanceLock, FailsWhenAFileStandsWhereTheFolderGoes) {
  TempDir dir;
  const auto folder = dir.path() / "config";
  std::ofstream(folder) << "not a folder";
  InstanceLock lock = InstanceLock::acquire(folder);
  // Nobody holds this lock; it could not be taken at all. That must not look like other_instance,
  // or a launch would give way to a program that is not running.
  EXPECT_EQ(lock.state(), State::failed);
  EXPECT_TRUE(lock.error());
}

TEST(InstanceLock, FailsWhenAFolderStandsWhereTheLockFileGoes) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "LumenweftConnector.lock");
  InstanceLock lock = InstanceLock::acquire(dir.path());
  EXPECT_EQ(lock.state(), State::failed);
  EXPECT_TRUE(lock.error());
}

TEST(InstanceLock, HeldByAnotherProcessAndFreedWhenItIsKilled) {
  TempDir dir;
  {
    Child holder({"hold", dir.path().string()});
    // The helper prints this line only after it has both the lock and its listener. Without
    // waiting for it, the acquire below could get the lock first, and the socket file might not
    // exist yet.
    ASSERT_EQ(holder.read_line(), "held");
    EXPECT_EQ(InstanceLock::acquire(dir.path()).state(), State::other_instance);
    ::kill(holder.pid(), SIGKILL);
    // The kernel frees the lock as the process exits, not when kill() returns, so the next acquire
    // has to come after this wait.
    holder.wait();
  }
  // A crash leaves the lock file and a socket file behind; neither blocks the next start.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "LumenweftConnector.OpenPage.sock"));
  InstanceLock lock = InstanceLock::acquire(dir.path());
  ASSERT_EQ(lock.state(), State::held);
  auto listener = OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE(signal_open_page(dir.path()));
  EXPECT_EQ(listener->wait_for(testing::bounded_wait), Wake::signalled);
}

TEST(SecondLaunch, SignalsTheRunningInstance) {
  TempDir dir;
  InstanceLock lock = InstanceLock::acquire(dir.path());
  ASSERT_EQ(lock.state(), State::held);
  auto listener = OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener) << listener.error().message();

  Child second({"second", dir.path().string()});
  // The helper exits with 10 when the lock was held elsewhere and its signal went out.
  EXPECT_EQ(second.exit_code(), 10);
  // The signal was sent before this wait began, by a process that has already ended, and must
  // still be found.
  EXPECT_EQ(listener->wait_for(testing::bounded_wait), Wake::signalled);
}

TEST(SecondLaunch, ReportsFailureWhenTheRunningInstanceHasNoListener) {
  TempDir dir;
  InstanceLock lock = InstanceLock::acquire(dir.path());
  ASSERT_EQ(lock.state(), State::held);
  Child second({"second", dir.path().string()});
  // 11 means that the lock was held but the signal failed: here the lock exists without a socket
  // to receive anything.
  EXPECT_EQ(second.exit_code(), 11);
}

TEST(SecondLaunch, WithNobodyRunningBecomesTheFirst) {
  TempDir dir;
  Child second({"second", dir.path().string()});
  EXPECT_EQ(second.exit_code(), 0);
}

TEST(OpenPageSignal, FailsWithoutAListener) {
  TempDir dir;
  auto sent = signal_open_page(dir.path());
  ASSERT_FALSE(sent);
  // No socket file exists at all, which gives a different error from a leftover file that nobody
  // listens on.
  EXPECT_EQ(sent.error(), std::errc::no_such_file_or_directory);
}

TEST(OpenPageSignal, RepeatedSignalsCoalesceIntoOneWake) {
  TempDir dir;
  auto listener = OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener) << listener.error().message();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(signal_open_page(dir.path()));
  EXPECT_EQ(listener->wait_for(testing::bounded_wait), Wake::signalled);
  // The first wake has to take all three signals with it; one left in the queue would make this
  // call return signalled. A timeout of 0 ms only asks and does not block.
  EXPECT_EQ(listener->wait_for(0ms), Wake::timed_out);
  // A later signal wakes it again.
  ASSERT_TRUE(signal_open_page(dir.path()));
  EXPECT_EQ(listener->wait(), Wake::signalled);
}

TEST(OpenPageSignal, ManySignalsNeverBlockTheSender) {
  TempDir dir;
  auto listener = OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener);
  // Far beyond the socket's queue: the surplus is already represented by a
  // pending signal.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(signal_open_page(dir.path())) << i;
  EXPECT_EQ(listener->wait_for(testing::bounded_wait), Wake::signalled);
  EXPECT_EQ(listener->wait_for(0ms), Wake::timed_out);
}

TEST(OpenPageSignal, StopWakesABlockedWait) {
  TempDir dir;
  auto listener = OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener);
  // stop() may run before or after the other thread has entered wait(). Both orders must end in
  // stopped, so the stop has to persist, as the last check confirms.
  auto waited = std::async(std::launch::async, [&] { return listener->wait(); });
  listener->stop();
  // A bounded wait comes first because get() has no time limit of its own.
  ASSERT_EQ(waited.wait_for(testing::bounded_wait), std::future_status::ready);
  EXPECT_EQ(waited.get(), Wake::stopped);
  EXPECT_EQ(listener->wait_for(0ms), Wake::stopped);
}

TEST(OpenPageSignal, StaleSocketFileIsReplaced) {
  TempDir dir;
  const auto path = dir.path() / "LumenweftConnector.OpenPage.sock";
  {
    // What a crashed instance leaves: a bound socket file nobody reads.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto refused = signal_open_page(dir.path());
  ASSERT_FALSE(refused);
  // The file is there but no open socket stands behind it, hence refused and not "no such file".
  EXPECT_EQ(refused.error(), std::errc::connection_refused);

  auto listener = OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE(signal_open_page(dir.path()));
  EXPECT_EQ(listener->wait_for(testing::bounded_wait), Wake::signalled);
}

TEST(OpenPageSignal, SomethingElseAtTheSocketPathIsLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "LumenweftConnector.OpenPage.sock";
  // Only a leftover socket may be replaced. A folder at that path must make create() fail with its
  // contents untouched.
  std::filesystem::create_directory(path);
  std::ofstream(path / "keep") << "data";
  auto listener = OpenPageListener::create(dir.path());
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::errc::file_exists);
  EXPECT_TRUE(std::filesystem::exists(path / "keep"));
}

TEST(OpenPageSignal, SocketIsPrivateToTheUserAndRemovedWithTheListener) {
  TempDir dir;
  std::filesystem::path path;
  {
    auto listener = OpenPageListener::create(dir.path());
    ASSERT_TRUE(listener);
    path = listener->socket_path();
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a socket would not pass the check below.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(signal_open_page(dir.path()));
}

TEST(OpenPageSignal, FolderPathTooLongForASocketIsAnError) {
  // The folder alone has 5 + 120 = 125 characters, more than the 108 bytes that a Unix socket
  // address holds on Linux. Both sides must report this instead of using a shortened path.
  const std::filesystem::path deep = "/tmp/" + std::string(120, 'x');
  auto listener = OpenPageListener::create(deep);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::errc::filename_too_long);
  auto sent = signal_open_page(deep);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::errc::filename_too_long);
}

}  // namespace
}  // namespace lw::platform
