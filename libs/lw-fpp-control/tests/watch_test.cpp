// The pool watch task: on virtual time against the scripted HTTP client, and
// once on loopback against the fake fppd with FPP 9.5.3's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fpp_test_support.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/core/watch.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fpp/identity.hpp"
#include "lw/fpp/watch.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/repeat.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeAnswer;
using net::testing::FakeHttpClient;

// The space in the pool name must be percent-encoded, as the scripted answers are stored under the
// exact request path.
constexpr const char* kWatchPath = "/api/playlist/Pool%20One";
constexpr const char* kWatchSchedule = "/api/schedule";
constexpr const char* kDeclaring = "declaring interactive pool";
constexpr const char* kReadFailed = "pool read failed; the last declared pool stands, the lease does not";

// extra is raw JSON placed after each sequence name, so it has to begin with a comma. Names go in
// unescaped and must not contain quotes or backslashes.
std::string wt_playlist(const std::vector<std::string>& names, const std::string& extra = "") {
  std::string body = R"({"name":"Pool One","leadIn":[],"mainPlaylist":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) body += ",";
    body += R"({"type":"sequence","enabled":1,"sequenceName":")" + names[i] + "\"" + extra + "}";
  }
  return body + R"(],"leadOut":[]})";
}

// Runs the watch task on one thread with virtual time. A test scripts answers, calls start() for
// the first pass, then sends commands or advances the clock and looks at requests, declarations,
// leases and log records.
class PoolWatchRig : public ::testing::Test {
 protected:
  PoolWatchRig() {
    // Once the scripted answers run out, the last one is given again, so one answer serves every
    // later pass until a test scripts another.
    http->repeat_last("GET", kWatchSchedule);
    http->repeat_last("GET", kWatchPath);
  }
  ~PoolWatchRig() override {
    // Lets a waiting task end while the client, clock and channels it uses still exist; they are
    // destroyed only after this body.
    stop.cancel();
    io.poll();
  }

  void answer(FakeAnswer a) { http->script("GET", kWatchPath, std::move(a)); }
  void answer_names(const std::vector<std::string>& names, const std::string& extra = "") {
    answer(FakeAnswer::ok(200, wt_playlist(names, extra)));
  }

  void start() {
    // An empty schedule unless the test scripted one.
    if (http->unserved("GET", kWatchSchedule) == 0) http->script("GET", kWatchSchedule, FakeAnswer::ok(200, "[]"));
    // A 30 s interval and no blocking pool, so the work has to complete within the polls of this
    // one thread.
    PoolWatchSettings settings{"Pool One", dir.path() / "pool_items.json", 30s, nullptr};
    // The task takes over the command receiver and both senders, so start() works once per rig.
    // The rig keeps the opposite ends, and a test can end the task by dropping one of them.
    task = spawn_pool_watch(io.get_executor(), std::move(settings), client, std::move(commands.receiver),
                            std::move(declarations.sender), std::move(affirmation.sender), stop);
    settle();
  }
  void settle() {
    // poll() leaves the context stopped once it has no work left, and a later poll() would then
    // return at once without running anything.
    io.restart();
    io.poll();
  }
  void advance(core::SteadyClock::duration d) {
    // The second step runs whatever the fired timers have made ready.
    time.advance(io, d);
    settle();
  }

  std::vector<PoolDeclaration> take_declarations() {
    // Empties the channel in order, which also makes room for a send that is waiting on a full
    // channel.
    std::vector<PoolDeclaration> out;
    while (auto d = declarations.receiver.try_recv()) out.push_back(std::move(*d));
    return out;
  }
  std::size_t reads() const {
    std::size_t n = 0;
    // Schedule requests are left out. A pass asks for the playlist once, so the tests use this
    // number as the count of passes started.
    for (const auto& r : http->requests())
      if (r.url.ends_with("Pool%20One")) ++n;
    return n;
  }
  // The newest affirmation when a new one was published since the last look.
  std::optional<std::optional<PoolAffirmation>> published() {
    // An empty outer value means nothing was published since the last look; a filled outer value
    // with an empty inner one means the lease was withdrawn. Reading marks the value as seen, so a
    // second call reports only a newer publication.
    if (!affirmation.receiver.has_changed()) return std::nullopt;
    return affirmation.receiver.get_and_update();
  }

  test_support::TempDir dir;
  log::ScopedCapture logs;
  // Declared before the HTTP client and the fppd client, since both are constructed with it.
  core::VirtualTime time;
  boost::asio::io_context io;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(time);
  FppClientPtr client = make_fpp_client("http://127.0.0.1/api", http, time);
  core::Channel<PoolCommand> commands = core::Channel<PoolCommand>::bounded(kPoolCommandCapacity);
  core::Channel<PoolDeclaration> declarations = core::Channel<PoolDeclaration>::bounded(kPoolDeclarationCapacity);
  core::Watch<std::optional<PoolAffirmation>> affirmation =
      core::Watch<std::optional<PoolAffirmation>>::make(std::nullopt);
  core::CancelToken stop;
  core::Task<void> task;
};

TEST_F(PoolWatchRig, FirstPassIsForcedThenUnchangedPassesOnlyRenewTheLease) {
  answer_names({"A", "B", "A"});
  start();
  std::vector<PoolDeclaration> declared = take_declarations();
  ASSERT_EQ(declared.size(), 1u);
  ASSERT_EQ(declared[0].playlists.size(), 1u);
  const PlaylistReport& report = declared[0].playlists[0];
  EXPECT_EQ(report.name, "Pool One");
  EXPECT_EQ(report.playlist_revision, 1u);
  ASSERT_EQ(report.items.size(), 3u);
  // The repeated name gets its own identity, A#2, while the first A keeps the plain name. The
  // repetition is also reported as a problem with 2 occurrences.
  EXPECT_EQ(report.items[2], (PlaylistItemReport{"A#2", "A", PlaylistItemType::sequence, std::nullopt, std::nullopt}));
  EXPECT_EQ(declared[0].problems, (std::vector<PoolProblem>{AmbiguousSequence{"A", 2}}));
  EXPECT_EQ(declared[0].pool_digest.size(), 64u);

  const std::vector<log::Record> declaring = logs.with_message(kDeclaring);
  ASSERT_EQ(declaring.size(), 1u);
  EXPECT_EQ(declaring[0].target, "lw_fpp_control::watch");
  // The first pass counts as forced although no command asked for it.
  EXPECT_EQ(declaring[0].field("forced"), "true");
  EXPECT_EQ(declaring[0].field("revision"), "1");
  EXPECT_EQ(declaring[0].field("items"), "3");
  const std::vector<log::Record> attention = logs.with_message("interactive pool needs owner attention");
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0].field("problems"), "[AmbiguousSequence { sequence_name: \"A\", occurrences: 2 }]");

  // The lease names the same revision and digest as the declaration, which ties the two together.
  const PoolAffirmation lease{{PlaylistAffirmation{"Pool One", 1}}, declared[0].pool_digest};
  EXPECT_EQ(published(), std::optional<std::optional<PoolAffirmation>>(lease));
  // The table was saved with the declaration.
  EXPECT_EQ(load_item_store(dir.path() / "pool_items.json").playlists.at("Pool One").revision, 1u);

  // 29 s and then 1 s pin the interval: no second read before 30 s, exactly one at 30 s.
  advance(29s);
  EXPECT_EQ(reads(), 1u);
  // Cleared so that the empty log below speaks for the unchanged pass alone.
  logs.clear();
  advance(1s);
  EXPECT_EQ(reads(), 2u);
  EXPECT_TRUE(take_declarations().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(published(), std::optional<std::optional<PoolAffirmation>>(lease));  // published again
  advance(30s);
  EXPECT_EQ(reads(), 3u);
}

TEST_F(PoolWatchRig, RedeclareDeclaresAtOnceAndRereadOnlyReads) {
  answer_names({"A"});
  start();
  ASSERT_EQ(take_declarations().size(), 1u);
  logs.clear();

  // The command wakes the waiting task at once; no virtual time passes before the second read.
  ASSERT_EQ(commands.sender.try_send(PoolCommand::reread), core::SendResult::sent);
  settle();
  EXPECT_EQ(reads(), 2u);
  EXPECT_TRUE(take_declarations().empty());
  EXPECT_EQ(logs.count(kDeclaring), 0u);

  ASSERT_EQ(commands.sender.try_send(PoolCommand::redeclare), core::SendResult::sent);
  settle();
  EXPECT_EQ(reads(), 3u);
  std::vector<PoolDeclaration> declared = take_declarations();
  ASSERT_EQ(declared.size(), 1u);
  // Forcing sends the declaration again but does not raise the revision.
  EXPECT_EQ(declared[0].playlists[0].playlist_revision, 1u);  // nothing changed
  ASSERT_EQ(logs.count(kDeclaring), 1u);
  EXPECT_EQ(logs.with_message(kDeclaring)[0].field("forced"), "true");

  // The wait restarts from the end of the commanded pass.
  advance(29s);
  EXPECT_EQ(reads(), 3u);
  advance(1s);
  EXPECT_EQ(reads(), 4u);
  EXPECT_TRUE(take_declarations().empty());
}

TEST_F(PoolWatchRig, CommandsQueuedDuringAPassEachStartOneMorePass) {
  // The answer takes 1 s of virtual time, and so do its repeats, so commands can be queued while a
  // pass is under way.
  answer(FakeAnswer::ok(200, wt_playlist({"A"})).after(1s));
  start();
  EXPECT_EQ(reads(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(commands.sender.try_send(PoolCommand::reread), core::SendResult::sent);
  // Four commands fill the channel; a fifth is lost.
  ASSERT_EQ(commands.sender.try_send(PoolCommand::reread), core::SendResult::sent);
  EXPECT_EQ(commands.sender.try_send(PoolCommand::reread), core::SendResult::full);
  // Each second ends one pass, and the next queued command starts another without any wait. Four
  // commands give reads 2 to 5; they are not merged into one.
  for (std::size_t pass = 2; pass <= 5; ++pass) {
    advance(1s);
    EXPECT_EQ(reads(), pass);
  }
  advance(1s);  // the fifth pass ends; now the task waits 30 s
  // 28 s into the wait of 30 s, so no sixth read is due yet.
  advance(28s);
  EXPECT_EQ(reads(), 5u);
  // Rereads of the unchanged pool add nothing to the first pass's declaration.
  EXPECT_EQ(take_declarations().size(), 1u);
}

TEST_F(PoolWatchRig, FailedReadsWithdrawTheLeaseAndRetryEveryTwoSeconds) {
  answer(FakeAnswer::ok(503, "busy"));
  start();
  EXPECT_EQ(logs.count(kReadFailed), 1u);
  const std::vector<log::Record> failed = logs.with_message(kReadFailed);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].field("playlist"), "Pool One");
  EXPECT_EQ(failed[0].field("error"), "fppd returned 503 for /playlist/Pool%20One");
  // Something was published, and it holds no lease: a failed read withdraws it instead of leaving
  // the old value in place.
  EXPECT_EQ(published(), std::optional<std::optional<PoolAffirmation>>(std::optional<PoolAffirmation>()));

  // 1999 ms and then 1 ms show that the retry comes after 2 s, not after the normal 30 s.
  advance(1999ms);
  EXPECT_EQ(reads(), 1u);
  advance(1ms);
  EXPECT_EQ(reads(), 2u);
  EXPECT_EQ(logs.count(kReadFailed), 1u) << "a retry's failure is counted, not logged again";
  EXPECT_TRUE(published().has_value());  // the absent lease is published again
  advance(2s);
  EXPECT_EQ(reads(), 3u);
  EXPECT_EQ(logs.count(kReadFailed), 1u);
  EXPECT_TRUE(take_declarations().empty());

  // fppd answers again: no declaration was made yet, so this one declares,
  // not forced.
  answer_names({"A"});
  // The reads at 0, 2 and 4 s failed; this one at 6 s succeeds and is the fourth.
  advance(2s);
  std::vector<PoolDeclaration> declared = take_declarations();
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(logs.with_message(kDeclaring).at(0).field("forced"), "false");
  auto lease = published();
  ASSERT_TRUE(lease.has_value() && lease->has_value());
  EXPECT_EQ((*lease)->playlists.at(0).playlist_revision, 1u);
  advance(2s);
  EXPECT_EQ(reads(), 4u);  // back to the 30 s interval
  // The minute's summary counts the two failed retries, at a pass after it.
  EXPECT_EQ(logs.count(log::kRepeatedMessage), 0u);
  // The clock stands at 8 s. Passes are due at 36 s and 66 s within this step, and the second is
  // the first one past the minute, so the summary appears there.
  advance(60s);
  const std::vector<log::Record> repeated = logs.with_message(log::kRepeatedMessage);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].level, log::Level::warn);
  EXPECT_EQ(repeated[0].field("message"), kReadFailed);
  // The retries at 2 s and 4 s. The failure at 0 s was logged in full and is not part of the
  // count.
  EXPECT_EQ(repeated[0].field("count"), "2");
}

TEST_F(PoolWatchRig, AfterAnOutageTheSamePoolIsOnlyReaffirmed) {
  answer_names({"A", "B"});
  start();
  ASSERT_EQ(take_declarations().size(), 1u);
  const auto first = published();
  // The connection error hits the regular pass at 30 s; the good answer scripted below is read by
  // the retry 2 s later.
  answer(FakeAnswer::error(net::HttpErrorKind::connect, "refused"));
  advance(30s);
  EXPECT_EQ(published(), std::optional<std::optional<PoolAffirmation>>(std::optional<PoolAffirmation>()));
  EXPECT_EQ(logs.with_message(kReadFailed).at(0).field("error"), "fppd request failed: refused");
  answer_names({"A", "B"});
  advance(2s);
  EXPECT_TRUE(take_declarations().empty());
  // Revision and digest equal those from before the outage, so the old declaration is affirmed
  // again and nothing new needs sending.
  EXPECT_EQ(published(), first);
}

TEST_F(PoolWatchRig, PendingRedeclareSurvivesFailedPasses) {
  answer_names({"A"});
  start();
  ASSERT_EQ(take_declarations().size(), 1u);
  // From here on the reads fail, so the redeclare below starts a pass that cannot declare
  // anything.
  answer(FakeAnswer::ok(500, ""));
  logs.clear();
  ASSERT_EQ(commands.sender.try_send(PoolCommand::redeclare), core::SendResult::sent);
  settle();
  EXPECT_EQ(logs.count(kReadFailed), 1u);
  answer_names({"A"});
  advance(2s);
  ASSERT_EQ(take_declarations().size(), 1u);
  // The retry was started by the timer, not by a command, so the forced mark shows that the
  // request was kept through the failure.
  EXPECT_EQ(logs.with_message(kDeclaring).at(0).field("forced"), "true");
  // Declared: the request is used up.
  advance(30s);
  EXPECT_TRUE(take_declarations().empty());
}

TEST_F(PoolWatchRig, OnlyNameChangesAreDeclaredAndMovedEntriesKeepTheirIdentities) {
  answer_names({"A", "B"}, R"(,"duration":10)");
  start();
  ASSERT_EQ(take_declarations().size(), 1u);
  // Only the duration differs, 10 against 20, and that is not a change worth declaring.
  answer_names({"A", "B"}, R"(,"duration":20)");
  advance(30s);
  EXPECT_TRUE(take_declarations().empty());
  answer_names({"B", "A"});
  advance(30s);
  std::vector<PoolDeclaration> declared = take_declarations();
  ASSERT_EQ(declared.size(), 1u);
  const PlaylistReport& report = declared[0].playlists[0];
  // A new order alone counts as a change and raises the revision from 1 to 2, while each entry
  // keeps the identity it had before the move.
  EXPECT_EQ(report.playlist_revision, 2u);
  EXPECT_EQ(report.items[0].source_item_id, "B");
  EXPECT_EQ(report.items[1].source_item_id, "A");
  EXPECT_EQ(report.items[0].duration_ms, std::nullopt);
}

TEST_F(PoolWatchRig, StopsOnTheTokenOnlyWhileWaiting) {
  answer(FakeAnswer::ok(200, wt_playlist({"A"})).after(1s));
  start();
  // The token is cancelled while the playlist answer is still 1 s away, in the middle of the first
  // pass.
  stop.cancel();
  settle();
  EXPECT_FALSE(task.is_finished());  // the pass runs on
  advance(1s);
  EXPECT_EQ(take_declarations().size(), 1u);  // including its declaration
  EXPECT_TRUE(task.is_finished());
  // The task ends at the wait after the pass, so no second read follows.
  EXPECT_EQ(reads(), 1u);
}

TEST_F(PoolWatchRig, StopsWhenEveryCommandSenderIsGone) {
  answer_names({"A"});
  start();
  EXPECT_FALSE(task.is_finished());
  { core::Sender<PoolCommand> gone = std::move(commands.sender); }
  // The moved-out sender was destroyed with its block. That closes the channel and ends the
  // waiting task without any time passing.
  settle();
  EXPECT_TRUE(task.is_finished());
}

TEST_F(PoolWatchRig, StopsWhenTheDeclarationReceiverIsGone) {
  answer_names({"A"});
  start();
  ASSERT_EQ(take_declarations().size(), 1u);
  { core::Receiver<PoolDeclaration> gone = std::move(declarations.receiver); }
  advance(30s);  // unchanged: nothing to send, the task goes on
  EXPECT_FALSE(task.is_finished());
  // A changed pool makes the task send, and only that send meets the closed channel.
  answer_names({"B"});
  advance(30s);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(PoolWatchRig, FullDeclarationChannelHoldsTheTaskUntilDrained) {
  answer_names({"A"});
  start();
  // start() has already queued one declaration, so the loop begins at 1 and leaves the channel
  // exactly full.
  for (std::size_t i = 1; i < kPoolDeclarationCapacity; ++i) {
    ASSERT_EQ(commands.sender.try_send(PoolCommand::redeclare), core::SendResult::sent);
    settle();
  }
  ASSERT_EQ(commands.sender.try_send(PoolCommand::redeclare), core::SendResult::sent);
  settle();  // the ninth declaration waits for room
  // This command stays queued: the task is held in its send and takes no commands, so the read
  // count below does not include it.
  ASSERT_EQ(commands.sender.try_send(PoolCommand::reread), core::SendResult::sent);
  settle();
  EXPECT_EQ(reads(), kPoolDeclarationCapacity + 1);
  // The waiting declaration is not among these; the task needs the settle() below to finish its
  // send.
  EXPECT_EQ(take_declarations().size(), kPoolDeclarationCapacity);
  settle();
  EXPECT_EQ(take_declarations().size(), 1u);
  EXPECT_EQ(reads(), kPoolDeclarationCapacity + 2);  // the reread ran after the send
}

// ---- Whether the schedule enables the pool.

struct ScheduleCase {
  // Used as the test name suffix, where GoogleTest accepts only letters, digits and underscores.
  std::string label;
  FakeAnswer answer;
  bool scheduled;
  // Separates the two ways to get scheduled == false: the schedule was read and does not enable
  // the pool, or it could not be read.
  bool read_failed;
};

class PoolWatchSchedule : public PoolWatchRig, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(PoolWatchSchedule, DecidesTheScheduledProblem) {
  const ScheduleCase& c = GetParam();
  // Has to come before start(), which scripts an empty schedule when none is waiting.
  http->script("GET", kWatchSchedule, c.answer);
  answer_names({"A"});
  start();
  std::vector<PoolDeclaration> declared = take_declarations();
  // The pool is declared in every case; a schedule that cannot be read costs only the Scheduled
  // problem, not the declaration.
  ASSERT_EQ(declared.size(), 1u);
  const std::vector<PoolProblem> expected =
      c.scheduled ? std::vector<PoolProblem>{Scheduled{}} : std::vector<PoolProblem>{};
  EXPECT_EQ(declared[0].problems, expected);
  const std::vector<log::Record> failed = logs.with_message("schedule read failed; not asserting Scheduled");
  EXPECT_EQ(failed.size(), c.read_failed ? 1u : 0u);
  if (!failed.empty()) {
    EXPECT_EQ(failed[0].level, log::Level::debug);
  }
}

// Only the number 1 on an entry with the exact pool name enables it: 0, null, a missing value or
// other letter case do not. A boolean, or an object in place of the array, makes the whole read
// count as failed.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolWatchSchedule,
    ::testing::Values(
        ScheduleCase{"Nothing", FakeAnswer::ok(200, "[]"), false, false},
        ScheduleCase{"Enabled", FakeAnswer::ok(200, R"([{"playlist":"Other","enabled":1},{"playlist":"Pool One","enabled":1}])"),
                     true, false},
        ScheduleCase{"Disabled", FakeAnswer::ok(200, R"([{"playlist":"Pool One","enabled":0}])"), false, false},
        ScheduleCase{"EnabledAbsent", FakeAnswer::ok(200, R"([{"playlist":"Pool One"}])"), false, false},
        ScheduleCase{"EnabledNull", FakeAnswer::ok(200, R"([{"playlist":"Pool One","enabled":null}])"), false,
                     false},
        ScheduleCase{"OtherCase", FakeAnswer::ok(200, R"([{"playlist":"pool one","enabled":1}])"), false, false},
        ScheduleCase{"EnabledBoolean", FakeAnswer::ok(200, R"([{"playlist":"Pool One","enabled":true}])"), false,
                     true},
        ScheduleCase{"NotAnArray", FakeAnswer::ok(200, R"({"playlist":"Pool One","enabled":1})"), false, true},
        ScheduleCase{"ServerError", FakeAnswer::ok(500, ""), false, true}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.label; });

// ---- On loopback, against FPP 9.5.3's own answers.

TEST(PoolWatchLoopback, DeclaresTheCapturedPlaylist) {
  // Real sockets and real time here, so the test waits on the channel and on the task instead of
  // polling and advancing a clock.
  fakes::FakeFppd fppd(LW_FIXTURES_DIR "/fpp-9.5.3/api");
  test_support::TempDir dir;
  boost::asio::io_context io;
  // The item table's file work runs here; declared after `io`, so that it
  // goes first, as a pool that posts into a runtime must.
  core::BlockingPool blocking(1);
  auto commands = core::Channel<PoolCommand>::bounded(kPoolCommandCapacity);
  auto declarations = core::Channel<PoolDeclaration>::bounded(kPoolDeclarationCapacity);
  auto affirmation = core::Watch<std::optional<PoolAffirmation>>::make(std::nullopt);
  core::CancelToken stop;
  // The 30 s interval is far longer than the test needs, so the first pass alone supplies what is
  // checked.
  PoolWatchSettings settings{"test", dir.path() / "pool_items.json", 30s, &blocking};
  core::Task<void> task = spawn_pool_watch(io.get_executor(), std::move(settings), build_fpp_client(fppd.base_url()),
                                           std::move(commands.receiver), std::move(declarations.sender),
                                           std::move(affirmation.sender), stop);
  std::optional<PoolDeclaration> declared = testing::run_real(io, declarations.receiver.recv());
  stop.cancel();
  // Waits for the task to end before the checks, so that the lease and the saved table are not
  // read while the pass is still at work.
  testing::run_real(io, task.join()).value();
  ASSERT_TRUE(declared.has_value());
  ASSERT_EQ(declared->playlists.size(), 1u);
  EXPECT_EQ(declared->playlists[0],
            (PlaylistReport{"test", 1, {PlaylistItemReport{"test.fseq", "test.fseq", PlaylistItemType::sequence,
                                                             std::nullopt, std::nullopt}}}));
  EXPECT_TRUE(declared->problems.empty());
  // One schedule request for the one pass that ran.
  EXPECT_EQ(fppd.count("GET", "/schedule"), 1u);
  // The last lease can still be read after the task, which owned the sender, has ended.
  const std::optional<PoolAffirmation> lease = affirmation.receiver.get();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->pool_digest, declared->pool_digest);
  EXPECT_EQ(load_item_store(dir.path() / "pool_items.json").playlists.at("test").items.at(0).source_item_id,
            "test.fseq");
}

}  // namespace
}  // namespace lw::fpp
