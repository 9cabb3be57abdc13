/*
 * Runs the watch_credentials coroutine on an io_context that the tests pump by hand, and checks
 * what it logs and what it puts into the credential watch. A new configuration reaches the
 * coroutine in two ways: through a config watch, which publish() feeds, or through a signal on
 * slot_, after which it reads the file at config_path_. The fixture's start() has to come before
 * publish(), because it creates the config watch, the credential receiver and the task. Log
 * records are captured while a fixture lives and are compared after the io_context has been
 * drained. The last test wires up the same inputs without the fixture, so that a real logging
 * setup can show the installed filter.
 */
#include "lw/app/credential_watcher.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/app/endpoints.hpp"
#include "lw/config/edit.hpp"
#include "lw/config/save.hpp"
#include "lw/core/task.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/filter.hpp"
#include "lw/log/setup.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::app {
namespace {

using config::ConnectorConfig;
using config::PlayerKind;

// The tests find the warning by this text, so a rewording in the watcher has to be repeated here.
constexpr std::string_view kHotReloadGone =
    "config hot-reload unavailable; config changes reach the session only through a pairing or a restart "
    "(authority session unaffected)";

// Leaves the static fields at their defaults, so the configuration resolves to mode
// "device_token".
ConnectorConfig device_config(std::string token) {
  ConnectorConfig c;
  c.device_token = std::move(token);
  return c;
}
// These four fields together, without a device token, resolve to mode "static".
ConnectorConfig static_config() {
  ConnectorConfig c;
  c.authority_url = "https://auth.example";
  c.display_id = "disp";
  c.Token = "tok";
  c.connector_id = "conn";
  return c;
}
// Holds both kinds of credential. The device token wins while it is set, so taking it away moves
// the mode from "device_token" to "static".
ConnectorConfig device_and_static(std::string token) {
  ConnectorConfig c = static_config();
  c.device_token = std::move(token);
  return c;
}
// Takes the configuration by value, so calls can be nested around the other builders and the
// argument stays unchanged. An empty level stands for a configuration without the key.
ConnectorConfig with_level(ConnectorConfig c, std::optional<std::string> level) {
  c.LogLevel = std::move(level);
  return c;
}
// Changes a field that affects neither the credential nor the log level, which the watcher must
// pass over in silence.
ConnectorConfig with_interface(ConnectorConfig c) {
  c.Interface = "eth1";
  return c;
}

class CredentialWatcherTest : public testing::Test {
 protected:
  // Cancels before draining, so that the coroutine can run to its end while the members it uses
  // still exist; they are destroyed after this body. Without a start() there is no task and
  // nothing to drain.
  ~CredentialWatcherTest() override {
    root_.cancel();
    if (task_) test_support::drain_io(io_);
  }

  // Replaces the file instead of editing it. A failed ASSERT in here leaves this helper, not the
  // test that called it.
  void write_config(std::span<const config::ConfigEdit> edits) {
    std::filesystem::remove(config_path_);
    ASSERT_TRUE(config::write_new_config(config_path_, edits).has_value());
  }

  // Starts the watcher as a run would: the credential watch holds what the
  // configuration resolved to at the run's start.
  void start(const ConnectorConfig& initial, log::LogFilterHandle filter = {}) {
    // The fixture keeps this watch whole: publish() needs its sender, and the tests for a lost hot
    // reload drop that sender.
    config_watch_.emplace(core::Watch<ConnectorConfig>::make(initial));
    // The sender goes to the watcher below and the receiver stays in credentials_, so what the
    // tests read there is what the watcher sent.
    auto credentials = core::Watch<uplink::LinkCredential>::make(resolve_credential(initial, PlayerKind::Fpp));
    credentials_.emplace(credentials.receiver);
    // The starting level and the starting credential come from the same configuration, so the
    // first publish() is compared with exactly what start() was given.
    CredentialWatchInputs inputs{config_path_,
                                 initial.LogLevel,
                                 std::move(credentials.sender),
                                 root_,
                                 config_watch_->receiver,
                                 slot_,
                                 std::move(filter),
                                 PlayerKind::Fpp,
                                 &pool_};
    // Draining here lets the coroutine reach its first wait, so that a later publish() or slot
    // signal finds it listening.
    task_.emplace(core::spawn(io_, watch_credentials(std::move(inputs))));
    test_support::drain_io(io_);
  }

  // Returns after the watcher has had its turn, so a test can check records and credentials
  // directly. It needs a prior start() and a sender that has not been moved away.
  void publish(ConnectorConfig next) {
    config_watch_->sender.send(std::move(next));
    test_support::drain_io(io_);
  }

  // Keeps the records with exactly this target, in the order they were captured, so that lines
  // logged by other modules do not upset the exact comparisons.
  std::vector<log::Record> credential_records() {
    std::vector<log::Record> out;
    for (auto& r : capture_.records()) {
      if (r.target == "lumenweft_connector") out.push_back(r);
    }
    return out;
  }

  // The order of the members matters: config_path_ is built from dir_, and task_ is declared after
  // the io_context, pool, token and slot it uses, so it is destroyed before them.
  test_support::TempDir dir_;
  std::filesystem::path config_path_ = dir_.path() / "plugin.fpp-lumenweft";
  boost::asio::io_context io_;
  core::BlockingPool pool_{1};
  core::CancelToken root_;
  core::Notify slot_;
  std::optional<core::Watch<ConnectorConfig>> config_watch_;
  std::optional<CredentialReceiver> credentials_;
  std::optional<core::Task<void>> task_;
  log::ScopedCapture capture_;
};

// The part of a log record that a row compares. Fields are held in a vector, so their order counts
// as well as their values.
struct Logged {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  friend bool operator==(const Logged&, const Logged&) = default;
};
// googletest finds this by argument lookup and prints the message and fields of a mismatch instead
// of raw bytes.
void PrintTo(const Logged& l, std::ostream* os) {
  *os << l.message;
  for (const auto& [k, v] : l.fields) *os << " " << k << "=" << v;
}

// One configuration change and the exact lines it must log. An empty want means that the change
// has to stay silent.
struct ChangeRow {
  const char* name;
  ConnectorConfig before;
  ConnectorConfig after;
  std::vector<Logged> want;
};
void PrintTo(const ChangeRow& r, std::ostream* os) { *os << r.name; }

class CredentialWatcherChange : public CredentialWatcherTest, public testing::WithParamInterface<ChangeRow> {};

TEST_P(CredentialWatcherChange, LogsExactlyAndUpdatesTheWatch) {
  const ChangeRow& row = GetParam();
  start(row.before);
  // Drops whatever the start logged, so that the comparison covers the change alone.
  capture_.clear();
  publish(row.after);
  std::vector<Logged> got;
  for (const log::Record& r : credential_records()) got.push_back({r.message, r.fields});
  EXPECT_EQ(got, row.want);
  // Both credential messages start with "credential" and the level message does not, so this tells
  // whether the row expects an update of the watch. LogLevelRemoved gives false,
  // LevelAndCredentialTogether gives true.
  const bool credential_event = std::any_of(got.begin(), got.end(), [](const Logged& l) {
    return l.message.starts_with("credential");
  });
  // The watch must be written exactly when a credential line was logged; a needless write would
  // wake the receiver for the same credential.
  EXPECT_EQ(credentials_->has_changed(), credential_event);
  EXPECT_EQ(credentials_->get(), resolve_credential(row.after, PlayerKind::Fpp));
}

// Levels are compared as text, so "DEBUG" to "debug" logs a change, and a removed level is logged
// as "none". A new token within the same mode gives the reconnect line, while a move between modes
// gives from and to instead. When both change at once, the level line comes first.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CredentialWatcherChange,
    testing::Values(
        ChangeRow{"UnrelatedKeyLogsNothing", device_config("a"), with_interface(device_config("a")), {}},
        ChangeRow{"LogLevelLetterCase",
                  with_level({}, "DEBUG"),
                  with_level({}, "debug"),
                  {{"log level changed", {{"level", "debug"}}}}},
        ChangeRow{"LogLevelRemoved", with_level({}, "WARN"), {}, {{"log level changed", {{"level", "none"}}}}},
        ChangeRow{"NewDeviceToken",
                  device_config("old"),
                  device_config("new"),
                  {{"credentials changed; uplink will reconnect", {{"mode", "device_token"}}}}},
        ChangeRow{"FirstDeviceToken",
                  {},
                  device_config("new"),
                  {{"credential mode changed", {{"from", "none"}, {"to", "device_token"}}}}},
        ChangeRow{"DeviceTokenRemovedWithStaticSet",
                  device_and_static("dt"),
                  static_config(),
                  {{"credential mode changed", {{"from", "device_token"}, {"to", "static"}}}}},
        ChangeRow{"CredentialRemoved",
                  static_config(),
                  {},
                  {{"credential mode changed", {{"from", "static"}, {"to", "none"}}}}},
        ChangeRow{"LevelAndCredentialTogether",
                  with_level(device_config("old"), "INFO"),
                  with_level(device_config("new"), "DEBUG"),
                  {{"log level changed", {{"level", "DEBUG"}}},
                   {"credentials changed; uplink will reconnect", {{"mode", "device_token"}}}}}),
    [](const testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

struct LevelChangeRow {
  const char* name;
  const char* before;
  const char* after;
};
void PrintTo(const LevelChangeRow& r, std::ostream* os) { *os << r.name; }

class LogLevelChangeLine : public CredentialWatcherTest, public testing::WithParamInterface<LevelChangeRow> {};

// The line reaches the installed writers whichever way the level moves: a
// raised level must not write it under the old, stricter filter.
TEST_P(LogLevelChangeLine, ReachesTheLogWhicheverWayTheLevelMoves) {
  const LevelChangeRow& row = GetParam();
  log::LogBuffer buffer(64);
  log::LoggingOptions quiet;
  // There is no descriptor -1, so nothing goes to standard output; the test reads the lines from
  // buffer.
  quiet.stdout_fd = -1;
  // The handle goes on to the watcher, so the level it changes is the one that filters what
  // reaches buffer.
  const log::LogFilterHandle filter = log::init_logging(std::string(row.before), buffer, dir_.path(), quiet);
  start(with_level({}, row.before), filter);
  publish(with_level({}, row.after));
  const std::string lines = buffer.text();
  log::shutdown_logging();
  EXPECT_NE(lines.find("log level changed level=" + std::string(row.after)), std::string::npos) << lines;
}

// From ERROR to INFO the line gets through under the new filter, from INFO to ERROR under the old
// one. A fixed order of logging and switching would lose one of the two.
INSTANTIATE_TEST_SUITE_P(Directions, LogLevelChangeLine,
                         testing::Values(LevelChangeRow{"RaisedFromWarnToDebug", "WARN", "DEBUG"},
                                         LevelChangeRow{"RaisedFromErrorToInfo", "ERROR", "INFO"},
                                         LevelChangeRow{"LoweredFromInfoToError", "INFO", "ERROR"}),
                         [](const testing::TestParamInfo<LevelChangeRow>& info) { return std::string(info.param.name); });

// The save hook writes the file and signals the slot, and the same content then arrives again
// through the config watch. The second arrival resolves to the credential already held, so it must
// cause neither another mode line nor a reconnect line.
TEST_F(CredentialWatcherTest, PairingSeenTwiceLogsOnce) {
  // The file carries the same level that start() is given, so the re-read brings a credential
  // change and no level change.
  const std::array initial{config::config_edit_set(config::ConfigSection::TopLevel, "LogLevel", "INFO")};
  write_config(initial);
  start(with_level({}, "INFO"));
  const CredentialSaveHook save = make_credential_save_hook(config_path_, slot_);
  ASSERT_TRUE(save("dt-1", "disp-1").has_value());
  // The slot wakes the watcher, which reads the file itself...
  ASSERT_TRUE(test_support::run_io_until(io_, [&] { return credentials_->has_changed(); }));
  // ...and the hot reload delivers the same file a moment later.
  auto reread = config::read_config(config_path_);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->display_id, "disp-1");
  publish(*reread);
  EXPECT_EQ(capture_.count("credential mode changed"), 1u);
  EXPECT_EQ(capture_.count("credentials changed; uplink will reconnect"), 0u);
  // The configuration names no server, so the device token is paired with the default bootstrap
  // address.
  EXPECT_EQ(credentials_->get(), (uplink::LinkCredential{uplink::DeviceToken{std::string(kDefaultBootstrapUrl), "dt-1"}}));
}

TEST_F(CredentialWatcherTest, FailedSaveLeavesTheWatchUnchanged) {
  // The token on disk differs from the one being saved and from the empty start, so the final
  // value would show where it came from.
  const std::array<std::pair<std::string, std::string>, 1> on_disk{
      std::pair<std::string, std::string>{"device_token", "on-disk"}};
  ASSERT_TRUE(config::set_v2_settings(config_path_, on_disk).has_value());
  // A folder where the save's temp file goes: the write fails.
  std::filesystem::create_directory(config_path_.string() + ".tmp-write");
  start(ConnectorConfig{});
  const CredentialSaveHook save = make_credential_save_hook(config_path_, slot_);
  const auto saved = save("dt-2", "disp-2");
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
  // Had the slot been signalled, the watcher would have read "on-disk".
  // Room for a re-read on the pool to come back, had one been started.
  for (int i = 0; i < 20; ++i) {
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without this restart. The 20 rounds of up to 2 ms leave about 40 ms for a late re-read.
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(credentials_->has_changed());
  EXPECT_EQ(credentials_->get(), uplink::LinkCredential{});
  EXPECT_TRUE(credential_records().empty());
}

// Losing the config watch must not end the watcher: the slot still leads to a re-read of the file,
// so a pairing gets through.
TEST_F(CredentialWatcherTest, HotReloadGoneIsNotedOnceAndPairingStillWorks) {
  write_config({});
  start(ConnectorConfig{});
  { auto gone = std::move(config_watch_->sender); }
  // The second drain gives a watcher that kept waiting on the closed watch a chance to warn again,
  // which the count of one would reveal.
  test_support::drain_io(io_);
  test_support::drain_io(io_);
  ASSERT_EQ(capture_.count(kHotReloadGone), 1u);
  EXPECT_EQ(capture_.with_message(kHotReloadGone)[0].level, log::Level::warn);
  const CredentialSaveHook save = make_credential_save_hook(config_path_, slot_);
  ASSERT_TRUE(save("dt-3", "disp-3").has_value());
  ASSERT_TRUE(test_support::run_io_until(io_, [&] { return credentials_->has_changed(); }));
  EXPECT_EQ(capture_.count("credential mode changed"), 1u);
  EXPECT_EQ(capture_.count(kHotReloadGone), 1u);
}

// A failed re-read must not be taken for an empty configuration, which would drop the "keep" token
// and with it the credential.
TEST_F(CredentialWatcherTest, UnreadableFileAfterSaveSignalWarnsAndKeepsTheCredential) {
  start(device_config("keep"));
  slot_.notify_one();  // the file does not exist
  ASSERT_TRUE(test_support::run_io_until(io_, [&] { return capture_.count("config re-read after a link failed") == 1; }));
  const auto warned = capture_.with_message("config re-read after a link failed");
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_TRUE(warned[0].field("error").has_value());
  EXPECT_FALSE(credentials_->has_changed());
}

// At a stop the reload task ends with the run; whichever of the two the
// watcher sees first, that is no loss of hot reload to warn about. Several
// rounds, since a select takes ready branches from a random start.
TEST_F(CredentialWatcherTest, HotReloadEndingWithTheStopIsNotNoted) {
  for (int round = 0; round < 16; ++round) {
    // The previous round cancelled its token, so a new one is needed before start() replaces the
    // watches and the task. The check at the end of the round ensures that the replaced task had
    // finished.
    root_ = core::CancelToken();
    start(ConnectorConfig{});
    // Cancelling and dropping the sender both happen before the next drain, so the watcher finds
    // both events ready when it resumes.
    root_.cancel();
    { auto gone = std::move(config_watch_->sender); }
    test_support::drain_io(io_);
    ASSERT_TRUE(task_->is_finished()) << "round " << round;
  }
  // The capture is not cleared between rounds, so this count covers all 16 of them.
  EXPECT_EQ(capture_.count(kHotReloadGone), 0u);
}

TEST_F(CredentialWatcherTest, EndsWhenTheRootTokenIsCancelled) {
  start(ConnectorConfig{});
  EXPECT_FALSE(task_->is_finished());
  root_.cancel();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_TRUE(credential_records().empty());
}

TEST(CredentialWatcherFilter, ChangedLogLevelIsInstalled) {
  ::unsetenv(log::filter_variable);
  test_support::TempDir logs;
  log::ScopedLogging logging(std::string("INFO"), log::new_log_buffer(), logs.path());
  auto credentials = core::Watch<uplink::LinkCredential>::make(uplink::LinkCredential{});
  std::string mode = "none";
  boost::asio::io_context io;
  auto config = core::Watch<ConnectorConfig>::make(with_level({}, "INFO"));
  core::CancelToken root;
  // The slot is a fresh one that nobody signals, so no file is read here and the pool can be null.
  CredentialWatchInputs inputs{logs.path() / "cfg", std::string("INFO"), std::move(credentials.sender), root,
                               config.receiver, core::Notify(), logging.handle(), PlayerKind::Fpp, nullptr};
  auto task = core::spawn(io, watch_credentials(std::move(inputs)));
  test_support::drain_io(io);
  config.sender.send(with_level({}, "DEBUG"));
  test_support::drain_io(io);
  // Asks the logging setup itself, which shows that the new level took effect and was not merely
  // logged.
  EXPECT_EQ(log::active_filter(), log::LogFilter::at_level(log::Level::debug));
  root.cancel();
  test_support::drain_io(io);
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace lw::app
