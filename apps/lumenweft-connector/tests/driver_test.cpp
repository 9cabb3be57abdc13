/*
 * Tests track_media_files, the coroutine that takes adapter events from one bounded channel,
 * applies them to a shared tracker and puts the resulting reports on a second bounded channel,
 * along with the file name lookups behind it. The DriverTest fixture holds the outer ends of both
 * channels, the shared state and two separate clocks: time_ gives steady timestamps and drives
 * timers, clock_ gives the LW milliseconds. A test first sets hook_, show_stats_ or
 * queued_before_start_ if it needs them, then calls start(), feeds events with send() and reads
 * the outcome with received(). The driver only progresses while io_ runs, so steps end in
 * drain_io() or time_.advance(). The PreloadRanking table at the end calls resolve_queued_name
 * directly, without a driver.
 */
#include "lw/app/driver.hpp"

#include <iostream>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/app/media_catalog.hpp"
#include "lw/clock/manual_clock.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNowMs = 1'700'000'000'000;
// Has to equal the logged message, since the capture is counted and searched by this text.
constexpr const char* kUnresolved = "sample for unresolved media file";

// The second text differs from the id, so a report that carried it in place of the id would fail
// the comparisons with "id-a" and the like.
media::MediaFile driver_file(std::string name, std::string id, std::string folder = "/music") {
  return media::MediaFile{id, id + "-full", name, std::filesystem::path(folder) / name, 1};
}

// Shared by the fixture's clock and the reference tracker in
// ClosedReportChannelEndsTheDriverMidList, so that both trackers work from the same clock quality.
clock::ClockQuality locked_quality() { return clock::ClockQuality{1.0, 1.0, 0, clock::LockState::Locked}; }

// What the FPP show statistics were told, in order.
class RecordingShowStats final : public ShowStatsFeed {
 public:
  // Keeps the call and the file name but drops position and time, so the expected lists stay plain
  // strings such as "position nope.mp3".
  void note_media_position(std::string_view file, double, core::SteadyTime) override {
    calls.push_back("position " + std::string(file));
  }
  void note_playing_media(std::string_view file, core::SteadyTime) override {
    calls.push_back("playing " + std::string(file));
  }
  void note_media_stopped(core::SteadyTime) override { calls.push_back("stopped"); }
  void note_media_held() override { calls.push_back("held"); }
  std::vector<std::string> calls;
};

// Members are destroyed in reverse order of declaration, so io_, declared first, outlives the task
// and channel ends that work on it.
class DriverTest : public testing::Test {
 protected:
  // Only id-a and id-b are marked ready. A test that maps another id, such as id-x, gets a file
  // that resolves but whose media is withheld.
  DriverTest() {
    clock_->set_now_ms(kNowMs);
    clock_->set_quality(locked_quality());
    readiness_->mark_media_ready("id-a");
    readiness_->mark_media_ready("id-b");
    rebuild_file_map(*file_map_, {driver_file("a.mp3", "id-a"), driver_file("b.mp3", "id-b")});
  }
  // Cancelling and then draining lets the driver coroutine run to its end while the members it
  // shares are still alive.
  ~DriverTest() override {
    token_.cancel();
    test_support::drain_io(io_);
  }

  // Builds both channels, hands the driver its ends and runs it until it waits. The inputs are
  // taken here, so hook_, show_stats_ and early events must be set before this call. A
  // report_capacity of 1 lets a test block the driver on its second unread report.
  void start(std::size_t report_capacity = kReportChannelCapacity) {
    auto events = core::Channel<adapter::AdapterEvent>::bounded(kAdapterEventCapacity);
    auto reports = core::Channel<uplink::ConnectorReport>::bounded(report_capacity);
    // Early events go in before the driver exists, so they wait in the channel and are taken
    // during the drain at the end of start().
    for (adapter::AdapterEvent& early : queued_before_start_) {
      ASSERT_EQ(events.sender.try_send(std::move(early)), core::SendResult::sent);
    }
    events_tx_.emplace(std::move(events.sender));
    reports_rx_.emplace(std::move(reports.receiver));
    DriverInputs inputs{clock_,          tracker_,          event_seen_, readiness_,  file_map_, observations_,
                        std::move(events.receiver), std::move(reports.sender), token_, hook_, show_stats_,
                        media_dirs_,     &time_};
    task_.emplace(core::spawn(io_, track_media_files(std::move(inputs))));
    test_support::drain_io(io_);
  }

  // Returns once the driver has done all it can with the event. It may then be waiting for the
  // next event or for room in the report channel.
  void send(adapter::AdapterEvent event) {
    ASSERT_EQ(events_tx_->try_send(std::move(event)), core::SendResult::sent);
    test_support::drain_io(io_);
  }
  // Stamps the sample with the present steady time, so a later time_.advance() makes it an old
  // observation.
  adapter::Sample sample(std::string file, double position_ms = 1000.0) {
    return adapter::Sample{std::move(file), time_.steady_now(), position_ms};
  }

  // Empties the channel without waiting, so a second call returns only newer reports. Tests also
  // call it just to discard earlier reports, and with a full channel it makes the room a blocked
  // driver waits for.
  std::vector<uplink::ConnectorReport> received() {
    std::vector<uplink::ConnectorReport> out;
    while (auto report = reports_rx_->try_recv()) out.push_back(std::move(*report));
    return out;
  }
  // Fails the test on a report of another kind, such as a preload list, instead of skipping it
  // silently.
  std::vector<timeline::TimelineReport> timeline_reports() {
    std::vector<timeline::TimelineReport> out;
    for (auto& r : received()) {
      auto* t = std::get_if<timeline::TimelineReport>(&r);
      EXPECT_NE(t, nullptr);
      if (t) out.push_back(std::move(*t));
    }
    return out;
  }

  boost::asio::io_context io_;
  core::VirtualTime time_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  // The run name "RUN" goes into the instance ids, so the expected id in
  // OnlyResolvedSamplesTakeAnObservationNumber must be built from the same text.
  SharedTracker tracker_ = new_shared_tracker(timeline::TimelineTracker("RUN"));
  std::shared_ptr<std::atomic<bool>> event_seen_ = std::make_shared<std::atomic<bool>>(false);
  media::ReadinessHandle readiness_ = media::new_readiness_set();
  SharedFileMap file_map_ = new_file_map();
  ObservationCounter observations_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  core::CancelToken token_;
  NextPlaylistItemHook hook_;
  std::shared_ptr<RecordingShowStats> show_stats_;
  std::vector<std::filesystem::path> media_dirs_{"/music", "/videos"};
  std::vector<adapter::AdapterEvent> queued_before_start_;
  // Optional so that a test can destroy the sender with reset(), which closes the channel from the
  // adapter's side.
  std::optional<core::Sender<adapter::AdapterEvent>> events_tx_;
  std::optional<ReportReceiver> reports_rx_;
  std::optional<core::Task<void>> task_;
  log::ScopedCapture capture_;
};

TEST_F(DriverTest, EventHandled250msLateGetsAReferenceTime250msBack) {
  // Observed now, waiting in the channel while 250 ms pass before the
  // driver takes it.
  queued_before_start_.push_back(sample("a.mp3", 5000.0));
  // Moves steady time only. clock_ stays at kNowMs, so the driver must subtract the 250 ms the
  // event waited: 1,700,000,000,000 - 250 = 1,699,999,999,750.
  time_.advance(io_, 250ms);
  start();
  const auto reports = timeline_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto* start_report = std::get_if<timeline::TimelineStart>(&reports[0]);
  ASSERT_NE(start_report, nullptr);
  EXPECT_EQ(start_report->observed_lw_ms, kNowMs - 250);
  EXPECT_EQ(start_report->position_ms, 5000.0);
  EXPECT_EQ(start_report->media, (timeline::MediaDescriptor{"id-a", std::string("a.mp3"), std::nullopt}));
  EXPECT_TRUE(event_seen_->load());
}

TEST_F(DriverTest, FutureObservationCountsAsNoTimeElapsed) {
  start();
  adapter::Sample ahead = sample("a.mp3");
  // An observation 2 s ahead would give an age of -2 s. The expected time is kNowMs and not kNowMs
  // + 2000, so a negative age counts as zero.
  ahead.observed_at += 2s;
  send(ahead);
  const auto reports = timeline_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(std::get<timeline::TimelineStart>(reports[0]).observed_lw_ms, kNowMs);
}

TEST_F(DriverTest, OnlyResolvedSamplesTakeAnObservationNumber) {
  // Starts from a value other than zero to show that the driver continues the shared counter and
  // does not number from its own start.
  observations_->store(41);
  start();
  send(sample("unknown.mp3"));
  send(adapter::Cued{"a.mp3", time_.steady_now()});
  // The cued and held file does resolve, yet the counter stays at 41: the event must be a sample
  // as well as name a known file.
  send(adapter::Held{"a.mp3", time_.steady_now(), 10.0});
  send(adapter::Stopped{time_.steady_now()});
  send(adapter::Queued{{"a"}, std::nullopt, std::nullopt});
  EXPECT_EQ(observations_->load(), 41u);
  (void)received();
  send(sample("a.mp3"));
  EXPECT_EQ(observations_->load(), 42u);
  const auto reports = timeline_reports();
  ASSERT_EQ(reports.size(), 1u);
  // The tracker numbers the instance with the new value.
  EXPECT_EQ(std::get<timeline::TimelineStart>(reports[0]).instance_id, timeline::instance_id_for("RUN", "id-a", 42));
  // The second sample belongs to the instance already running and still takes a number, so the
  // counter follows samples, not instances.
  send(sample("a.mp3", 1100.0));
  EXPECT_EQ(observations_->load(), 43u);
}

TEST_F(DriverTest, UnresolvedSampleWarningAtMostOncePer30Seconds) {
  start();
  send(sample("x.mp3"));
  ASSERT_EQ(capture_.count(kUnresolved), 1u);
  const auto first = capture_.with_message(kUnresolved)[0];
  EXPECT_EQ(first.level, log::Level::warn);
  EXPECT_EQ(first.target, "lumenweft_connector");
  EXPECT_EQ(first.field("file"), "x.mp3");
  // With the first warning at 0 s, the samples at 10 s and 30 s are silent and the one at 30.001 s
  // warns. The silent ones do not restart the interval, or the last would come too early as well.
  time_.advance(io_, 10s);
  send(sample("y.mp3"));  // another file: the same limit
  time_.advance(io_, 20s);
  send(sample("z.mp3"));  // exactly 30 s: not enough
  EXPECT_EQ(capture_.count(kUnresolved), 1u);
  time_.advance(io_, 1ms);
  send(sample("z.mp3"));
  ASSERT_EQ(capture_.count(kUnresolved), 2u);
  EXPECT_EQ(capture_.with_message(kUnresolved)[1].field("file"), "z.mp3");
  EXPECT_TRUE(received().empty());
}

TEST_F(DriverTest, UnknownCuedOrHeldFileChangesNothingButReachesShowStats) {
  show_stats_ = std::make_shared<RecordingShowStats>();
  start();
  send(adapter::Cued{"nope.mp3", time_.steady_now()});
  send(adapter::Held{"nope.mp3", time_.steady_now(), 5.0});
  send(sample("nope.mp3"));
  send(adapter::Stopped{time_.steady_now()});
  send(adapter::Queued{{}, std::nullopt, std::nullopt});
  // Show statistics get the raw file name before any lookup matters, so unknown files appear here
  // too. The Queued event leaves no entry.
  EXPECT_EQ(show_stats_->calls,
            (std::vector<std::string>{"playing nope.mp3", "held", "position nope.mp3", "stopped"}));
  EXPECT_EQ(capture_.count(kUnresolved), 1u);
  // The sample's warning is the only record: an unknown cued or held file logs nothing.
  EXPECT_EQ(capture_.records().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<timeline::IdleState>(tracker_->with([](auto& t) { return t.state(); })));
}

TEST_F(DriverTest, StoppedAlwaysReachesTheTracker) {
  start();
  send(sample("a.mp3"));
  (void)received();
  // Stopped carries no file name, so no lookup can hold it back from the tracker.
  send(adapter::Stopped{time_.steady_now()});
  const auto reports = timeline_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(std::get<timeline::TimelineStop>(reports[0]).reason, timeline::TimelineStopReason::source_idle);
}

TEST_F(DriverTest, SilenceTickEndsAnInstanceWithoutSamples) {
  start();
  send(sample("a.mp3"));
  (void)received();
  // Ticks run on time_, while LW time comes from clock_, so both have to be moved. During this
  // advance the ticks still read kNowMs. In the second round clock_ moves first, so the ticks find
  // 4000 ms gone since the sample.
  time_.advance(io_, 2s);
  clock_->advance_ms(2000);
  EXPECT_TRUE(received().empty());  // within the no-sample timeout
  clock_->advance_ms(2000);
  time_.advance(io_, 2s);  // the next ticks see 4 s of silence
  const auto reports = timeline_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<timeline::TimelineStop>(reports[0]));
}

TEST_F(DriverTest, ClosedReportChannelEndsTheDriverMidList) {
  // The reference: the same two steps on a tracker of its own.
  timeline::TimelineTracker reference("RUN");
  reference.update_clock_gate(locked_quality());
  const timeline::MediaDescriptor a{"id-a", std::string("a.mp3"), std::nullopt};
  // A withheld media followed by a ready one yields two reports at once.
  const timeline::MediaDescriptor x{"id-x", std::string("x.mp3"), std::nullopt};
  (void)reference.on_sample({x, 1000.0, kNowMs}, true, 1);
  const std::size_t list_length = reference.on_sample({a, 0.0, kNowMs}, false, 1).size();
  ASSERT_GE(list_length, 2u);

  // id-x is in the file map but not in the readiness set, so the driver treats x.mp3 as withheld,
  // matching the true passed to the reference tracker.
  rebuild_file_map(*file_map_, {driver_file("a.mp3", "id-a"), driver_file("x.mp3", "id-x")});
  start(1);  // room for one report
  send(sample("x.mp3"));
  (void)received();
  send(sample("a.mp3", 0.0));
  EXPECT_FALSE(task_->is_finished());  // waits for room for the second report
  // Closing the receiver makes the waiting send fail, which the driver takes as its end. The
  // report already in the channel can still be read afterwards.
  reports_rx_->close();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_EQ(received().size(), 1u);  // the first of the list; the rest dropped
}

TEST_F(DriverTest, CancelledWhileWaitingForRoomEndsOnlyAfterTheSend) {
  start(1);
  send(sample("a.mp3"));       // fills the channel
  send(adapter::Stopped{time_.steady_now()});  // its stop waits for room
  token_.cancel();
  test_support::drain_io(io_);
  EXPECT_FALSE(task_->is_finished());
  // Reading takes the start report only. The waiting stop moves into the channel when io_ runs
  // again in the next drain.
  EXPECT_EQ(received().size(), 1u);  // room made: the stop goes out...
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());  // ...and the next pass sees the token
  EXPECT_EQ(timeline_reports().size(), 1u);
}

TEST_F(DriverTest, ClosedAdapterChannelEndsTheDriverAfterTheLastEvent) {
  start();
  // Uses try_send directly because send() would drain io_. The event must still be in the channel
  // when the sender goes away, to show that a closed channel is emptied before the driver ends.
  ASSERT_EQ(events_tx_->try_send(sample("a.mp3")), core::SendResult::sent);
  events_tx_.reset();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_EQ(timeline_reports().size(), 1u);
}

TEST_F(DriverTest, QueuedNamesBecomeOnePreloadReport) {
  rebuild_file_map(*file_map_, {driver_file("N.mp4", "id-v"), driver_file("N.mp3", "id-n"), driver_file("M.ogg", "id-m")});
  start();
  // "N" matches a video and an audio file and the audio one is chosen, "missing" is left out, and
  // the candidates keep the order of the queued names.
  send(adapter::Queued{{"N", "missing", "M"}, std::string("note"), std::nullopt});
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  const auto* candidates = std::get_if<std::vector<uplink::PreloadCandidate>>(&got[0]);
  ASSERT_NE(candidates, nullptr);
  EXPECT_EQ(*candidates,
            (std::vector<uplink::PreloadCandidate>{
                {"id-n", uplink::CandidateReason::next_in_playlist, std::string("N.mp3"), std::nullopt},
                {"id-m", uplink::CandidateReason::next_in_playlist, std::string("M.ogg"), std::nullopt}}));
  // When no name matches, no report is sent at all, not an empty candidate list.
  send(adapter::Queued{{"nothing"}, std::nullopt, std::nullopt});
  EXPECT_TRUE(received().empty());
}

// hook_ is left empty here, so the driver must test it before calling: calling an empty
// std::function would throw.
TEST_F(DriverTest, QueuedPositionWithoutHookDoesNothing) {
  start();
  send(adapter::Queued{{}, std::nullopt, adapter::PlaylistPosition{"Show", "main", 3}});
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(task_->is_finished());
}

TEST_F(DriverTest, QueuedPositionAsksTheHookForWhatFollows) {
  std::optional<adapter::PlaylistPosition> asked;
  // The hook answers with a queued name, not a file name. The driver resolves "b" to b.mp3 in the
  // same way as names that arrive in the event.
  hook_ = [&asked](adapter::PlaylistPosition position) -> boost::asio::awaitable<std::vector<std::string>> {
    asked = position;
    co_return std::vector<std::string>{"b"};
  };
  start();
  send(adapter::Queued{{}, std::nullopt, adapter::PlaylistPosition{"Show", "main", 3}});
  test_support::drain_io(io_);
  EXPECT_EQ(asked, (adapter::PlaylistPosition{"Show", "main", 3}));
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<std::vector<uplink::PreloadCandidate>>(got[0])[0].media_name, "b.mp3");
}

TEST_F(DriverTest, LookupThatThrowsFailsTheDriverAtItsNextPass) {
  hook_ = [](adapter::PlaylistPosition) -> boost::asio::awaitable<std::vector<std::string>> {
    throw std::runtime_error("lookup broke");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of coming out of the awaited lookup.
    co_return std::vector<std::string>{};
  };
  start();
  send(adapter::Queued{{}, std::nullopt, adapter::PlaylistPosition{"Show", "main", 3}});
  test_support::drain_io(io_);
  // The lookup has already failed, but the driver notices on its next pass. Moving time by one
  // silence interval wakes it for that pass.
  time_.advance(io_, kSilenceCheckEvery);
  ASSERT_TRUE(task_->is_finished());
  auto ended = task_->take_result();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().threw());
  EXPECT_EQ(ended.error().to_string(), "task threw \"lookup broke\"");
}

TEST_F(DriverTest, LookupStillRunningIsAbortedWhenTheDriverEnds) {
  core::CancelToken never;
  bool lookup_ended = false;
  hook_ = [&never, &lookup_ended](adapter::PlaylistPosition) -> boost::asio::awaitable<std::vector<std::string>> {
    // Its destructor records that the coroutine frame was unwound, whether the lookup returned or
    // was aborted. Since never is not cancelled, only an abort can set the flag.
    struct Ended {
      bool& flag;
      ~Ended() { flag = true; }
    } ended{lookup_ended};
    auto waiting = never.cancelled();
    co_await std::move(waiting);
    co_return std::vector<std::string>{};
  };
  start();
  send(adapter::Queued{{}, std::nullopt, adapter::PlaylistPosition{"Show", "main", 3}});
  EXPECT_FALSE(lookup_ended);
  // The driver has to end inside the test body: the lookup's frame writes to the local
  // lookup_ended when it is destroyed, which must not happen after this function returns.
  token_.cancel();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
  EXPECT_TRUE(lookup_ended);
  EXPECT_TRUE(received().empty());
}

// A different case is a different name, with no folding even for the extension. Ranking of queued
// names differs in that .MP3 counts as audio too.
TEST_F(DriverTest, FileNamesResolveByExactBytes) {
  EXPECT_EQ(resolve_media_file(*file_map_, "a.mp3"), (MediaRef{"id-a", "a.mp3"}));
  EXPECT_EQ(resolve_media_file(*file_map_, "A.MP3"), std::nullopt);
  EXPECT_EQ(resolve_media_file(*new_file_map(), "a.mp3"), std::nullopt);
}

TEST_F(DriverTest, EndsWhenItsTokenIsCancelled) {
  start();
  token_.cancel();
  test_support::drain_io(io_);
  EXPECT_TRUE(task_->is_finished());
}

// Preload-name ranking.
struct RankCase {
  const char* name;
  std::vector<media::MediaFile> files;
  std::string queued;
  // Empty means that no file may be chosen.
  std::optional<std::string> want;  // the chosen file name
};
void PrintTo(const RankCase& c, std::ostream* os) { *os << c.name; }
class PreloadRanking : public testing::TestWithParam<RankCase> {};

// The two folders are in order of preference. The id is built from the file name, so comparing it
// confirms which of several matching files was picked.
TEST_P(PreloadRanking, ChoosesTheFile) {
  const RankCase& c = GetParam();
  SharedFileMap map = new_file_map();
  rebuild_file_map(*map, c.files);
  const std::vector<std::filesystem::path> dirs{"/music", "/videos"};
  const auto candidate = resolve_queued_name(*map, dirs, c.queued);
  if (!c.want) {
    EXPECT_EQ(candidate, std::nullopt);
    return;
  }
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->media_name, c.want);
  EXPECT_EQ(candidate->media_id, "id-" + *c.want);
  EXPECT_EQ(candidate->reason, uplink::CandidateReason::next_in_playlist);
  EXPECT_EQ(candidate->duration_ms, std::nullopt);
}

// The id contains the file name, so each file in a row can be told apart in the result.
media::MediaFile ranked(std::string name, std::string folder) {
  return media::MediaFile{"id-" + name, "full", name, std::filesystem::path(folder) / name, 1};
}

// Together the rows fix the order of the rules. An exact name beats everything, even from an
// unlisted folder. Next, audio beats video: N.mp3 in /videos wins over N.mp4 in /music. Then the
// earlier folder wins, so N.wav in /music beats N.mp3 in /videos although "N.mp3" sorts first.
// Name bytes decide last. A name matches only the whole file name or the whole stem, so "N" does
// not find N.live.mp3, whose stem is "N.live".
INSTANTIATE_TEST_SUITE_P(
    Table, PreloadRanking,
    testing::Values(
        RankCase{"AudioBeforeVideo", {ranked("N.mp4", "/music"), ranked("N.mp3", "/videos")}, "N", "N.mp3"},
        RankCase{"EarlierFolderAmongAudio", {ranked("N.mp3", "/videos"), ranked("N.wav", "/music")}, "N", "N.wav"},
        RankCase{"VideoAlone", {ranked("N.mp4", "/videos")}, "N", "N.mp4"},
        RankCase{"ExactNameWins", {ranked("N.mp3", "/music"), ranked("N", "/elsewhere")}, "N", "N"},
        RankCase{"InnerDotIsNoMatch", {ranked("N.live.mp3", "/music")}, "N", std::nullopt},
        RankCase{"WholeStemWithDotMatches", {ranked("N.final.mp3", "/music")}, "N.final", "N.final.mp3"},
        RankCase{"LongerNameIsNoMatch", {ranked("Nx.mp3", "/music")}, "N", std::nullopt},
        RankCase{"FolderOutsideTheListComesLast", {ranked("N.mp3", "/other"), ranked("N.ogg", "/videos")}, "N",
                 "N.ogg"},
        RankCase{"FolderComparedByComponents", {ranked("N.ogg", "/videos"), ranked("N.mp3", "/music/")}, "N",
                 "N.mp3"},
        RankCase{"NameBytesBreakTies", {ranked("N.ogg", "/music"), ranked("N.mp3", "/music")}, "N", "N.mp3"},
        RankCase{"AudioExtensionInAnyCase", {ranked("N.mp4", "/music"), ranked("N.MP3", "/videos")}, "N", "N.MP3"},
        RankCase{"NoMatchNoCandidate", {ranked("other.mp3", "/music")}, "N", std::nullopt}),
    [](const testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::app
