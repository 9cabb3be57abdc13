/*
 * Tests the tasks that join FPP to the rest of the connector: two relays into the report channel,
 * a CPU sampler, a late capability probe, a next-item lookup and the follower of fppd's status. A
 * test spawns its task on an io_context and drives that context itself, so a task moves on only
 * inside drain_io, run_io_until or time.advance. Sleeps run on virtual time, but the fake fppd is
 * reached over real sockets, so a test advances the clock first and then waits for a condition.
 * Fixtures whose tasks borrow their members cancel the task and run it to its end in the
 * destructor.
 */
#include "lw/app/fpp_tasks.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/test_task.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using test_support::drain_io;
using test_support::run_io_until;

// Both texts are matched against the captured log, and the probe's fixture counts attempts by the
// failure line. A wording changed in the task alone leaves the waits below without the line they
// wait for.
constexpr const char* kLateFailed = "late capability probe failed";
constexpr const char* kLateAnswered =
    "fppd answered a late capability probe; connector_status now flows (directives stay refused until a restart)";

uplink::PlaylistReport fpp_tasks_playlist(std::string name, std::uint64_t revision) {
  return uplink::PlaylistReport{std::move(name), revision, {}};
}

fpp::PoolDeclaration fpp_tasks_declaration(std::string name, std::uint64_t revision) {
  // One playlist per declaration and the same digest every time, so two declarations differ only
  // by name and revision.
  return fpp::PoolDeclaration{{fpp_tasks_playlist(std::move(name), revision)}, {fpp::Empty{}}, "digest"};
}

// Takes what is queued now and never waits: an empty channel ends the loop at once. Draining also
// frees room in the bounded channel, which is what lets a waiting relay go on.
std::vector<uplink::ConnectorReport> fpp_tasks_drain(ReportReceiver& reports) {
  std::vector<uplink::ConnectorReport> out;
  while (auto report = reports.try_recv()) out.push_back(std::move(*report));
  return out;
}

// A relay between an input channel of `Input` and a report channel, run on
// the test's thread.
template <class Input>
class RelayTest : public testing::Test {
 protected:
  // `relay` (input receiver, report sender) is the task body.
  template <class Relay>
  void start_relay(std::size_t report_capacity, Relay relay) {
    // The receiving end goes into an optional so that a test can close the report channel from its
    // side with reports_rx.reset().
    auto reports = core::Channel<uplink::ConnectorReport>::bounded(report_capacity);
    reports_rx.emplace(std::move(reports.receiver));
    // The input's receiver is moved into the task, so a fixture can start its relay once. The
    // drain that follows brings the relay to its first wait for input.
    task.emplace(core::spawn(io, relay(std::move(input.receiver), std::move(reports.sender))));
    drain_io(io);
  }
  // try_send does not wait, so more than the eight items the input holds, sent without a drain
  // between them, would fail here. The assertion leaves only this helper; the test itself goes on.
  void send(Input item) { ASSERT_EQ(input.sender.try_send(std::move(item)), core::SendResult::sent); }
  // The relay ends once its input is closed and drained.
  void expect_end_after_input_closes() {
    { auto dropped = std::move(input.sender); }
    // The sender moved into the scope above died with it, which closes the input. The relay
    // notices that only when the io_context runs again.
    drain_io(io);
    EXPECT_TRUE(task->is_finished());
  }

  boost::asio::io_context io;
  core::Channel<Input> input = core::Channel<Input>::bounded(8);
  std::optional<ReportReceiver> reports_rx;
  // Declared last and so destroyed first, while the io_context and the channels above still exist.
  std::optional<core::Task<void>> task;
};

// ---- Pool relay.

class PoolRelayTest : public RelayTest<fpp::PoolDeclaration> {
 protected:
  void start(std::size_t report_capacity) {
    // This lambda is no coroutine: it returns the awaitable of run_pool_relay, so the captured
    // `this` is needed only during the call.
    start_relay(report_capacity, [this](core::Receiver<fpp::PoolDeclaration> in, ReportSender out) {
      return run_pool_relay(std::move(in), pool, observed, std::move(out));
    });
  }
  std::vector<uplink::PlaylistReport> pool_now() {
    // The lambda returns by value, so the list is copied while the guard is held and can be
    // compared after it is released.
    return pool->with([](const std::vector<uplink::PlaylistReport>& p) { return p; });
  }

  SharedPool pool = std::make_shared<core::Guarded<std::vector<uplink::PlaylistReport>>>("pool lock");
  // Starts false and turns true with the first declaration, even when its notice cannot be
  // delivered.
  SharedFlag observed = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PoolRelayTest, TwoDeclarationsReplaceThePoolAndSendTwoNoticesInOrder) {
  start(kReportChannelCapacity);
  EXPECT_FALSE(observed->load());
  send(fpp_tasks_declaration("show", 1));
  send(fpp_tasks_declaration("show", 2));
  drain_io(io);
  // Revision 2 stands alone: a declaration replaces the whole pool and does not add to it.
  EXPECT_EQ(pool_now(), (std::vector<uplink::PlaylistReport>{fpp_tasks_playlist("show", 2)}));
  EXPECT_TRUE(observed->load());
  auto got = fpp_tasks_drain(*reports_rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<uplink::PlaylistsChanged>(got[0]));
  EXPECT_TRUE(std::holds_alternative<uplink::PlaylistsChanged>(got[1]));
  EXPECT_FALSE(task->is_finished());

  // An unchanged declaration is handled the same way.
  send(fpp_tasks_declaration("show", 2));
  drain_io(io);
  EXPECT_EQ(fpp_tasks_drain(*reports_rx).size(), 1u);

  expect_end_after_input_closes();
}

TEST_F(PoolRelayTest, ClosedReportChannelStillReplacesThePoolAndGoesOn) {
  start(kReportChannelCapacity);
  // With the receiver gone before the first declaration, no notice can be delivered. The pool
  // relay keeps running all the same, because the pool itself still has to follow the
  // declarations; the shell-report relay below ends in this case.
  reports_rx.reset();
  send(fpp_tasks_declaration("show", 1));
  drain_io(io);
  EXPECT_TRUE(observed->load());
  EXPECT_EQ(pool_now(), (std::vector<uplink::PlaylistReport>{fpp_tasks_playlist("show", 1)}));
  EXPECT_FALSE(task->is_finished());
  send(fpp_tasks_declaration("other", 4));
  drain_io(io);
  EXPECT_EQ(pool_now(), (std::vector<uplink::PlaylistReport>{fpp_tasks_playlist("other", 4)}));
  EXPECT_FALSE(task->is_finished());
}

TEST_F(PoolRelayTest, FullReportChannelMakesItWaitAndLosesNothing) {
  start(1);
  for (std::uint64_t revision = 1; revision <= 3; ++revision) {
    send(fpp_tasks_declaration("show", revision));
  }
  drain_io(io);
  // The first notice filled the channel; the relay took the second
  // declaration and waits with its notice, the third stays queued.
  EXPECT_EQ(pool_now(), (std::vector<uplink::PlaylistReport>{fpp_tasks_playlist("show", 2)}));
  // Each pass empties the one-place channel and lets the relay move on, so three notices need at
  // most three passes. The passes left over would bring to light a notice sent twice.
  std::size_t notices = 0;
  for (int i = 0; i < 5; ++i) {
    notices += fpp_tasks_drain(*reports_rx).size();
    drain_io(io);
  }
  EXPECT_EQ(notices, 3u);
  EXPECT_EQ(pool_now(), (std::vector<uplink::PlaylistReport>{fpp_tasks_playlist("show", 3)}));
}

// ---- Shell-report relay.

fpp::ShellEvent fpp_tasks_directive_status(std::string id) {
  // ShellEventsKeepEveryField writes these values out again as its expected record, so change both
  // together. The same holds for the command status below.
  return fpp::DirectiveStatus{std::move(id), fpp::DirectiveState::enacted, std::string("done"),
                              fpp::EnactedIdentity{"item-1", "seq.fseq", "show", 3}, std::nullopt, std::nullopt};
}

fpp::ShellEvent fpp_tasks_command_status(std::string id) {
  fpp::CommandAck ack;
  ack.action = fpp::CommandAction::clear_directives;
  ack.result = fpp::AckResult::applied;
  ack.cleared = std::vector<std::string>{"d1", "d2"};
  ack.detail = "cleared";
  return fpp::CommandStatus{std::move(id), ack};
}

class ShellRelayTest : public RelayTest<fpp::ShellEvent> {
 protected:
  // The relay function already takes exactly the two channel ends, so it serves as the task body
  // without a wrapper.
  void start(std::size_t report_capacity) { start_relay(report_capacity, &run_shell_report_relay); }
};

TEST_F(ShellRelayTest, FullReportChannelWaitsAndForwardsEveryEventInOrder) {
  start(1);
  send(fpp_tasks_directive_status("d1"));
  send(fpp_tasks_command_status("c1"));
  send(fpp_tasks_directive_status("d2"));
  drain_io(io);
  std::vector<uplink::ShellEvent> forwarded;
  // The loop stops at three events or after five passes, so a relay that loses one fails the size
  // check below and does not hang the test. std::get throws if a report of another kind turns up.
  for (int i = 0; i < 5 && forwarded.size() < 3; ++i) {
    for (auto& report : fpp_tasks_drain(*reports_rx)) forwarded.push_back(std::get<uplink::ShellEvent>(report));
    drain_io(io);
  }
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(std::get<uplink::SourceDirectiveStatus>(forwarded[0]).directive_id, "d1");
  EXPECT_EQ(std::get<uplink::SourceCommandStatus>(forwarded[1]).command_id, "c1");
  EXPECT_EQ(std::get<uplink::SourceDirectiveStatus>(forwarded[2]).directive_id, "d2");

  expect_end_after_input_closes();
}

TEST_F(ShellRelayTest, EndsAfterTheEventItCouldNotSend) {
  start(kReportChannelCapacity);
  reports_rx.reset();
  send(fpp_tasks_directive_status("d1"));
  drain_io(io);
  // One failed send is enough to end this relay. Its input receiver goes with it, which is how the
  // closed state reaches the shell's side.
  EXPECT_TRUE(task->is_finished());
  // With the relay gone, the shell's next report finds its channel closed.
  EXPECT_EQ(input.sender.try_send(fpp_tasks_directive_status("d2")), core::SendResult::closed);
}

TEST(FppLinkRecords, ShellEventsKeepEveryField) {
  const uplink::ShellEvent directive = to_link_event(fpp_tasks_directive_status("d1"));
  uplink::SourceDirectiveStatus want_directive;
  want_directive.directive_id = "d1";
  want_directive.state = fpp::DirectiveState::enacted;
  want_directive.detail = "done";
  want_directive.enacted_identity = fpp::EnactedIdentity{"item-1", "seq.fseq", "show", 3};
  // Whole records are compared, so a field the expected record leaves at its default must be at
  // its default in the converted event too.
  EXPECT_EQ(std::get<uplink::SourceDirectiveStatus>(directive), want_directive);

  const uplink::ShellEvent command = to_link_event(fpp_tasks_command_status("c1"));
  uplink::SourceCommandStatus want_command;
  want_command.command_id = "c1";
  want_command.action = fpp::CommandAction::clear_directives;
  want_command.result = fpp::AckResult::applied;
  want_command.cleared = std::vector<std::string>{"d1", "d2"};
  want_command.detail = "cleared";
  EXPECT_EQ(std::get<uplink::SourceCommandStatus>(command), want_command);
}

TEST(FppLinkRecords, PluginMirrorParserTakesOnlyTheMirrorDocument) {
  const fpp::MirrorParser parser = plugin_mirror_parser();
  // The first text is no JSON at all, the second is valid JSON of the wrong shape. Both must be
  // turned down without an exception.
  EXPECT_FALSE(parser("not json"));
  EXPECT_FALSE(parser("[]"));
}

// ---- fppd CPU sampler.

class SamplerTest : public testing::Test {
 protected:
  void start() {
    // Samples are kept as distances from t0, so the expected lists read as seconds since the
    // fixture was built.
    auto record = [this](core::SteadyTime at) { samples.push_back(at - t0); };
    task.emplace(core::spawn(io, run_periodic_sampler(stop, &time, kCpuSamplePeriod, record)));
    drain_io(io);
  }
  ~SamplerTest() override {
    // The sampler holds pointers to this fixture's clock and sample list. It must end here, in the
    // destructor's body, because the members are destroyed right after it.
    stop.cancel();
    drain_io(io);
  }

  boost::asio::io_context io;
  core::VirtualTime time;
  // Read from `time`, so it has to stay declared after it.
  const core::SteadyTime t0 = time.steady_now();
  core::CancelToken stop;
  std::vector<core::SteadyClock::duration> samples;
  std::optional<core::Task<void>> task;
};

TEST_F(SamplerTest, FirstAtOnceThenEveryTenSecondsOnTheGridAndNoBurstAfterAStall) {
  // t0 lies on the 10 s grid; the sampler starts 3 s past it, as a task
  // started at any moment does.
  time.advance(io, 3s);
  start();
  EXPECT_EQ(samples, (std::vector<core::SteadyClock::duration>{3s}));
  // The next sample comes at the grid tick nearest one period later (10 s
  // from t0, not 13 s), where the program's other checks wake too.
  time.advance(io, 6s);
  // The clock stands at 9 s, one second short of the tick, so a sampler that ran early would show
  // here.
  EXPECT_EQ(samples.size(), 1u);
  time.advance(io, 1s);
  EXPECT_EQ(samples, (std::vector<core::SteadyClock::duration>{3s, 10s}));
  time.advance(io, 10s);
  EXPECT_EQ(samples, (std::vector<core::SteadyClock::duration>{3s, 10s, 20s}));

  // The runtime stalls for 22 s: the clock moves while nothing runs.
  boost::asio::io_context elsewhere;
  time.advance(elsewhere, 22s);
  // The advance above ran the handlers of another io_context, so the clock went from 20 s to 42 s
  // while the sampler slept through the ticks at 30 s and 40 s.
  EXPECT_EQ(samples.size(), 3u);
  drain_io(io);
  // One late sample, no burst of the two missed ones; then the grid again.
  EXPECT_EQ(samples, (std::vector<core::SteadyClock::duration>{3s, 10s, 20s, 42s}));
  time.advance(io, 7s);
  // The clock stands at 49 s. One period after the late sample would be 52 s, and the nearest grid
  // tick is 50 s, so the next sample comes 8 s after the late one and not 10 s.
  EXPECT_EQ(samples.size(), 4u);
  time.advance(io, 1s);
  EXPECT_EQ(samples, (std::vector<core::SteadyClock::duration>{3s, 10s, 20s, 42s, 50s}));
}

TEST_F(SamplerTest, EndsAtCancellationWithoutALastSample) {
  start();
  // Halfway to the second sample, due at 10 s, so the cancellation meets the sampler asleep.
  time.advance(io, 5s);
  stop.cancel();
  drain_io(io);
  EXPECT_TRUE(task->is_finished());
  // Goes from 5 s to 65 s, past six grid ticks. None of them may add to the one sample taken at
  // the start.
  time.advance(io, 60s);
  EXPECT_EQ(samples, (std::vector<core::SteadyClock::duration>{0s}));
}

void fpp_tasks_write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // sampler reads a complete file. Writing to an existing path replaces its contents.
  std::ofstream(path) << text;
}

// A two-core host's /proc/stat with these all-core user and idle ticks.
std::string fpp_tasks_host_stat(int user, int idle) {
  // Only the user and idle columns of the all-core line vary and the others are zero, so the busy
  // share between two samples is the rise in user over the rise in user plus idle.
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\ncpu0 1 0 0 1 0 0 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0 0 0\n";
}
// fppd's /proc/<pid>/stat with these user and system ticks.
std::string fpp_tasks_fppd_stat(int user, int system) {
  // The two values land in fields 14 and 15 of the line, where Linux keeps a process's user and
  // system ticks.
  return "42 (fppd) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(user) + " " + std::to_string(system) + " 0 0 20\n";
}

TEST(FppdCpuSampler, FeedsTheShowStatisticsOnItsTicks) {
  test_support::TempDir media;
  test_support::TempDir proc;
  auto stats =
      std::make_shared<fpp::LockedShowStats>(fpp::ShowStats(media.path(), proc.path(), proc.path() / "asound"));
  // All three files must be in place before the task is spawned, because it samples at once and
  // that first reading is the baseline for the next.
  fpp_tasks_write(proc.path() / "3" / "comm", "fppd\n");
  fpp_tasks_write(proc.path() / "3" / "stat", fpp_tasks_fppd_stat(100, 0));
  fpp_tasks_write(proc.path() / "stat", fpp_tasks_host_stat(0, 0));
  boost::asio::io_context io;
  core::VirtualTime time;
  core::CancelToken stop;
  stats->stats.note_playing_media("a.mp3", time.steady_now());  // load is measured while media plays
  auto task = core::spawn(io, run_fppd_cpu_sampler(stop, stats, &time));
  drain_io(io);  // first sample at once
  // From the first sample to the second the host gains 50 user and 50 idle ticks: 50 busy out of
  // 100 is the "50" expected below. fppd's own ticks go from 100 to 200, for which the test only
  // asks that a figure is present.
  fpp_tasks_write(proc.path() / "stat", fpp_tasks_host_stat(50, 50));
  fpp_tasks_write(proc.path() / "3" / "stat", fpp_tasks_fppd_stat(150, 50));
  time.advance(io, 10s);
  // The clock stands at 10 s, where the second sample has just been taken. Cancelling now keeps a
  // third out of the average.
  stop.cancel();
  drain_io(io);
  EXPECT_TRUE(task.is_finished());
  std::lock_guard lock(stats->mutex);
  std::optional<fpp::PlayerCheck> check = stats->stats.collect_host_stats(std::nullopt);
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->detail.at("cpu_avg_pct"), "50");
  EXPECT_TRUE(check->detail.contains("fppd_pct"));
}

// ---- Late capability probe, on virtual time against the fake fppd.

class LateProbeTest : public testing::Test {
 protected:
  LateProbeTest() {
    // The test of a full channel relies on this capacity of four.
    auto reports = core::Channel<uplink::ConnectorReport>::bounded(4);
    reports_rx.emplace(std::move(reports.receiver));
    // The sender waits here until start() hands it to the task, so a test can put reports into the
    // channel beforehand.
    reports_tx.emplace(std::move(reports.sender));
  }
  ~LateProbeTest() override {
    // An attempt may be in the middle of a socket operation, so the task is waited for and not
    // merely drained. A test that never called start() has no task and passes straight through.
    stop.cancel();
    run_io_until(io, [this] { return !task || task->is_finished(); });
  }

  void start() {
    LateProbeArgs args{.client = fpp::build_fpp_client(fppd.base_url(), time),
                       .stop = stop,
                       .fppd_answered = answered,
                       .status = status,
                       .reports = std::move(*reports_tx),
                       .time = &time};
    // A moved-from optional still counts as holding a value. Emptying it leaves the task as the
    // sole owner of the sending end.
    reports_tx.reset();
    task.emplace(core::spawn(io, probe_capability_late(std::move(args))));
    drain_io(io);
  }
  // Counts requests as the fake receives them, so an attempt that hangs is counted although it has
  // not ended.
  std::size_t attempts() const { return fppd.count("GET", "/system/info"); }
  // Lets `d` of virtual time pass, then gives the sockets a moment: no
  // attempt may start meanwhile.
  void pass_without_attempt(core::SteadyClock::duration d) {
    // Asserting inside a helper leaves only the helper, so a failure here is reported but the
    // calling test runs on.
    const std::size_t before = attempts();
    time.advance(io, d);
    test_support::run_io_for(io, 30ms);
    ASSERT_EQ(attempts(), before);
  }
  // Lets `d` of virtual time pass, at whose end an attempt starts; runs it
  // to its end on the real sockets.
  void pass_into_attempt(core::SteadyClock::duration d) {
    // Read before the clock moves, because the advance itself may already carry the attempt to its
    // end. A failure counts by its log line; a success logs no failure and counts by the end of
    // the task.
    const std::size_t before = ended();
    time.advance(io, d);
    ASSERT_TRUE(run_io_until(io, [&] { return ended() > before; }));
  }
  // Attempts that have ended: failures logged, or the task's end.
  std::size_t ended() const { return logs.count(kLateFailed) + (task && task->is_finished() ? 1 : 0); }
  std::optional<uplink::CapabilityRecord> stored() const {
    return status->with([](const uplink::ConnectorStatusState& s) { return s.capability; });
  }
  std::vector<std::string> next_ins() const {
    std::vector<std::string> out;
    // A line without the field yields "?", so it shows up in the comparison and does not shorten
    // the list.
    for (const auto& r : logs.with_message(kLateFailed)) out.push_back(r.field("next_in").value_or("?"));
    return out;
  }
  // Counts by target and not by text, so a test for silence also catches a message it does not
  // know.
  std::size_t fpp_extras_lines() const {
    std::size_t n = 0;
    for (const auto& r : logs.records()) n += r.target == kFppExtrasTarget ? 1 : 0;
    return n;
  }

  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  boost::asio::io_context io;
  core::VirtualTime time;
  core::CancelToken stop;
  // Starts unset. The probe's first wait does not begin until a test marks it.
  fpp::FppdAnsweredFlagPtr answered = fpp::new_fppd_answered_flag();
  SharedStatusRecord status =
      uplink::ConnectorStatusSource::make_status(uplink::initial_connector_status(config::PlayerKind::Fpp, "2.2.0"));
  std::optional<ReportReceiver> reports_rx;
  std::optional<ReportSender> reports_tx;
  std::optional<core::Task<void>> task;
  log::ScopedCapture logs;
};

TEST_F(LateProbeTest, BacksOffFromSixtySecondsToTheCapThenStoresTheRecordAndEnds) {
  fpp::mark_fppd_answered(answered);
  // Six failures: waits of 60, 120, 240, 480 and then 600 s before every later attempt.
  for (int i = 0; i < 6; ++i) fppd.fault("GET", "/system/info", Answer{.status = 503});
  start();
  // Seven waits for six faults: each fault answers one request, and the seventh attempt gets the
  // fixture's real answer. The wait doubles from 60 s to 480 s, and the next doubling, 960 s, is
  // cut to 600 s.
  const std::vector<core::SteadyClock::duration> waits{60s, 120s, 240s, 480s, 600s, 600s, 600s};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    pass_without_attempt(waits[i] - 1s);
    pass_into_attempt(1s);
    ASSERT_EQ(attempts(), i + 1);
  }
  // A failure line names the wait that follows it, so the first 60 s are missing and the list
  // starts at 120 s. The success writes no such line, which leaves six entries.
  EXPECT_EQ(next_ins(), (std::vector<std::string>{"120s", "240s", "480s", "600s", "600s", "600s"}));
  EXPECT_EQ(logs.with_message(kLateFailed)[0].field("error"), "fppd returned 503 for /system/info");
  EXPECT_EQ(logs.with_message(kLateFailed)[0].target, kFppExtrasTarget);

  ASSERT_TRUE(task->is_finished());
  auto answered_lines = logs.with_message(kLateAnswered);
  ASSERT_EQ(answered_lines.size(), 1u);
  EXPECT_EQ(answered_lines[0].level, log::Level::info);
  EXPECT_EQ(answered_lines[0].field("fpp_version"), "9.5.3");
  std::optional<uplink::CapabilityRecord> record = stored();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->fpp_version, "9.5.3");
  EXPECT_TRUE(record->insert_range_commands);
  auto reports = fpp_tasks_drain(*reports_rx);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<uplink::ConnectorStatusChanged>(reports[0]));
  // The task has ended, so another hour must bring no request.
  pass_without_attempt(3600s);
}

TEST_F(LateProbeTest, WaitsForFppdsFirstAnswerThenSixtySeconds) {
  start();
  // Far longer than the longest wait between attempts: until fppd has answered something, time
  // alone starts nothing.
  pass_without_attempt(2h);
  EXPECT_FALSE(task->is_finished());
  fpp::mark_fppd_answered(answered);
  // Lets the task see the flag and begin its 60 s sleep at the present time. Without this the
  // clock could move before the sleep had started.
  drain_io(io);
  pass_without_attempt(59s);
  pass_into_attempt(1s);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_TRUE(task->is_finished());
  EXPECT_TRUE(stored().has_value());
}

TEST_F(LateProbeTest, StopDuringTheSleepEndsSilently) {
  fpp::mark_fppd_answered(answered);
  start();
  pass_without_attempt(30s);
  stop.cancel();
  drain_io(io);
  EXPECT_TRUE(task->is_finished());
  // Longer than what was left of the sleep, so an attempt that survived the stop would show.
  pass_without_attempt(600s);
  EXPECT_EQ(fpp_extras_lines(), 0u);
}

TEST_F(LateProbeTest, StopDuringAnAttemptAbandonsItSilently) {
  fpp::mark_fppd_answered(answered);
  fppd.set("GET", "/system/info", Answer{.hang = true});
  start();
  // pass_into_attempt would not do here: it waits for the attempt to end, and a hanging answer
  // never ends it. The test waits for the request to arrive instead.
  time.advance(io, 60s);
  ASSERT_TRUE(run_io_until(io, [this] { return attempts() == 1; }));
  stop.cancel();
  ASSERT_TRUE(run_io_until(io, [this] { return task->is_finished(); }));
  EXPECT_EQ(fpp_extras_lines(), 0u);
  EXPECT_FALSE(stored().has_value());
  EXPECT_TRUE(fpp_tasks_drain(*reports_rx).empty());
}

TEST_F(LateProbeTest, StopBeforeFppdEverAnswersEndsWithoutAnAttempt) {
  start();
  // The stop then meets the task waiting for the flag, the one wait that has no time limit of its
  // own.
  pass_without_attempt(1h);
  stop.cancel();
  drain_io(io);
  EXPECT_TRUE(task->is_finished());
  EXPECT_EQ(attempts(), 0u);
}

// The notice waits for room, but like every other wait of the task it
// gives way to the stop: a report channel nobody drains cannot hold the
// task past the end of the run.
TEST_F(LateProbeTest, StopWhileTheNoticeWaitsForRoomEndsTheTaskAndKeepsTheRecord) {
  // Fills all four places before start() takes the sender away, so the probe's notice finds no
  // room.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(reports_tx->try_send(uplink::ConnectorReport(std::in_place_type<uplink::PlaylistsChanged>)),
              core::SendResult::sent);
  }
  fpp::mark_fppd_answered(answered);
  start();
  time.advance(io, 60s);
  ASSERT_TRUE(run_io_until(io, [this] { return logs.count(kLateAnswered) == 1; }));
  // The success line is logged before the notice is sent, so the task needs this further run to
  // reach its wait for room.
  drain_io(io);
  EXPECT_FALSE(task->is_finished()) << "waits for room while not stopped";
  stop.cancel();
  ASSERT_TRUE(run_io_until(io, [this] { return task->is_finished(); }, 2s));
  EXPECT_TRUE(stored().has_value());
  auto reports = fpp_tasks_drain(*reports_rx);
  // Only the four fillers come out: the stop dropped the waiting notice and did not queue it late,
  // while the stored record stays.
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& report : reports) EXPECT_TRUE(std::holds_alternative<uplink::PlaylistsChanged>(report));
}

TEST_F(LateProbeTest, ClosedReportChannelKeepsTheRecord) {
  fpp::mark_fppd_answered(answered);
  // The failed notice has no effect on the outcome: the record is stored, the success line is
  // logged once and the task ends as after a delivered notice.
  reports_rx.reset();
  start();
  pass_into_attempt(60s);
  EXPECT_TRUE(task->is_finished());
  EXPECT_TRUE(stored().has_value());
  EXPECT_EQ(logs.count(kLateAnswered), 1u);
}

// ---- Next playlist item.

fpp::FppEntry fpp_tasks_entry(std::string type, std::optional<std::string> media = std::nullopt,
                              std::optional<std::int64_t> enabled = std::nullopt) {
  // `enabled` stays empty unless a case gives it. An empty value counts as enabled, since such
  // entries are offered by the cases below; 0 disables the entry.
  fpp::FppEntry entry;
  entry.type = std::move(type);
  entry.media_name = std::move(media);
  entry.enabled = enabled;
  return entry;
}
fpp::FppEntry fpp_tasks_media(std::string name) { return fpp_tasks_entry("media", std::move(name)); }

// One walk through a playlist. `section` and the zero-based `index` name the entry now playing,
// and the search starts after it; `want` lists the media names in playing order, empty when
// nothing can be foretold.
struct UpcomingCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores, as GoogleTest requires.
  const char* name;
  std::vector<fpp::FppEntry> lead_in;
  std::vector<fpp::FppEntry> main;
  std::vector<fpp::FppEntry> lead_out;
  std::string section;
  std::int64_t index;
  std::optional<std::int64_t> repeat;
  std::optional<std::int64_t> random;
  std::vector<std::string> want;
  // The greatest number of names to return. Cases that leave it out ask for the next one only.
  std::size_t count = 1;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of UpcomingCase.
// Without it a failure would print the raw bytes of the case.
void PrintTo(const UpcomingCase& c, std::ostream* os) { *os << c.name; }

class UpcomingMediaNames : public testing::TestWithParam<UpcomingCase> {};

TEST_P(UpcomingMediaNames, WalksThePlaylist) {
  const UpcomingCase& c = GetParam();
  fpp::FppPlaylist playlist;
  playlist.name = "show";
  playlist.lead_in = c.lead_in;
  playlist.main_playlist = c.main;
  playlist.lead_out = c.lead_out;
  // What follows the last main entry depends on two values: repeat 1 with random 0 wraps to the
  // start of main, repeat 1 with random 2 gives no names because the next entry cannot be known,
  // and repeat 0 or a missing repeat goes on to the lead-out.
  EXPECT_EQ(upcoming_media_names(playlist, c.section, c.index, end_of_main_rule(c.repeat, c.random), c.count), c.want);
}

// The sequence in the middle carries no media name, so from index 0 the next name is m3.mp3 at
// index 2, which is also the last entry.
const std::vector<fpp::FppEntry> kFppTasksMain{fpp_tasks_media("m1.mp3"), fpp_tasks_entry("sequence"),
                                               fpp_tasks_media("m3.mp3")};
const std::vector<fpp::FppEntry> kFppTasksLeadIn{fpp_tasks_media("in.mp3")};
// Begins with a sequence, so out.mp3 is found only if the walk goes on after entering the section.
const std::vector<fpp::FppEntry> kFppTasksLeadOut{fpp_tasks_entry("sequence"), fpp_tasks_media("out.mp3")};

// In CountTwoWalksOnThroughMain the walk leaves the lead-in after index 0, takes m1.mp3, passes
// the sequence and stops at m3.mp3 with two names. With both main entries disabled and repeat on,
// wrapping would never find a name, so a limit on steps has to end the walk. An empty main section
// is passed over to the lead-out even with repeat on, and repeat does nothing at the end of the
// lead-out. An index outside its section, negative or equal to the length, gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpcomingMediaNames,
    testing::Values(
        UpcomingCase{"LastOfMainRepeatWraps", {}, kFppTasksMain, kFppTasksLeadOut, "mainPlaylist", 2, 1, 0, {"m1.mp3"}},
        UpcomingCase{"LastOfMainRepeatRandomTwoStops", {}, kFppTasksMain, kFppTasksLeadOut, "main", 2, 1, 2, {}},
        UpcomingCase{"LastOfMainNoRepeatGoesToLeadOut", {}, kFppTasksMain, kFppTasksLeadOut, "main", 2, std::nullopt,
                     std::nullopt, {"out.mp3"}},
        UpcomingCase{"LastOfMainRepeatZeroGoesToLeadOut", {}, kFppTasksMain, kFppTasksLeadOut, "main", 2, 0, 0,
                     {"out.mp3"}},
        UpcomingCase{"LeadOutWithoutMediaGivesNothing", {}, kFppTasksMain, {fpp_tasks_entry("sequence")}, "main", 2, 0,
                     0, {}},
        UpcomingCase{"LastOfLeadInGoesToMain", kFppTasksLeadIn, kFppTasksMain, {}, "leadIn", 0, 0, 0, {"m1.mp3"}},
        UpcomingCase{"SkipsDisabledAndSequenceEntries",
                     {},
                     {fpp_tasks_media("now.mp3"), fpp_tasks_entry("media", "off.mp3", 0), fpp_tasks_entry("sequence"),
                      fpp_tasks_entry("both", "both.mp3")},
                     {},
                     "main",
                     0,
                     0,
                     0,
                     {"both.mp3"}},
        UpcomingCase{"EnabledSubPlaylistEndsTheWalk",
                     {},
                     {fpp_tasks_media("now.mp3"), fpp_tasks_entry("playlist"), fpp_tasks_media("later.mp3")},
                     {},
                     "main",
                     0,
                     0,
                     0,
                     {}},
        UpcomingCase{"DisabledSubPlaylistIsSkipped",
                     {},
                     {fpp_tasks_media("now.mp3"), fpp_tasks_entry("playlist", std::nullopt, 0),
                      fpp_tasks_media("later.mp3")},
                     {},
                     "main",
                     0,
                     0,
                     0,
                     {"later.mp3"}},
        UpcomingCase{"EmptyMediaNameIsSkipped",
                     {},
                     {fpp_tasks_media("now.mp3"), fpp_tasks_media(""), fpp_tasks_media("next.mp3")},
                     {},
                     "main",
                     0,
                     0,
                     0,
                     {"next.mp3"}},
        UpcomingCase{"SectionNameCaseIgnored", {}, kFppTasksMain, {}, "MAINPLAYLIST", 0, 0, 0, {"m3.mp3"}},
        UpcomingCase{"SectionNameWithABlankIsUnknown", {}, kFppTasksMain, {}, "main Playlist", 0, 0, 0, {}},
        UpcomingCase{"IndexEqualToTheLength", {}, kFppTasksMain, kFppTasksLeadOut, "main", 3, 0, 0, {}},
        UpcomingCase{"NegativeIndex", {}, kFppTasksMain, kFppTasksLeadOut, "main", -1, 0, 0, {}},
        UpcomingCase{"AllDisabledMainEndsAtTheStepLimit",
                     {},
                     {fpp_tasks_entry("media", "a.mp3", 0), fpp_tasks_entry("media", "b.mp3", 0)},
                     {},
                     "main",
                     0,
                     1,
                     0,
                     {}},
        UpcomingCase{"WrapWithEmptyMainFromLeadInGoesToLeadOut", kFppTasksLeadIn, {}, kFppTasksLeadOut, "leadIn", 0, 1,
                     0, {"out.mp3"}},
        UpcomingCase{"CountTwoWalksOnThroughMain",
                     kFppTasksLeadIn,
                     kFppTasksMain,
                     kFppTasksLeadOut,
                     "leadIn",
                     0,
                     0,
                     0,
                     {"m1.mp3", "m3.mp3"},
                     2},
        UpcomingCase{"LastOfLeadOutEnds", {}, kFppTasksMain, kFppTasksLeadOut, "leadOut", 1, 1, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

class NextPlaylistItemTest : public testing::Test {
 protected:
  // Runs one lookup to its end on the test's thread and returns its answer.
  std::vector<std::string> lookup(adapter::PlaylistPosition position, std::string base) {
    NextPlaylistItemHook hook = next_playlist_item_hook(std::move(base));
    std::optional<std::vector<std::string>> out;
    // A coroutine lambda must not capture here: its frame can outlive the lambda object and the
    // captures with it. Parameters live in the frame, so the hook and the position last as long as
    // the lookup.
    auto body = [](NextPlaylistItemHook h, adapter::PlaylistPosition p,
                   std::optional<std::vector<std::string>>* result) -> boost::asio::awaitable<void> {
      auto asking = h(std::move(p));
      result->emplace(co_await std::move(asking));
    };
    auto task = core::spawn(io, body(std::move(hook), std::move(position), &out));
    EXPECT_TRUE(run_io_until(io, [&task] { return task.is_finished(); }));
    // A lookup that never finished returns this marker and not an empty list, so the tests that
    // expect "nothing" cannot pass by accident.
    return out.value_or(std::vector<std::string>{"<no answer>"});
  }
  std::vector<std::string> lookup(adapter::PlaylistPosition position) {
    return lookup(std::move(position), fppd.base_url());
  }

  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  boost::asio::io_context io;
  log::ScopedCapture logs;
};

TEST_F(NextPlaylistItemTest, MediaAfterThePlayingEntry) {
  fppd.set("GET", "/fppd/playlist/config",
           Answer{.body = R"({"name":"show","leadIn":[],"mainPlaylist":[)"
                          R"({"type":"sequence","sequenceName":"a.fseq"},)"
                          R"({"type":"media","mediaName":"song.mp3","enabled":1}],)"
                          R"("leadOut":[],"repeat":1,"random":0})"});
  // The base may end with slashes: they are dropped.
  EXPECT_EQ(lookup(adapter::PlaylistPosition{"show", "main", 0}, fppd.base_url() + "//"),
            (std::vector<std::string>{"song.mp3"}));
  // The playing entry 0 is a sequence, and the line reports it as `item` next to the answer, which
  // is written as a JSON list.
  auto lines = logs.with_message("next playlist item");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].target, kFppExtrasTarget);
  EXPECT_EQ(lines[0].field("playlist"), "show");
  EXPECT_EQ(lines[0].field("item"), "0");
  EXPECT_EQ(lines[0].field("random"), "0");
  EXPECT_EQ(lines[0].field("next"), R"(["song.mp3"])");
}

TEST_F(NextPlaylistItemTest, CapturedFpp953PlaylistOffersNothingAndNamesAChange) {
  fppd.set("GET", "/fppd/playlist/config", fppd.fixture("playlist-config-playing"));
  // Its only entry is a sequence.
  EXPECT_TRUE(lookup(adapter::PlaylistPosition{"test", "mainPlaylist", 0}).empty());
  // A lookup that finds no media still writes its line, with an empty list; that sets it apart
  // from a failed read or a changed playlist.
  ASSERT_EQ(logs.count("next playlist item"), 1u);
  EXPECT_EQ(logs.with_message("next playlist item")[0].field("next"), "[]");

  // Names compare with their letter case: fppd has moved on.
  EXPECT_TRUE(lookup(adapter::PlaylistPosition{"Test", "main", 0}).empty());
  auto changed = logs.with_message("next-item lookup: playlist changed");
  ASSERT_EQ(changed.size(), 1u);
  // `playlist` is the name the caller asked about, `running` the one in fppd's document.
  EXPECT_EQ(changed[0].field("playlist"), "Test");
  EXPECT_EQ(changed[0].field("running"), "test");
  // Still the one line from the first lookup: a name that does not match ends the lookup before
  // the walk.
  EXPECT_EQ(logs.count("next playlist item"), 1u);
}

TEST_F(NextPlaylistItemTest, FailedReadGivesNothingAndOneDebugLine) {
  fppd.fault("GET", "/fppd/playlist/config", Answer{.status = 500});
  EXPECT_TRUE(lookup(adapter::PlaylistPosition{"show", "main", 0}).empty());
  auto lines = logs.with_message("next-item lookup failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].field("playlist"), "show");
  EXPECT_EQ(lines[0].field("error"), "fppd returned 500 for /fppd/playlist/config");

  // A repeat that is no integer makes the document unreadable.
  fppd.set("GET", "/fppd/playlist/config", Answer{.body = R"({"name":"show","mainPlaylist":[],"repeat":"1"})"});
  EXPECT_TRUE(lookup(adapter::PlaylistPosition{"show", "main", 0}).empty());
  // The second failure comes from an answer that arrived but could not be read, and it is logged
  // under the same message as the HTTP error above.
  EXPECT_EQ(logs.count("next-item lookup failed"), 2u);
  EXPECT_EQ(logs.count("next playlist item"), 0u);
}

// ---- fppd's status for the follower, while fppd is absent and once it appears.

using FppdStatusAnswer = std::expected<fpp_adapter::FppdStatus, std::string>;

// One read through `inner`, its outcome noted ("answer" or the error text).
boost::asio::awaitable<FppdStatusAnswer> fpp_tasks_noted_read(fpp_adapter::FppdStatusRead inner,
                                                              std::vector<std::string>* outcomes) {
  auto reading = inner();
  FppdStatusAnswer answer = co_await std::move(reading);
  // Noted after the read has returned, so a read that still hangs is counted in `reads` but has no
  // outcome yet.
  outcomes->push_back(answer ? std::string("answer") : answer.error());
  co_return answer;
}

class FppdStatusProbeTest : public testing::Test {
 protected:
  void start() {
    fpp_adapter::FppAdapter hooks;
    // Fills in the two hooks the follower uses, the read and the check before it. Both are wrapped
    // below so that the test can tell a refusal by the check from a read that failed.
    follow_fppd_status(hooks, reserved.url("/api"), &time, answer);
    fpp_adapter::FppdStatusRead noted = [inner = hooks.read_status, this] {
      // Counted when the read is asked for, before its coroutine has run at all.
      ++reads;
      return fpp_tasks_noted_read(inner, &outcomes);
    };
    fpp_adapter::FppdUnreachable checked = [inner = hooks.fppd_unreachable, this] {
      // A value is the text of the refusal and the follower then starts no read; an empty result
      // lets the read go ahead.
      std::optional<std::string> refused = inner();
      if (refused) outcomes.push_back(*refused);
      return refused;
    };
    task.emplace(io, fpp_adapter::run_status_follower(std::move(noted), follow, std::move(events.sender), stop,
                                                      &time, std::move(checked)));
  }
  ~FppdStatusProbeTest() override {
    // The wrappers and the follower point into this fixture, so the task must have ended before
    // the members go.
    stop.cancel();
    run_io_until(io, [this] { return !task || task->finished(); });
  }
  // The server is created by the tests, some of them after the follower has started. Until then
  // there is nothing to count.
  std::size_t status_requests() const { return fppd ? fppd->count("GET", "/fppd/status") : 0; }

  // Gives the follower an address before any server exists. A fake fppd created later with this
  // reservation listens on the same port, so it appears where the follower already looks. Declared
  // before `fppd`, it also outlives it.
  fakes::ReservedPort reserved;
  std::optional<fakes::FakeFppd> fppd;
  boost::asio::io_context io;
  core::VirtualTime time;
  core::CancelToken stop;
  fpp_adapter::StatusFollowSettings follow;
  core::Channel<adapter::AdapterEvent> events = core::Channel<adapter::AdapterEvent>::bounded(16);
  std::vector<std::string> outcomes;
  std::size_t reads = 0;  // reads started (the probe's refusals start none)
  fpp::FppdAnswerCell answer = fpp::new_fppd_answer_cell();
  log::ScopedCapture logs;
  std::optional<test_support::TestTask> task;
};

TEST_F(FppdStatusProbeTest, AClosedPortIsRefusedByTheProbeWithoutARequest) {
  start();
  ASSERT_TRUE(run_io_until(io, [this] { return outcomes.size() == 1; }));
  // The HTTP client would name libcurl's failure; the probe's refusal comes
  // before any request is made.
  EXPECT_EQ(outcomes[0], "fppd request failed: connection refused");
  // One interval passes per round and its outcome is awaited before the next, so polls cannot run
  // together and the count rises by exactly one.
  for (std::size_t polls = 2; polls <= 4; ++polls) {
    time.advance(io, follow.idle_interval);
    ASSERT_TRUE(run_io_until(io, [&] { return outcomes.size() == polls; }));
    EXPECT_EQ(outcomes.back(), "fppd request failed: connection refused");
  }
  EXPECT_EQ(reads, 0u);  // not even one raced against the stop
  auto unreadable = logs.with_message("fppd status unreadable; FPP's player events wait for it");
  // Four refusals but one line: the follower reports the change to unreadable and not each failed
  // poll.
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].field("error"), "fppd request failed: connection refused");
}

TEST_F(FppdStatusProbeTest, FppdThatAppearsIsAskedWithinOnePeriod) {
  start();
  ASSERT_TRUE(run_io_until(io, [this] { return outcomes.size() == 1; }));
  fppd.emplace(LW_FIXTURES_DIR "/fpp-9.5.3/api", fakes::Server::Options{.reserved = &reserved});
  // A server coming up does not wake the follower; the next poll finds it.
  EXPECT_EQ(status_requests(), 0u);
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return logs.count("fppd status readable again") == 1; }));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1], "answer");
  EXPECT_EQ(status_requests(), 1u);
  // The first poll was refused by the check and started no read, so this is the first one although
  // there are two outcomes.
  EXPECT_EQ(reads, 1u);
  // Answered: the next poll asks fppd again.
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return outcomes.size() == 3; }));
  EXPECT_EQ(outcomes[2], "answer");
  EXPECT_EQ(status_requests(), 2u);
}

// What the page shows of fppd follows the reads the follower makes: a
// closed API port is the web server's silence, the web server's proxy error
// is fppd's, a read that times out cannot tell; the first good read after
// any of them says fppd answers.
TEST_F(FppdStatusProbeTest, TheAnswerFollowsEveryReadAndNamesWhoDidNotAnswer) {
  using fpp::FppdAnswer;
  // Before the first poll nothing is known, which is a state of its own and not one of the
  // failures.
  EXPECT_EQ(answer->load(), FppdAnswer::unknown);
  start();
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::web_server_silent; }));

  fppd.emplace(LW_FIXTURES_DIR "/fpp-9.5.3/api", fakes::Server::Options{.reserved = &reserved});
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::answered; }));
  EXPECT_EQ(status_requests(), 1u);  // the first good read after the bad period

  // fppd stops behind a running web server: its proxy answers 503.
  fppd->set("GET", "/fppd/status", Answer{.status = 503, .body = "<html>Service Unavailable</html>"});
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::fppd_silent; }));
  EXPECT_EQ(status_requests(), 2u);

  fppd->set("GET", "/fppd/status", fppd->fixture("status-idle"));
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::answered; }));
  EXPECT_EQ(status_requests(), 3u);

  // A read that hangs: the time-out cannot tell which part is stuck.
  fppd->set("GET", "/fppd/status", Answer{.hang = true});
  time.advance(io, follow.idle_interval);
  // The clock may move on only once the request has reached the fake; otherwise the time-out could
  // pass before there is a read to time out.
  ASSERT_TRUE(run_io_until(io, [this] { return status_requests() == 4; }));
  EXPECT_EQ(answer->load(), FppdAnswer::answered);  // the read still waits
  time.advance(io, kFppdFollowTimeout);
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::no_answer_in_time; }));
}

// A web server that answers the status itself for an fppd it found down
// names fppd; once the web server is gone too, the refused connection names
// the web server, the HTTP client's refusal as much as the probe's.
TEST_F(FppdStatusProbeTest, FppdNotRunningAndThenTheWebServerGoneAreNamedApart) {
  using fpp::FppdAnswer;
  // Here the server is up before the follower starts, so the first poll already reads a good
  // status.
  fppd.emplace(LW_FIXTURES_DIR "/fpp-9.5.3/api", fakes::Server::Options{.reserved = &reserved});
  start();
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::answered; }));

  // The JSON is well formed and arrives normally, so the failure comes from what the document says
  // about fppd and not from the transport.
  fppd->set("GET", "/fppd/status", Answer{.body = R"({"fppd":"Not Running","status":-1,"status_name":"stopped"})"});
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::fppd_silent; }));
  EXPECT_EQ(outcomes.back(), "FPP's status says fppd is not running: \"Not Running\"");
  EXPECT_EQ(reads, 2u);

  // Closes the server on the reserved port, so the next connection is refused.
  fppd.reset();
  time.advance(io, follow.idle_interval);
  ASSERT_TRUE(run_io_until(io, [this] { return answer->load() == FppdAnswer::web_server_silent; }));
  EXPECT_EQ(reads, 3u);  // the web server answered last: asked without a probe
  time.advance(io, follow.idle_interval);
  // The four outcomes are the first answer, "Not Running", the HTTP client's failed connection and
  // now the check's refusal. Three of them came from reads, so `reads` stays at three while the
  // answer keeps naming the web server.
  ASSERT_TRUE(run_io_until(io, [this] { return outcomes.size() == 4; }));
  EXPECT_EQ(outcomes.back(), "fppd request failed: connection refused");
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(answer->load(), FppdAnswer::web_server_silent);
}

}  // namespace
}  // namespace lw::app
