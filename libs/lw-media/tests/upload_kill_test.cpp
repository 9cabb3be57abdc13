// A multipart upload whose process is killed (SIGKILL) in the middle goes on
// from its resume record when the process starts again: the parts the
// service holds are not sent again.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include <gtest/gtest.h>

#include "lw/fakes/upload_server.hpp"
#include "lw/media/upload.hpp"
#include "lw/test_support/emulator.hpp"
#include "lw/test_support/eventually.hpp"
#include "upload_rig.hpp"

extern char** environ;

namespace lw::media {
namespace {

using fakes::UploadRoute;

pid_t start_helper(const std::vector<std::string>& args) {
  const std::vector<std::string> command =
      test_support::command_for(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int wait_helper(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(UploadKill, RestartResumesFromTheRecordWithoutResendingHeldParts) {
  constexpr std::uint64_t kPart = 64 * 1024;
  const std::size_t size = 4 * kPart + 1000;  // five parts
  fakes::UploadServer server({.part_size = kPart});
  testing::TempDir dir;
  const auto file = dir.path() / "song.mp3";
  testing::write_file(file, testing::pattern_bytes(size, 9));
  const std::string hash = testing::file_sha(file);
  const std::vector<std::string> args = {LW_UPLOAD_RESUME_HELPER, server.base_url(hash) + "?sig=s", (dir.path() / "state").string(),
                                         file.string(), hash, std::to_string(size), std::to_string(kPart)};

  // Part 3 dies with the process: the service never keeps it.
  server.fault(UploadRoute::put_part, 3, {.kind = fakes::UploadFault::Kind::close_mid_request});
  std::atomic<pid_t> victim = -1;
  server.on_request([&victim](const fakes::UploadRequestRecord& r) {
    // Killed while part 3 is on its way: parts 1 and 2 are held.
    if (r.route == UploadRoute::put_part && r.part == 3 && victim > 0) ::kill(victim, SIGKILL);
  });
  const pid_t first = start_helper(args);
  ASSERT_GT(first, 0);
  victim = first;
  const int killed = wait_helper(first);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  EXPECT_EQ(server.held_parts("u1"), (std::vector<std::uint64_t>{1, 2}));
  const auto record = load_resume_record(dir.path() / "state", hash);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->etags.size(), 2u);

  // The server logs the killed part once its read of what the dead process
  // sent has ended, which can be after the process is reaped: counted from
  // before that, it would read as a part the second run sent again.
  ASSERT_TRUE(test_support::eventually([&server] {
    for (const auto& r : server.requests()) {
      if (r.route == UploadRoute::put_part && r.part == 3) return true;
    }
    return false;
  }));
  victim = -1;
  const std::size_t before = server.requests().size();
  const pid_t second = start_helper(args);
  ASSERT_GT(second, 0);
  const int done = wait_helper(second);
  ASSERT_TRUE(WIFEXITED(done) && WEXITSTATUS(done) == 0) << done;
  EXPECT_TRUE(server.has_object(hash));
  std::vector<std::uint64_t> resent;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].route, UploadRoute::create);
    if (requests[i].route == UploadRoute::put_part) resent.push_back(requests[i].part);
  }
  EXPECT_EQ(resent, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_FALSE(load_resume_record(dir.path() / "state", hash));
}

}  // namespace
}  // namespace lw::media
