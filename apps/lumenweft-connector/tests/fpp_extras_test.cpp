// The FPP integration's hooks and start-up: the viewer-control disable with
// its real local_disable.json in a temporary folder, the shell's hooks over
// the run's shared state, and the start-up against a fake fppd on loopback
// with its capability probe on virtual time.
#include "lw/app/fpp_extras.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/test_task.hpp"
#include "runtime_fixture.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

using ExtrasAnswer = std::expected<bool, std::string>;

// Reads in binary so that the tests compare the file byte for byte. A file that cannot be opened
// gives an empty string.
std::string extras_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so the file is closed and complete when the statement ends.
void extras_write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The disable cell on a real file, the status record, the report channel and
// the local control channel, as the start-up wires them.
class DisableRig : public ::testing::Test {
 protected:
  // Each test calls this first, since `cell` and `handler` are empty until then. The order is
  // fixed: the file has to exist before it is loaded, and the loaded state is copied to the status
  // record before the handler can change either.
  void load(const std::optional<std::string>& file_text = std::nullopt) {
    if (file_text) extras_write_file(file(), *file_text);
    cell = new_disable_cell(fpp::load_local_disable(file()));
    copy_local_disable(cell, status);
    handler = make_disable_handler(cell, status, reports.sender, control.sender);
  }
  std::filesystem::path file() const { return dir.path() / "local_disable.json"; }
  // Empties the report channel and counts the status changes in it. Tests also call it just to
  // discard what their set-up caused.
  std::size_t notices() {
    std::size_t n = 0;
    while (auto report = reports.receiver.try_recv())
      if (std::holds_alternative<uplink::ConnectorStatusChanged>(*report)) ++n;
    return n;
  }
  // Empties the control channel. Each value is the second argument of the `handler` call that
  // queued it, so the tests can tell which call asked for the clear.
  std::vector<bool> clear_requests() {
    std::vector<bool> out;
    while (auto request = control.receiver.try_recv()) out.push_back(*request);
    return out;
  }
  // Looks at the status record, which is a copy beside the cell; the tests check both to catch one
  // being updated without the other.
  bool status_disabled() const {
    return status->with([](const uplink::ConnectorStatusState& s) { return s.locally_disabled; });
  }
  std::optional<std::string> status_preserved() const {
    return status->with([](const uplink::ConnectorStatusState& s) { return s.preserved_directive_id; });
  }

  test_support::TempDir dir;
  log::ScopedCapture logs;
  SharedDisableCell cell;
  SharedStatusRecord status = uplink::ConnectorStatusSource::make_status(uplink::ConnectorStatusState{});
  core::Channel<uplink::ConnectorReport> reports = core::Channel<uplink::ConnectorReport>::bounded(256);
  // Bounded, and read by no task here, so a test can fill it or drop its receiver to make the
  // clear request fail.
  core::Channel<bool> control = core::Channel<bool>::bounded(kLocalControlCapacity);
  // Answers true when something changed, false when there was nothing to do, and an error text
  // otherwise.
  webui::ViewerControlHook handler;
};

TEST_F(DisableRig, DisablingTwiceSendsNothingTheSecondTime) {
  load();
  // One disable leaves four traces: the file, the status record, one notice and one clear request.
  EXPECT_EQ(handler(true, false), ExtrasAnswer(true));
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true})");
  EXPECT_TRUE(status_disabled());
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(clear_requests(), std::vector<bool>{false});

  // The second argument differs from the first call, but it alone does not make the call a change.
  EXPECT_EQ(handler(true, true), ExtrasAnswer(false));
  EXPECT_EQ(notices(), 0u);
  EXPECT_TRUE(clear_requests().empty());
}

// Already disabled, but the preserved directive "d1" is something left to drop. The call therefore
// counts as a change and does all the work of a first disable, including a new clear request.
TEST_F(DisableRig, DisablingWhileDisabledWithAPreservedDirectiveDropsItAndClearsAgain) {
  load(R"({"disabled":true,"preserved_directive_id":"d1"})");
  ASSERT_EQ(status_preserved(), std::optional<std::string>("d1"));
  EXPECT_EQ(handler(true, true), ExtrasAnswer(true));
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true})");
  EXPECT_TRUE(status_disabled());
  EXPECT_EQ(status_preserved(), std::nullopt);
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(clear_requests(), std::vector<bool>{true});
}

// Re-enabling drops the preserved id from the file as well as from the status. No clear is queued,
// even with the second argument true.
TEST_F(DisableRig, ReEnablingPublishesAndTellsTheShellNothing) {
  load(R"({"disabled":true,"preserved_directive_id":"d1"})");
  EXPECT_EQ(handler(false, true), ExtrasAnswer(true));
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":false})");
  EXPECT_FALSE(status_disabled());
  EXPECT_EQ(status_preserved(), std::nullopt);
  EXPECT_EQ(notices(), 1u);
  EXPECT_TRUE(clear_requests().empty());
  EXPECT_FALSE(disable_engaged(cell));

  // Already enabled, so the answer is false and no notice goes out.
  EXPECT_EQ(handler(false, false), ExtrasAnswer(false));
  EXPECT_EQ(notices(), 0u);
}

TEST_F(DisableRig, AFullLocalControlChannelKeepsTheDisableAndAsksForARestart) {
  load();
  // Uses up every slot, so the clear request of the next call cannot be queued.
  for (std::size_t i = 0; i < kLocalControlCapacity; ++i) ASSERT_EQ(control.sender.try_send(false), core::SendResult::sent);
  // The answer is an error although the disable took hold: file, status and notice are checked
  // below as done. A caller must not read this error as "still enabled".
  EXPECT_EQ(handler(true, false), ExtrasAnswer(std::unexpect, std::string(kDisableClearFailedText)));
  EXPECT_EQ(std::string(kDisableClearFailedText),
            "viewer control is disabled, but live directives could not be cleared \xE2\x80\x94 restart the connector "
            "to clear them");
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true})");
  EXPECT_TRUE(status_disabled());
  EXPECT_EQ(notices(), 1u);
  const auto logged = logs.with_message("viewer control disabled, but the directive clear could not be queued");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].target, "lumenweft_connector::fpp_extras");
  // The log field tells the two causes apart: this text for a full channel, "channel closed" for
  // one without a receiver.
  EXPECT_EQ(logged[0].field("error"), std::optional<std::string>("no available capacity"));
}

TEST_F(DisableRig, AClosedLocalControlChannelKeepsTheDisableAndReEnablingStillWorks) {
  load();
  { auto gone = std::move(control.receiver); }
  // Nobody will ever read the request, yet the disable is stored and shown just as with a full
  // channel.
  EXPECT_EQ(handler(true, true), ExtrasAnswer(std::unexpect, std::string(kDisableClearFailedText)));
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true})");
  EXPECT_TRUE(status_disabled());
  const auto logged = logs.with_message("viewer control disabled, but the directive clear could not be queued");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), std::optional<std::string>("channel closed"));

  // Re-enabling queues no clear request, so the closed channel does not stand in its way.
  EXPECT_EQ(handler(false, false), ExtrasAnswer(true));
  EXPECT_FALSE(status_disabled());
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":false})");
}

TEST_F(DisableRig, AFailedWriteAnswersTheFileErrorAndChangesNothing) {
  // A folder where the file goes: the rename over it fails, also as root.
  std::filesystem::create_directories(file());
  // Loading from a folder does not stop the test: the cell starts out enabled, as the checks at
  // the end confirm.
  load();
  const auto answer = handler(true, false);
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().empty());
  // Keeps the two errors apart: this one means that nothing happened, the clear error that the
  // disable is in force.
  EXPECT_NE(answer.error(), std::string(kDisableClearFailedText));
  // The file is the first thing to succeed or fail. After a failed write the cell, the status, the
  // notice and the clear request all stay untouched, so memory never claims a disable that a
  // restart would lose.
  EXPECT_FALSE(disable_engaged(cell));
  EXPECT_FALSE(status_disabled());
  EXPECT_EQ(notices(), 0u);
  EXPECT_TRUE(clear_requests().empty());
}

// The file may hold an id left beside "disabled":false. It is hidden at load, so neither the cell
// nor the status record shows it.
TEST_F(DisableRig, ThePreservedDirectiveIsNoneWhileEnabledWhateverTheFileHolds) {
  load(R"({"disabled":false,"preserved_directive_id":"d1"})");
  EXPECT_FALSE(disable_engaged(cell));
  EXPECT_EQ(disable_preserved_directive(cell), std::nullopt);
  EXPECT_FALSE(status_disabled());
  EXPECT_EQ(status_preserved(), std::nullopt);
}

TEST_F(DisableRig, RecordingNoPreservedDirectiveRightAfterADisableWritesNothing) {
  load();
  ASSERT_EQ(handler(true, true), ExtrasAnswer(true));
  ASSERT_EQ(notices(), 1u);
  // The file text would look the same after a needless rewrite, so the write time is compared too.
  const auto written = std::filesystem::last_write_time(file());
  // With an empty scope and no blocking pool, the hook does its write before it returns, which
  // lets the checks follow directly.
  auto record = make_record_preserved_directive(cell, status, reports.sender, {}, nullptr);
  record(std::nullopt);
  record(std::string());  // an empty id is none
  EXPECT_EQ(notices(), 0u);
  EXPECT_EQ(std::filesystem::last_write_time(file()), written);
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true})");

  // A real id goes to all three places, file, cell and status, and is announced with one notice.
  record(std::string("d7"));
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true,"preserved_directive_id":"d7"})");
  EXPECT_EQ(disable_preserved_directive(cell), std::optional<std::string>("d7"));
  EXPECT_EQ(status_preserved(), std::optional<std::string>("d7"));
  EXPECT_EQ(notices(), 1u);
}

// The shell may report the preserved directive late. Once viewer control is enabled again the id
// must be dropped; writing it would bring the old disable back into the file.
TEST_F(DisableRig, ARecordThatComesAfterAReEnableIsNotWritten) {
  load();
  ASSERT_EQ(handler(true, true), ExtrasAnswer(true));
  ASSERT_EQ(handler(false, false), ExtrasAnswer(true));
  (void)notices();
  auto record = make_record_preserved_directive(cell, status, reports.sender, {}, nullptr);
  record(std::string("d7"));
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":false})");
  EXPECT_FALSE(status_disabled());
  EXPECT_EQ(notices(), 0u);
}

TEST_F(DisableRig, ARecordThatCannotBeWrittenIsLogged) {
  load();
  ASSERT_EQ(handler(true, true), ExtrasAnswer(true));
  (void)notices();
  // The file gives way to a folder after the disable was stored, so the write of the record is the
  // one that fails.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file());
  auto record = make_record_preserved_directive(cell, status, reports.sender, {}, nullptr);
  record(std::string("d7"));
  const auto logged = logs.with_message("could not record which directive the disable preserved");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_TRUE(logged[0].field("error").has_value());
  // Nothing is kept in memory when the write fails: the cell, the status and the notices all stay
  // as they were after the disable.
  EXPECT_EQ(disable_preserved_directive(cell), std::nullopt);
  EXPECT_EQ(status_preserved(), std::nullopt);
  EXPECT_EQ(notices(), 0u);
}

// The shell calls the hook from the runtime's threads; the write then runs
// on the blocking pool and lands there.
TEST_F(DisableRig, OnTheRuntimeTheRecordIsWrittenOnTheBlockingPool) {
  load();
  ASSERT_EQ(handler(true, true), ExtrasAnswer(true));
  (void)notices();
  test_rig::RuntimeThread runtime;
  core::BlockingPool pool;  // goes before the runtime its jobs post into
  const core::CancelToken root;
  // The scope ties the hook's task to the runtime's executor and to `root`.
  auto scope = core::TaskScope::make(runtime.executor(), root, nullptr);
  auto record = make_record_preserved_directive(cell, status, reports.sender, scope, &pool);
  // The record can land before the hook has returned (the spawned task may
  // start inside the spawn on the runtime's thread): the hook, and the scope
  // it holds, must outlive that call.
  std::atomic<bool> returned{false};
  // Posted so that the hook runs on the runtime's thread, as in real use, and not on the test's
  // own.
  boost::asio::post(runtime.executor(), [&] {
    record(std::string("d9"));
    returned.store(true);
  });
  // Waits for both conditions, since the id can show up in the status before the hook has
  // returned.
  ASSERT_TRUE(test_rig::eventually(
      [&] { return returned.load() && status_preserved() == std::optional<std::string>("d9"); }));
  // Read once the status shows "d9": the file has to be written before the status record changes
  // for this to hold.
  EXPECT_EQ(extras_read_file(file()), R"({"disabled":true,"preserved_directive_id":"d9"})");
  EXPECT_EQ(notices(), 1u);
}

// ---- The shell's other hooks.

class FixedClock final : public clock::Clock {
 public:
  // A constant time lets a test compare the hook's answer exactly.
  std::int64_t now_ms() const override { return 1'700'000'000'123; }
  clock::ClockQuality quality() const override { return quality_; }
  bool is_real() const override { return true; }
  std::optional<double> freq_ppm() const override { return 1.5; }
  clock::ClockQuality quality_{1.0, 1.0, 0, clock::LockState::Locked};
};

// Two samples pass through one tracker. The first comes while the clock gate is still acquiring,
// so its start is held and the hook shows nothing. After the gate is locked, the second sample
// starts the timeline and the hook returns its instance id.
TEST(FppExtrasHooks, TheObservedTimelineIsNoneWhileAStartIsHeldAndTheInstanceOnceStarted) {
  SharedTracker tracker = new_shared_tracker(timeline::TimelineTracker("01RUN"));
  auto observed = observed_timeline_hook(tracker);
  EXPECT_EQ(observed(), std::nullopt);
  const timeline::TimelineSample sample{{"m1", std::string("song.mp3"), std::nullopt}, 1000.0, 5000};
  tracker->with([&](timeline::TimelineTracker& t) {
    t.update_clock_gate(clock::ClockQuality{1000.0, 50.0, clock::never_synced_age_ms, clock::LockState::Acquiring});
    (void)t.on_sample(sample, false, 1);
    // Makes sure the nullopt that follows comes from a held start and not from a sample that was
    // ignored.
    ASSERT_TRUE(t.held_start().has_value());
  });
  EXPECT_EQ(observed(), std::nullopt);
  tracker->with([&](timeline::TimelineTracker& t) {
    t.update_clock_gate(clock::ClockQuality{1.0, 1.0, 0, clock::LockState::Locked});
    (void)t.on_sample(timeline::TimelineSample{sample.media, 2000.0, 6000}, false, 2);
  });
  // The expected id is built with 2, the number given with the second sample, not the 1 of the
  // held one.
  EXPECT_EQ(observed(), std::optional<std::string>(timeline::instance_id_for("01RUN", "m1", 2)));
}

TEST(FppExtrasHooks, TheShellSeesTheSharedStateThroughItsHooks) {
  test_support::TempDir dir;
  auto reports = core::Channel<uplink::ConnectorReport>::bounded(256);
  // The test keeps `in`, whose shared pointers lead to the same state as the hooks, so it can
  // change that state after the hooks are made.
  ShellHookInputs in{.clock = std::make_shared<FixedClock>(),
                     .pool = std::make_shared<core::Guarded<std::vector<uplink::PlaylistReport>>>("pool lock"),
                     .catalog = new_catalogue(),
                     .tracker = new_shared_tracker(timeline::TimelineTracker("01RUN")),
                     .pool_observed = std::make_shared<std::atomic<bool>>(false),
                     .timeline_observed = std::make_shared<std::atomic<bool>>(false),
                     .disable = new_disable_cell(fpp::load_local_disable(dir.path() / "local_disable.json")),
                     .status = uplink::ConnectorStatusSource::make_status(uplink::ConnectorStatusState{}),
                     .reports = reports.sender,
                     .pool_commands = std::nullopt,
                     .scope = nullptr,
                     .blocking = nullptr};
  fpp::ShellHooks hooks = make_shell_hooks(in);

  EXPECT_EQ(hooks.now_ms(), 1'700'000'000'123);
  EXPECT_FALSE(hooks.pool_observed());
  EXPECT_FALSE(hooks.timeline_observed());
  // Changed after the hooks were built: they must read the flags at each call and not remember the
  // first value.
  in.pool_observed->store(true);
  in.timeline_observed->store(true);
  EXPECT_TRUE(hooks.pool_observed());
  EXPECT_TRUE(hooks.timeline_observed());

  const uplink::PlaylistReport declared{"Pool", 3, {}};
  in.pool->with([&](std::vector<uplink::PlaylistReport>& p) { p = {declared}; });
  EXPECT_EQ(hooks.pool(), std::vector<uplink::PlaylistReport>{declared});
  // The catalog is replaced as a whole by a new constant list. The hook passes on just the id and
  // file name of each entry; hash, path and size stay behind.
  in.catalog->with([](media::MediaList& held) {
    held = std::make_shared<const std::vector<media::MediaFile>>(
        std::vector<media::MediaFile>{{"m1", "hash", "song.mp3", "/media/song.mp3", 1000},
                                      {"m2", "hash2", "other.mp3", "/media/other.mp3", 2000}});
  });
  EXPECT_EQ(hooks.catalog(),
            (std::vector<fpp::CatalogRef>{{"m1", std::string("song.mp3")}, {"m2", std::string("other.mp3")}}));

  // No local_disable.json was written in this folder, and a missing file means enabled.
  EXPECT_FALSE(hooks.locally_disabled());
  EXPECT_EQ(hooks.preserved_directive(), std::nullopt);
  // Without an interactive pool the shell has no re-read to ask for.
  EXPECT_FALSE(static_cast<bool>(hooks.request_pool_reread));
}

// Two hooks share one bounded channel. One queues `redeclare` and answers whether there was room;
// the other queues `reread` and has no answer to give.
TEST(FppExtrasHooks, PoolRereadsTryToQueueTheirCommandAndNeverWait) {
  auto commands = core::Channel<fpp::PoolCommand>::bounded(fpp::kPoolCommandCapacity);
  uplink::PoolRefreshHook reread = make_pool_reread(commands.sender);
  std::function<void()> shell_reread = make_shell_pool_reread(commands.sender);
  // Takes the first slot. The three calls after it fill the rest, so the test relies on a capacity
  // of exactly four.
  shell_reread();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reread());
  EXPECT_FALSE(reread());  // full
  shell_reread();          // full: ignored
  std::vector<fpp::PoolCommand> queued;
  while (auto c = commands.receiver.try_recv()) queued.push_back(*c);
  // Four entries: the two calls made on a full channel left nothing behind and displaced nothing.
  EXPECT_EQ(queued, (std::vector<fpp::PoolCommand>{fpp::PoolCommand::reread, fpp::PoolCommand::redeclare,
                                                   fpp::PoolCommand::redeclare, fpp::PoolCommand::redeclare}));
  { auto gone = std::move(commands.receiver); }
  EXPECT_FALSE(reread());  // closed
  // On a closed channel this hook has to return quietly, as it did on a full one.
  shell_reread();
}

// ---- The start-up against a fake fppd; its probe sleeps on virtual time.

template <class T>
boost::asio::awaitable<void> extras_store(boost::asio::awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
  // Stores the result only when the body has finished, so a filled optional doubles as the sign
  // that the start-up is over. The shared pointer keeps the slot alive for as long as the
  // coroutine runs.
  T value = co_await std::move(body);
  out->emplace(std::move(value));
}

class StartupRig : public ::testing::Test {
 protected:
  // Cancelled work still needs the loop to unwind. `restart()` comes first because an `io_context`
  // that ran out of work stays stopped, and `run_for` would return at once.
  ~StartupRig() override {
    root.cancel();
    io.restart();
    io.run_for(50ms);
  }

  // Builds the inputs from the rig's own members. `time` and `blocking` go in as plain pointers,
  // so the start-up must have ended before the rig does.
  FppExtrasInputs inputs(std::optional<std::string> playlist) {
    FppExtrasInputs in{.fpp_api = fppd.base_url() + "/",
                       .state_dir = dir.path(),
                       .audience_playlist = std::move(playlist),
                       .clock = std::make_shared<FixedClock>(),
                       .tracker = new_shared_tracker(timeline::TimelineTracker("01RUN")),
                       .catalog = new_catalogue(),
                       .pool = pool,
                       .timeline_observed = std::make_shared<std::atomic<bool>>(false),
                       .status = status,
                       .player_report_tx = player_reports,
                       .reports = reports.sender,
                       .token = root,
                       .show_stats = nullptr,
                       .time = &time,
                       .blocking = &blocking,
                       .plugin_dir = dir.path() / "plugins" / "fpp-Lumenweft"};
    return in;
  }

  // The start-up shares `result` with the rig; `finished()` turns true when it stores its value
  // there.
  void start(std::optional<std::string> playlist) {
    auto stored = extras_store(run_fpp_extras(inputs(std::move(playlist))), result);
    extras = test_support::TestTask(io, std::move(stored));
  }
  // Runs the loopback traffic in real time until `done` holds (at most 10 s).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // Needed in each round, since the previous `run_for` may have left the loop stopped for lack
      // of work.
      io.restart();
      io.run_for(5ms);
    }
    // Asks once more, so that a condition met in the very last round still counts.
    return done();
  }
  // Runs the loopback traffic for a short real while.
  void run_briefly() {
    // Used where nothing is meant to happen: a retry that came too early gets 100 ms of real time
    // to show itself.
    io.restart();
    io.run_for(100ms);
  }
  void advance(core::SteadyClock::duration d) { time.advance(io, d); }
  // Moves virtual time on a second at a time, at most `most`, until `done`:
  // for a wait whose timer a loaded machine may start only after the test
  // advanced the clock (it then waits its full length from there).
  bool advance_until(const std::function<bool()>& done, core::SteadyClock::duration most) {
    for (core::SteadyClock::duration moved{}; moved <= most; moved += 1s) {
      // Real time comes first: pending loopback traffic gets 50 ms to settle before the virtual
      // clock moves another second.
      if (run_until(done, 50ms)) return true;
      advance(1s);
    }
    // After the last step the traffic may still be under way, so this final wait has the full
    // real-time limit.
    return run_until(done);
  }
  // Failures are counted from the log, which is how the tests know that an attempt is over and its
  // sleep is due.
  std::size_t failed_attempts() const { return logs.count("fppd capability probe failed; retrying"); }
  bool finished() const { return result->has_value(); }
  // The start-up's own lines, in order.
  std::vector<std::string> startup_lines() const {
    // Filters by log target, so lines from other parts of the run cannot upset the expected order.
    std::vector<std::string> out;
    for (const log::Record& r : logs.records())
      if (r.target == kFppExtrasTarget) out.push_back(r.message);
    return out;
  }
  std::optional<uplink::CapabilityRecord> capability() const {
    return status->with([](const uplink::ConnectorStatusState& s) { return s.capability; });
  }

  test_support::TempDir dir;
  log::ScopedCapture logs;
  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  core::VirtualTime time;
  boost::asio::io_context io;
  // Declared after `io`, so it goes first: a job of the start-up (a state
  // file's save) may still be handing its result to `io` when the test ends.
  core::BlockingPool blocking;
  core::CancelToken root;
  SharedPool pool = std::make_shared<core::Guarded<std::vector<uplink::PlaylistReport>>>("pool lock");
  SharedStatusRecord status = uplink::ConnectorStatusSource::make_status(uplink::ConnectorStatusState{});
  // Just the sending half is kept; the tests read the current value back through the sender
  // itself.
  std::shared_ptr<core::WatchSender<std::optional<uplink::PlayerReport>>> player_reports =
      std::make_shared<core::WatchSender<std::optional<uplink::PlayerReport>>>(
          core::Watch<std::optional<uplink::PlayerReport>>::make(std::nullopt).sender);
  core::Channel<uplink::ConnectorReport> reports = core::Channel<uplink::ConnectorReport>::bounded(256);
  std::shared_ptr<std::optional<FppExtras>> result = std::make_shared<std::optional<FppExtras>>();
  test_support::TestTask extras;  // the start-up, ended before the io_context goes
};

TEST_F(StartupRig, WithAPlaylistAnAnsweringFppdArmsEverything) {
  start(std::string("second"));
  // Has to be an ASSERT, as the next line reads the result without checking it.
  ASSERT_TRUE(run_until([&] { return finished(); }));
  const FppExtras& extras = **result;
  // The order is part of the contract: the pool watch is announced before the probe, and
  // directives are armed last because they need both.
  EXPECT_EQ(startup_lines(), (std::vector<std::string>{"watching the interactive pool", "fppd capability probe",
                                                       "directive runtime armed"}));
  const auto watching = logs.with_message("watching the interactive pool");
  ASSERT_EQ(watching.size(), 1u);
  EXPECT_EQ(watching[0].field("playlist"), std::optional<std::string>("second"));
  // Logged as configured, trailing slash and all.
  EXPECT_EQ(watching[0].field("fpp_api"), std::optional<std::string>(fppd.base_url() + "/"));
  const auto probe = logs.with_message("fppd capability probe");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].field("fpp_version"), std::optional<std::string>("9.5.3"));
  EXPECT_EQ(probe[0].field("insert_range"), std::optional<std::string>("true"));
  EXPECT_EQ(probe[0].field("insert_index_limit"), std::optional<std::string>("None"));
  EXPECT_EQ(failed_attempts(), 0u);

  EXPECT_TRUE(extras.directive_tx.has_value());
  EXPECT_TRUE(static_cast<bool>(extras.pool_reread));
  EXPECT_TRUE(static_cast<bool>(extras.disable_handler));
  // Compares the pointers: the source must share the rig's record and not hold a copy that later
  // updates would miss.
  EXPECT_EQ(extras.connector_status_source.status, status);
  ASSERT_TRUE(capability().has_value());
  EXPECT_EQ(capability()->fpp_version, "9.5.3");
  // The pool watch's first pass reaches the shared pool through the relay
  // and its affirmation the connector status.
  EXPECT_TRUE(run_until([&] {
    return pool->with([](const std::vector<uplink::PlaylistReport>& p) { return !p.empty(); }) &&
           extras.connector_status_source.pool->get().has_value();
  }));
  // The player-status task's report reaches the run's player-report watch.
  ASSERT_TRUE(run_until([&] { return player_reports->get().has_value(); }));
  const uplink::PlayerReport report = *player_reports->get();
  EXPECT_EQ(report.player, config::PlayerKind::Fpp);
  EXPECT_EQ(report.connector_version, "2.2.0");
  ASSERT_FALSE(report.checks.empty());
  EXPECT_EQ(report.checks.front().key, "fpp.multisync");
}

// A capability record alone is not enough to accept directives. The disable handler exists all the
// same, but with no directive runtime to read its requests, the clear reports a closed channel.
TEST_F(StartupRig, WithoutAPlaylistNothingIsArmedAndTheDisableMeetsAClosedChannel) {
  start(std::nullopt);
  ASSERT_TRUE(run_until([&] { return finished(); }));
  const FppExtras& extras = **result;
  EXPECT_EQ(startup_lines(),
            (std::vector<std::string>{"no [audience] playlist configured; declaring no interactive pool",
                                      "fppd capability probe",
                                      "no interactive pool or capability record; directives are not accepted"}));
  EXPECT_FALSE(extras.directive_tx.has_value());
  EXPECT_FALSE(static_cast<bool>(extras.pool_reread));
  ASSERT_TRUE(static_cast<bool>(extras.disable_handler));
  EXPECT_TRUE(capability().has_value());
  EXPECT_EQ(extras.disable_handler(true, false),
            ExtrasAnswer(std::unexpect, std::string(kDisableClearFailedText)));
  const auto logged = logs.with_message("viewer control disabled, but the directive clear could not be queued");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), std::optional<std::string>("channel closed"));
  // The error above concerns the clear alone; the disable itself has reached the file.
  EXPECT_EQ(extras_read_file(dir.path() / "local_disable.json"), R"({"disabled":true})");
}

TEST_F(StartupRig, TheStoredDisableIsInTheStatusRecordBeforeTheProbe) {
  // Written before the start, as the file is read at the beginning of the start-up.
  extras_write_file(dir.path() / "local_disable.json", R"({"disabled":true,"preserved_directive_id":"d1"})");
  fppd.set("GET", "/system/info", fakes::Answer{.status = 503});
  start(std::nullopt);
  // The first probe has failed and the next one waits on virtual time, which nobody advances. What
  // the record holds now was therefore put there without a successful probe.
  ASSERT_TRUE(run_until([&] { return failed_attempts() == 1; }));
  status->with([](const uplink::ConnectorStatusState& s) {
    EXPECT_TRUE(s.locally_disabled);
    EXPECT_EQ(s.preserved_directive_id, std::optional<std::string>("d1"));
  });
}

// Pins both sleeps from two sides: one millisecond short of each, nothing may happen, and the last
// millisecond sets off the next attempt.
TEST_F(StartupRig, ASuccessOnTheThirdAttemptFollowsSleepsOfOneAndTwoSeconds) {
  fppd.set("GET", "/system/info", fakes::Answer{.status = 503});
  start(std::string("second"));
  ASSERT_TRUE(run_until([&] { return failed_attempts() == 1; }));
  // 999 ms of the first second have passed, so the count must still be 1 after the short run.
  advance(999ms);
  run_briefly();
  ASSERT_EQ(failed_attempts(), 1u);
  advance(1ms);
  ASSERT_TRUE(run_until([&] { return failed_attempts() == 2; }));
  // fppd recovers during the second sleep, so the third attempt is the first that can succeed.
  fppd.set("GET", "/system/info", fppd.fixture("system-info"));
  // The second sleep is 2 s: 1999 ms are not enough, and the 1 ms after that completes it.
  advance(1999ms);
  run_briefly();
  EXPECT_FALSE(finished());
  advance(1ms);
  ASSERT_TRUE(run_until([&] { return finished(); }));

  const auto warnings = logs.with_message("fppd capability probe failed; retrying");
  ASSERT_EQ(warnings.size(), 2u);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].level, log::Level::warn);
    // Attempts are numbered from 0, so the two failures are "0" and "1" and the success below is
    // "2".
    EXPECT_EQ(warnings[i].field("attempt"), std::optional<std::string>(std::to_string(i)));
    EXPECT_EQ(warnings[i].field("error"), std::optional<std::string>("fppd returned 503 for /system/info"));
  }
  const auto retry = logs.with_message("fppd answered the capability probe on retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("attempt"), std::optional<std::string>("2"));
  const std::vector<std::string> lines = startup_lines();
  const auto at = std::find(lines.begin(), lines.end(), "fppd answered the capability probe on retry");
  ASSERT_NE(at, lines.end());
  // Guards the next line, which would otherwise read past the end if the retry line were the last.
  ASSERT_NE(at + 1, lines.end());
  // The retry line comes directly before the usual probe line, and the start-up then goes on as if
  // the first attempt had worked.
  EXPECT_EQ(*(at + 1), "fppd capability probe");
  EXPECT_EQ(lines.back(), "directive runtime armed");
  EXPECT_TRUE((*result)->directive_tx.has_value());
}

TEST_F(StartupRig, SevenFailedAttemptsLeaveTheRunWithoutDirectivesAndStartTheLateProbe) {
  fppd.set("GET", "/system/info", fakes::Answer{.status = 503});
  start(std::string("second"));
  // Waits for each failure before advancing by the delay that follows it. Advancing sooner would
  // move the clock before the sleep had begun, and the sleep would then run its full length from
  // the later time.
  for (std::size_t attempt = 0; attempt < kCapabilityProbeDelays.size(); ++attempt) {
    ASSERT_TRUE(run_until([&] { return failed_attempts() == attempt + 1; })) << attempt;
    advance(kCapabilityProbeDelays[attempt]);
  }
  ASSERT_TRUE(run_until([&] { return finished(); }));
  const FppExtras& extras = **result;
  const auto warnings = logs.with_message("fppd capability probe failed; retrying");
  ASSERT_EQ(warnings.size(), 7u);
  // Counting from 0, the seventh warning carries "6".
  EXPECT_EQ(warnings.back().field("attempt"), std::optional<std::string>("6"));
  const auto failed = logs.with_message(
      "fppd capability probe failed after every retry; this process will refuse directives and 404 the \u00a713.5 "
      "disable endpoint until it is restarted, and sends no connector_status until a late re-probe answers");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("error"), std::optional<std::string>("fppd returned 503 for /system/info"));
  EXPECT_EQ(failed[0].field("fpp_api"), std::optional<std::string>(fppd.base_url() + "/"));
  // The same closing line as in a run without a playlist: either missing part keeps directives
  // off.
  EXPECT_EQ(startup_lines().back(), "no interactive pool or capability record; directives are not accepted");

  EXPECT_FALSE(extras.directive_tx.has_value());
  // The reverse of the run without a playlist: here the pool can be re-read, but without a
  // capability record there is no disable handler.
  EXPECT_FALSE(static_cast<bool>(extras.disable_handler));
  EXPECT_TRUE(static_cast<bool>(extras.pool_reread));
  EXPECT_FALSE(capability().has_value());
  // The pool watch declares the pool, but this run's connector status never
  // carries its affirmation.
  ASSERT_TRUE(advance_until(
      [&] { return pool->with([](const std::vector<uplink::PlaylistReport>& p) { return !p.empty(); }); }, 60s));
  // The pool above has been declared by now, so an empty value here shows that the two are not
  // connected in this run, and not merely that the first pass is still to come.
  EXPECT_FALSE(extras.connector_status_source.pool->get().has_value());
  EXPECT_FALSE(extras.connector_status_source.pool->has_changed());

  // The late probe tries again a minute after fppd first answered.
  fppd.set("GET", "/system/info", fppd.fixture("system-info"));
  // The late probe fills in the capability in the status record. The 120 s of virtual time are
  // twice its minute, which leaves room for a timer that started late.
  EXPECT_TRUE(advance_until([&] { return capability().has_value(); }, 120s));
}

}  // namespace
}  // namespace lw::app
