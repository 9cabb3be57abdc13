/*
 * Drives the background task that keeps the plugin's version file in step with the stable release,
 * using a fake server and virtual time. The fixture lays out a plugin folder whose configuration
 * has V2 on, and a test alters that setup or scripts the server before calling start(). Progress
 * is followed through captured log messages: run_until_logged() moves the clock until the expected
 * one appears, and the file and the requests are then checked. A started task is cancelled and
 * joined through end().
 */
#include "lw/webui/pin_refresh.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/virtual_drive.hpp"
#include "web_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using lw::webui::testing::read_file;
using lw::webui::testing::write_file;

// These texts are how the tests learn which way a check ended, so a log line reworded in the task
// shows up here as a wait that runs out.
constexpr const char* kNotSet = "V2 not set; the v1 version file is left alone";
constexpr const char* kRefreshed = "version-file pin refreshed (old plugin scripts will leave the v2 binary alone)";
constexpr const char* kCurrent = "version-file pin already current";
constexpr const char* kUnreachable = "version-file pin refresh skipped (release API unreachable)";
constexpr const char* kCleared = "V2 cleared while fetching; the v1 version file is left alone";

class PinRefreshTest : public ::testing::Test {
 protected:
  PinRefreshTest() {
    settings.config_path = dir.path() / "config.ini";
    settings.plugin_dir = dir.path() / "plugin";
    settings.restart_script = settings.plugin_dir / "restart_lumenweft.sh";
    settings.release_base_url = server.url("/api");
    std::filesystem::create_directories(settings.plugin_dir);
    write_file(settings.restart_script, "#!/bin/sh\n");
    // The blanks and the capital letter are deliberate: the tests that expect a refresh pass only
    // if this spelling counts as on.
    write_file(settings.config_path, "V2 = Yes \n");
  }
  std::filesystem::path version_file() const { return settings.plugin_dir / "lumenweft_version.txt"; }

  // Empty when there is nothing to run; otherwise the task must be given to end().
  std::optional<lw::core::Task<void>> start() {
    return lw::webui::start_pin_refresh(io.get_executor(), settings, stop, time);
  }
  // Runs until `message` has been logged `count` times.
  void run_until_logged(std::string_view message, std::size_t count = 1) {
    // At most 2000 rounds of 100 ms move the clock by 200 s. That covers retries within one check
    // but not the wait for the next day, which a test must add itself.
    for (int i = 0; i < 2000 && capture.count(message) < count; ++i) {
      lw::test_support::run_io_for(io, 5ms);
      // Looks again before moving the clock, so that time stands still once the message is there.
      if (capture.count(message) >= count) break;
      time.advance(io, 100ms);
    }
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_GE(capture.count(message), count) << message;
  }
  void end(const lw::core::Task<void>& task) {
    // The cancel must come first: the task checks again every day, so a join without it would wait
    // for a task that goes on.
    stop.cancel();
    auto joined = lw::test_support::drive_virtual(io, time, task.join());
    EXPECT_TRUE(joined.has_value());
  }

  boost::asio::io_context io;
  lw::core::VirtualTime time;
  lw::fakes::Server server;
  lw::test_support::TempDir dir;
  lw::webui::PinRefreshSettings settings;
  lw::core::CancelToken stop;
  lw::log::ScopedCapture capture;
};

TEST_F(PinRefreshTest, WithoutThePluginNothingStarts) {
  std::filesystem::remove(settings.restart_script);
  EXPECT_FALSE(start().has_value());
  EXPECT_EQ(capture.count("not a plugin install; version-file pin refresh not needed"), 1u);
  // The one record is the message above, so nothing else was logged either.
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST_F(PinRefreshTest, V2OffLeavesTheFileAloneAtStartAndEveryDay) {
  write_file(settings.config_path, "V2=0\n");
  auto task = start();
  ASSERT_TRUE(task);
  run_until_logged(kNotSet);
  // Jumps to the next daily check; the second wait asks for a total of two messages, the first one
  // included.
  time.advance(io, 24h);
  run_until_logged(kNotSet, 2);
  end(*task);
  // No request at all shows that the setting is read before the server is asked.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(version_file()));
}

TEST_F(PinRefreshTest, AMissingFileIsCreatedWithTheStableVersion) {
  server.script("GET", "/api/release/version", {.body = R"({"version":"2.1.7"})"});
  auto task = start();
  ASSERT_TRUE(task);
  run_until_logged(kRefreshed);
  EXPECT_EQ(read_file(version_file()), "2.1.7\n");
  auto events = capture.with_message(kRefreshed);
  EXPECT_EQ(events[0].target, "lumenweft_connector::pin_refresh");
  EXPECT_EQ(events[0].field("file"), version_file().string());
  end(*task);
  EXPECT_EQ(server.requests().size(), 1u);  // no further check after the stop
}

TEST_F(PinRefreshTest, AFileThatHoldsTheVersionIsNotRewritten) {
  // The padded text equals the version once trimmed. A rewrite would have left "2.1.7\n", so the
  // unchanged blanks prove that nothing was written.
  write_file(version_file(), "  2.1.7 \n");
  server.script("GET", "/api/release/version", {.body = R"({"version":"2.1.7"})"});
  auto task = start();
  ASSERT_TRUE(task);
  run_until_logged(kCurrent);
  EXPECT_EQ(read_file(version_file()), "  2.1.7 \n");
  end(*task);
}

TEST_F(PinRefreshTest, AnEmptyVersionLeavesTheFile) {
  write_file(version_file(), "1.0.0\n");
  server.script("GET", "/api/release/version", {.body = R"({"version":""})"});
  // An empty version counts as a failed fetch and is tried again, so the answer has to repeat.
  server.when_empty("GET", "/api/release/version", lw::fakes::WhenEmpty::repeat_last);
  auto task = start();
  ASSERT_TRUE(task);
  run_until_logged(kUnreachable);
  EXPECT_EQ(read_file(version_file()), "1.0.0\n");
  end(*task);
}

TEST_F(PinRefreshTest, V2ClearedDuringTheFetchStopsTheWrite) {
  const auto config_path = settings.config_path;
  server.handle("GET", "/api/release/version", [config_path](const lw::fakes::Request&) {
    // The setting changes after the task has begun fetching and before it gets its answer, so only
    // a second look at the configuration, made before the write, can notice it.
    write_file(config_path, "V2=0\n");
    return lw::fakes::Answer{.body = R"({"version":"2.1.7"})"};
  });
  auto task = start();
  ASSERT_TRUE(task);
  run_until_logged(kCleared);
  EXPECT_FALSE(std::filesystem::exists(version_file()));
  end(*task);
}

TEST_F(PinRefreshTest, AnUnreadableConfigurationIsAnError) {
  std::filesystem::remove(settings.config_path);
  // Calls the reader directly, without a task; the failure is both returned and logged with the
  // path.
  EXPECT_FALSE(lw::webui::read_pin_config(settings.config_path));
  auto events = capture.with_message("version-file pin refresh skipped (plugin config unreadable)");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), settings.config_path.string());
}

}  // namespace
