/*
 * Checks the rule that tells plain http to a remote host from other addresses, and the saver that
 * puts a device token and display id into the configuration file. The URL rule is a table of
 * cases. The saver tests use a temporary folder and a coroutine that counts wake-ups of the Notify
 * handed to the saver. They step the io_context by hand, and call restart() before polling again
 * because a context that ran out of work stays stopped.
 */
#include "lw/provision/credentials.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/config/config.hpp"
#include "lw/core/task.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::provision {
namespace {

struct CleartextCase {
  std::string url;
  bool cleartext_remote;
};
class Cleartext : public ::testing::TestWithParam<CleartextCase> {};
TEST_P(Cleartext, OnlyPlainHttpOffLoopbackIsRefused) {
  EXPECT_EQ(is_cleartext_remote(GetParam().url), GetParam().cleartext_remote) << GetParam().url;
}
INSTANTIATE_TEST_SUITE_P(Table, Cleartext,
                         ::testing::Values(CleartextCase{"https://site.example/", false},
                                           CleartextCase{"http://site.example/", true},
                                           CleartextCase{"HTTP://site.example/", true},
                                           CleartextCase{"http://user:pw@site.example/", true},
                                           CleartextCase{"http://127.0.0.1:8080/", false},
                                           CleartextCase{"http://127.9.9.9/", false},
                                           CleartextCase{"http://[::1]:80/", false},
                                           CleartextCase{"http://LocalHost/", false},
                                           CleartextCase{"http://localhost.example/", true},
                                           CleartextCase{"http://10.0.0.1/", true},
                                           CleartextCase{"http://[::ffff:10.0.0.1]/", true},
                                           // Left to the client, which refuses what it cannot use.
                                           CleartextCase{"", false},
                                           CleartextCase{"ftp://site.example/", false}));

// Counts wake-ups of `changed` until cancelled.
boost::asio::awaitable<void> count_wakeups(core::Notify changed, int* count) {
  for (;;) {
    co_await changed.notified();
    ++*count;
  }
}

TEST(CredentialSaver, WritesBothKeysInOneSaveAndWakesTheWatcher) {
  test_support::TempDir dir;
  const auto path = dir.path() / "plugin.fpp-lumenweft";
  { std::ofstream(path) << "Token = v1\n[v2]\nplayer = xschedule\ndevice_token = old\n"; }
  core::Notify changed;
  boost::asio::io_context io;
  int wakeups = 0;
  auto watcher = core::spawn(io, count_wakeups(changed, &wakeups));
  // Runs the watcher up to its first wait, so the save finds somebody waiting.
  io.poll();

  auto save = make_credential_saver(path, changed);
  ASSERT_TRUE(save("dev-tok", "disp-1").has_value());
  io.restart();
  io.poll();
  // Traced: the save ends the pending wait (1), the loop waits again and takes the stored permit
  // at once (2), then the third wait stays open.
  EXPECT_EQ(wakeups, 2) << "the waiting watcher, and a permit for the next wait";
  auto config = config::read_config(path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->device_token, "dev-tok");
  EXPECT_EQ(config->display_id, "disp-1");
  // Keys the save does not set keep their values, before the section and inside it.
  EXPECT_EQ(config->Token, "v1");
  EXPECT_EQ(config->player, "xschedule");
  // The watcher loops without end and writes through a pointer to wakeups, so it is ended while
  // that local still lives.
  watcher.abort();
  io.restart();
  io.poll();
}

TEST(CredentialSaver, AFailedSaveReturnsTheWarningAndWakesNobody) {
  test_support::TempDir dir;
  core::Notify changed;
  boost::asio::io_context io;
  int wakeups = 0;
  auto watcher = core::spawn(io, count_wakeups(changed, &wakeups));
  io.poll();
  // A value with a line break cannot be written without changing the file's meaning.
  auto save = make_credential_saver(dir.path() / "plugin.fpp-lumenweft", changed);
  auto saved = save("dev\ntok", "d");
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
  io.restart();
  io.poll();
  EXPECT_EQ(wakeups, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "plugin.fpp-lumenweft"));
  watcher.abort();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace lw::provision
