/*
 * Drives SyncMachine with packets, follower reports and ticks at chosen instants, and compares the
 * adapter events and transitions it returns. Most cases are tables of timelines, where step()
 * calls on_tick before it hands over the input, and each step lists its full expected output.
 * Other tests replay a recorded packet capture, running on_tick at each deadline the machine names
 * between packets. The machine gets its time as an argument, so no test waits, but the instants
 * given to one machine must not go backwards.
 */
#include "lw/multisync/machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fixture_packets.hpp"
#include "lw/log/capture.hpp"
#include "lw/multisync/packet.hpp"
#include "lw/test_support/outside_numbers.hpp"

namespace lw::multisync {
namespace {

using namespace std::chrono_literals;
using adapter::AdapterEvent;
using core::SteadyTime;
namespace tr = transition;

const SteadyTime T0 = SteadyTime(std::chrono::hours(1000));
// Instants in this file are milliseconds after T0, so at(1100) is T0 + 1.1 s.
SteadyTime at(int ms) { return T0 + std::chrono::milliseconds(ms); }

// Inputs of a timeline.
struct Tick {};
struct Status {
  FollowerState state;
  // Absent, NaN or negative means that the report has no usable position. A playing report from
  // idle is then ignored, while a paused one falls back to the last known position, 10000.0 in
  // PausedReportWithoutUsablePositionKeepsPlayingOne.
  std::optional<double> position_ms;
  // May be a full path, of which the last part counts: "D:\\a.mp3" is a report on a.mp3. A Stopped
  // report that names a file other than the current one changes nothing.
  std::optional<std::string> file;
  // Such a report can drive playback by itself, but yields to a recent SYNC. With a SYNC at 0, the
  // report at 1000 is dropped and the one at 2000 becomes a sample.
  bool audio_only = false;
};
using Input = std::variant<SyncPacket, Status, Tick>;

// Packets carry seconds as a float, while events and transitions carry milliseconds as a double:
// 12.5F comes out as 12500.0.
SyncPacket media(SyncAction action, std::string file, float seconds) {
  return SyncPacket{std::move(file), 0, seconds, SyncFileType::Media, action};
}
SyncPacket sequence(SyncAction action, std::string file, float seconds) {
  return SyncPacket{std::move(file), 0, seconds, SyncFileType::Sequence, action};
}
constexpr auto START = SyncAction::Start;
constexpr auto STOP = SyncAction::Stop;
constexpr auto SYNC = SyncAction::Sync;
constexpr auto OPEN = SyncAction::Open;

// The instant in an event may lie before the step that yields it: a START at 300 that is settled
// at 350 gives cued("a.mp3", 300).
AdapterEvent cued(std::string f, int t) { return adapter::Cued{std::move(f), at(t)}; }
AdapterEvent sample(std::string f, int t, double pos) { return adapter::Sample{std::move(f), at(t), pos}; }
AdapterEvent held(std::string f, int t, double pos) { return adapter::Held{std::move(f), at(t), pos}; }
AdapterEvent stopped(int t) { return adapter::Stopped{at(t)}; }

// One instant of a timeline: the input and everything it must produce
// (on_tick first, as the run task does).
struct Step {
  int at_ms;
  Input input;
  // Compared whole and in order, so an empty list says that the step must produce nothing.
  std::vector<AdapterEvent> events;
  std::vector<Transition> transitions;
};

struct Timeline {
  std::string name;
  // When true, a STOP leads to a hold instead of a stop. A STOP at 1000 is announced as Held at
  // 1100, dated 1000. The held position is then sampled each 500 ms, at 1600 and 2100, so that it
  // does not go stale. At 11000, ten seconds after the STOP, the hold expires and Stopped follows.
  // A hold that comes from a Paused report does not expire: it still samples at 60000.
  bool ezplayer = false;
  std::vector<Step> steps;
};

// The show's sequences as the resolver knows them.
std::optional<std::string> resolve(std::string_view sequence) {
  // Gives a full Windows path, while the timelines expect "song.mp3": the machine keeps the last
  // part of the path.
  if (sequence == "song.fseq") return std::string("C:\\Music\\song.mp3");
  // The last part is a single blank, which is no usable name, so packets for this sequence must
  // produce nothing.
  if (sequence == "blank.fseq") return std::string("C:\\Music\\ ");
  return std::nullopt;
}

MachineOutput step(SyncMachine& m, const Step& s) {
  const SteadyTime now = at(s.at_ms);
  // Deadlines that are due take effect before the input does. In DisagreeingSequenceTeachesNothing
  // the silence ran out at 3000, but the next step is at 10000, so that step yields stopped(10000)
  // from the tick, and its packet adds nothing.
  MachineOutput out = m.on_tick(now);
  if (const auto* p = std::get_if<SyncPacket>(&s.input)) {
    out.append(m.on_packet(*p, now));
  } else if (const auto* r = std::get_if<Status>(&s.input)) {
    // The report is stamped with the step's own instant, so it is never older than the packets
    // before it.
    out.append(m.on_status(FollowerReport{r->position_ms, r->file, now, r->audio_only, r->state}));
  }
  return out;
}

std::string describe(const std::vector<Transition>& ts) {
  std::string s;
  for (const auto& t : ts) s += debug_text(t) + "; ";
  return s;
}

// Each timeline gets a machine of its own and its steps run in list order. Values such as 12.5F,
// 10.25F and 0.75F are exact in binary, so the doubles expected from them compare equal. 0.02F and
// 0.04F are not exact, so their expectations repeat the conversion, as in double(0.02F) * 1000.0;
// a plain 20.0 would not match.
std::vector<Timeline> timelines() {
  // a.mp3 played to 30 s, stopped for silence, then a START at its top,
  // which waits for a SYNC to tell a resume from a restart.
  const Step played_to_30s{
      0, media(SYNC, "a.mp3", 30.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 30000.0)}, {tr::Play{"a.mp3", 30000.0}}};
  // Silence is 3000 ms without a sign of the playing file, so this step fits a timeline whose last
  // packet came at 0.
  const Step silence_stop{3000, Tick{}, {stopped(3000)}, {tr::Stop{"a.mp3", StopCause::Silence}}};
  // Position 0 is 30 s away from where the file stopped, so nothing is reported yet. The window is
  // 50 ms: a SYNC at 5049 can still show a resume, and without one the restart would be reported
  // at 5050, dated 5000.
  const Step start_at_the_top{5000, media(START, "a.mp3", 0.0F), {}, {}};
  // A SYNC for a stopped file is judged by where it lands. Take a file last heard at 60 s at
  // instant 0 and a SYNC at 5000. At 65 s it is where it would be had it kept playing, so it is a
  // Continue with a gap of 5000, counted from the last sample and not from the stop at 3000. At
  // 60.5 s it is where it stopped, a Resume. At 90 s it is neither, a Seek. Around a STOP at 10 s,
  // 9.125 s resumes, while 8.75 s and 11.5 s seek.
  return {
      {"FirstSyncFromIdlePlays",
       false,
       {{0,
         media(SYNC, "a.mp3", 12.5F),
         {cued("a.mp3", 0), sample("a.mp3", 0, 12500.0)},
         {tr::Play{"a.mp3", 12500.0}}}}},
      {"RepeatedStartIsNoRestartSyncSamples",
       false,
       {{0, media(START, "a.mp3", 0.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 0.0)}, {tr::Play{"a.mp3", 0.0}}},
        {500, media(START, "a.mp3", 0.0F), {}, {}},
        {1000, media(SYNC, "a.mp3", 1.0F), {sample("a.mp3", 1000, 1000.0)}, {}}}},
      {"StopConfirmedAfterQuiet",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1099, Tick{}, {}, {}},
        {1100, Tick{}, {stopped(1100)}, {tr::Stop{"a.mp3", StopCause::StopPacket}}},
        {1200, media(STOP, "a.mp3", 0.0F), {}, {}}}},
      {"SyncWithinStopQuietResumes",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1050, media(SYNC, "a.mp3", 10.5F), {sample("a.mp3", 1050, 10500.0)}, {tr::Resume{"a.mp3", 10500.0}}},
        {1200, Tick{}, {}, {}}}},
      {"EzplayerStopHoldsRepeatsThenExpires",
       true,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1100, Tick{}, {held("a.mp3", 1000, 10000.0)}, {tr::Hold{"a.mp3", 10000.0}}},
        {1599, Tick{}, {}, {}},
        {1600, Tick{}, {sample("a.mp3", 1600, 10000.0)}, {}},
        {2100, Tick{}, {sample("a.mp3", 2100, 10000.0)}, {}},
        {11000, Tick{}, {stopped(11000)}, {tr::Stop{"a.mp3", StopCause::HoldExpired}}}}},
      {"HeldSyncFarBehindSeeksWithStop",
       true,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1100, Tick{}, {held("a.mp3", 1000, 10000.0)}, {tr::Hold{"a.mp3", 10000.0}}},
        {1200,
         media(SYNC, "a.mp3", 8.75F),
         {stopped(1200), sample("a.mp3", 1200, 8750.0)},
         {tr::Seek{"a.mp3", 10000.0, 8750.0}}}}},
      {"HeldSyncSlightlyBehindResumes",
       true,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1050, media(SYNC, "a.mp3", 9.125F), {sample("a.mp3", 1050, 9125.0)}, {tr::Resume{"a.mp3", 9125.0}}}}},
      {"HeldSyncFarAheadSeeks",
       true,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1050, media(SYNC, "a.mp3", 11.5F), {sample("a.mp3", 1050, 11500.0)}, {tr::Seek{"a.mp3", 10000.0, 11500.0}}}}},
      {"StoppedFileThatKeptPlayingContinues",
       false,
       {{0, media(SYNC, "a.mp3", 60.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 60000.0)}, {tr::Play{"a.mp3", 60000.0}}},
        {3000, Tick{}, {stopped(3000)}, {tr::Stop{"a.mp3", StopCause::Silence}}},
        {5000,
         media(SYNC, "a.mp3", 65.0F),
         {sample("a.mp3", 5000, 65000.0)},
         {tr::Continue{"a.mp3", 65000.0, 5000.0}}}}},
      {"StoppedFileSamePlaceResumes",
       false,
       {{0, media(SYNC, "a.mp3", 60.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 60000.0)}, {tr::Play{"a.mp3", 60000.0}}},
        {3000, Tick{}, {stopped(3000)}, {tr::Stop{"a.mp3", StopCause::Silence}}},
        {5000, media(SYNC, "a.mp3", 60.5F), {sample("a.mp3", 5000, 60500.0)}, {tr::Resume{"a.mp3", 60500.0}}}}},
      {"StoppedFileElsewhereSeeks",
       false,
       {{0, media(SYNC, "a.mp3", 60.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 60000.0)}, {tr::Play{"a.mp3", 60000.0}}},
        {3000, Tick{}, {stopped(3000)}, {tr::Stop{"a.mp3", StopCause::Silence}}},
        {5000, media(SYNC, "a.mp3", 90.0F), {sample("a.mp3", 5000, 90000.0)}, {tr::Seek{"a.mp3", 60000.0, 90000.0}}}}},
      // Reported when no SYNC came within the window, as of the START.
      {"StartNearTopAfterStopRestarts",
       false,
       {{0, media(SYNC, "a.mp3", 30.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 30000.0)}, {tr::Play{"a.mp3", 30000.0}}},
        {100, media(STOP, "a.mp3", 0.0F), {}, {}},
        {200, Tick{}, {stopped(200)}, {tr::Stop{"a.mp3", StopCause::StopPacket}}},
        {300, media(START, "a.mp3", 0.5F), {}, {}},
        {320, media(START, "a.mp3", 0.5F), {}, {}},
        {349, Tick{}, {}, {}},
        {350, Tick{}, {cued("a.mp3", 300), sample("a.mp3", 300, 500.0)}, {tr::Play{"a.mp3", 500.0}}},
        {360, media(START, "a.mp3", 0.5F), {}, {}}}},
      {"StartNearTopThenSyncWhereItStoppedResumes",
       false,
       {played_to_30s,
        silence_stop,
        start_at_the_top,
        {5049, media(SYNC, "a.mp3", 30.5F), {sample("a.mp3", 5049, 30500.0)}, {tr::Resume{"a.mp3", 30500.0}}},
        {5100, Tick{}, {}, {}}}},
      {"StartNearTopThenSyncNearTheTopRestartsAtTheStart",
       false,
       {played_to_30s,
        silence_stop,
        start_at_the_top,
        {5020,
         media(SYNC, "a.mp3", 0.02F),
         {cued("a.mp3", 5000), sample("a.mp3", 5000, 0.0), sample("a.mp3", 5020, double(0.02F) * 1000.0)},
         {tr::Play{"a.mp3", 0.0}}},
        {5100, Tick{}, {}, {}}}},
      // A file paused in its first second: FPP's resume (its START at 0, the
      // SYNC at the resumed place right behind) waits for the SYNC as for
      // any other file.
      {"StartAtTheTopOfAFileStoppedInItsFirstSecondWaitsForItsSync",
       false,
       {{0, media(SYNC, "a.mp3", 0.75F), {cued("a.mp3", 0), sample("a.mp3", 0, 750.0)}, {tr::Play{"a.mp3", 750.0}}},
        silence_stop,
        {5000, media(START, "a.mp3", 0.0F), {}, {}},
        {5006, media(SYNC, "a.mp3", 0.75F), {sample("a.mp3", 5006, 750.0)}, {tr::Resume{"a.mp3", 750.0}}},
        {5100, Tick{}, {}, {}}}},
      // There a restart's SYNC, moved on from the top, is also within the
      // tolerance of where the file stopped: it is nearer the restart.
      {"StartAtTheTopOfAFileStoppedInItsFirstSecondThenARestartsSync",
       false,
       {{0, media(SYNC, "a.mp3", 0.75F), {cued("a.mp3", 0), sample("a.mp3", 0, 750.0)}, {tr::Play{"a.mp3", 750.0}}},
        silence_stop,
        {5000, media(START, "a.mp3", 0.0F), {}, {}},
        {5040,
         media(SYNC, "a.mp3", 0.04F),
         {cued("a.mp3", 5000), sample("a.mp3", 5000, 0.0), sample("a.mp3", 5040, double(0.04F) * 1000.0)},
         {tr::Play{"a.mp3", 0.0}}},
        {5100, Tick{}, {}, {}}}},
      // A START within the tolerance of where the file stopped is there.
      {"StartWhereTheFileStoppedResumesAtOnce",
       false,
       {{0, media(SYNC, "a.mp3", 0.02F), {cued("a.mp3", 0), sample("a.mp3", 0, double(0.02F) * 1000.0)},
         {tr::Play{"a.mp3", double(0.02F) * 1000.0}}},
        silence_stop,
        {5000, media(START, "a.mp3", 0.0F), {sample("a.mp3", 5000, 0.0)}, {tr::Resume{"a.mp3", 0.0}}}}},
      {"AnotherFileWithinTheWindowSupersedesTheWaitingStart",
       false,
       {played_to_30s,
        silence_stop,
        start_at_the_top,
        {5010,
         media(START, "b.mp3", 0.0F),
         {cued("b.mp3", 5010), sample("b.mp3", 5010, 0.0)},
         {tr::Play{"b.mp3", 0.0}}},
        {5100, Tick{}, {}, {}}}},
      {"StoppedReportWithinTheWindowEndsTheWaitingStart",
       false,
       {played_to_30s,
        silence_stop,
        start_at_the_top,
        {5010, Status{FollowerState::Stopped, std::nullopt, "a.mp3"}, {}, {}},
        {5100, Tick{}, {}, {}}}},
      {"AnotherFileSkips",
       false,
       {{0, media(SYNC, "a.mp3", 3.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 3000.0)}, {tr::Play{"a.mp3", 3000.0}}},
        {200,
         media(START, "b.mp3", 0.0F),
         {cued("b.mp3", 200), sample("b.mp3", 200, 0.0)},
         {tr::Skip{"a.mp3", "b.mp3", 0.0}}}}},
      {"InvalidPositionsAndOpenIgnored",
       false,
       {{0, media(SYNC, "a.mp3", -1.0F), {}, {}},
        {10, media(SYNC, "a.mp3", std::numeric_limits<float>::quiet_NaN()), {}, {}},
        {20, media(START, "a.mp3", std::numeric_limits<float>::infinity()), {}, {}},
        {30, media(OPEN, "a.mp3", 0.0F), {}, {}}}},
      {"SequenceResolvedThroughResolver",
       false,
       {{0,
         sequence(START, "song.fseq", 0.0F),
         {cued("song.mp3", 0), sample("song.mp3", 0, 0.0)},
         {tr::Play{"song.mp3", 0.0}}},
        {100, sequence(SYNC, "unknown.fseq", 1.0F), {}, {}},
        {200, sequence(SYNC, "blank.fseq", 1.0F), {}, {}}}},
      {"SequencePacketsYieldToMediaAndTeachMapping",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {100, sequence(START, "show.fseq", 3.0F), {}, {}},
        // 10.5 s against an extrapolated 10.5 s: show.fseq plays a.mp3.
        {500, sequence(SYNC, "show.fseq", 10.5F), {}, {}},
        {3000, Tick{}, {stopped(3000)}, {tr::Stop{"a.mp3", StopCause::Silence}}},
        // Media precedence over: the learned mapping drives the machine.
        {10000,
         sequence(SYNC, "show.fseq", 20.0F),
         {sample("a.mp3", 10000, 20000.0)},
         {tr::Continue{"a.mp3", 20000.0, 10000.0}}}}},
      {"DisagreeingSequenceTeachesNothing",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {500, sequence(SYNC, "show.fseq", 10.875F), {}, {}},
        {10000, sequence(SYNC, "show.fseq", 20.0F), {stopped(10000)}, {tr::Stop{"a.mp3", StopCause::Silence}}}}},
      {"SequenceResumesReportedPauseWithinPrecedence",
       false,
       {{0,
         media(SYNC, "song.mp3", 10.0F),
         {cued("song.mp3", 0), sample("song.mp3", 0, 10000.0)},
         {tr::Play{"song.mp3", 10000.0}}},
        {1000,
         Status{FollowerState::Paused, 10000.0, "song.mp3"},
         {held("song.mp3", 1000, 10000.0)},
         {tr::Hold{"song.mp3", 10000.0}}},
        {1050,
         sequence(SYNC, "song.fseq", 10.25F),
         {sample("song.mp3", 1050, 10250.0)},
         {tr::Resume{"song.mp3", 10250.0}}}}},
      {"AudioOnlyReportYieldsToRecentSync",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, Status{FollowerState::Playing, 11000.0, "D:\\a.mp3", true}, {}, {}},
        {2000, Status{FollowerState::Playing, 12000.0, "D:\\a.mp3", true}, {sample("a.mp3", 2000, 12000.0)}, {}}}},
      {"AudioOnlyReportStartsFromIdle",
       false,
       {{0, Status{FollowerState::Playing, std::nullopt, "x.mp3", true}, {}, {}},
        {10, Status{FollowerState::Playing, -5.0, "x.mp3", true}, {}, {}},
        {20,
         Status{FollowerState::Playing, 400.0, "x.mp3", true},
         {cued("x.mp3", 20), sample("x.mp3", 20, 400.0)},
         {tr::Play{"x.mp3", 400.0}}}}},
      {"PausedReportHoldsWithoutExpiry",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {400,
         Status{FollowerState::Paused, 10300.0, "a.mp3"},
         {held("a.mp3", 400, 10300.0)},
         {tr::Hold{"a.mp3", 10300.0}}},
        {900, Tick{}, {sample("a.mp3", 900, 10300.0)}, {}},
        {60000, Tick{}, {sample("a.mp3", 60000, 10300.0)}, {}}}},
      {"PausedReportWithoutUsablePositionKeepsPlayingOne",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {400,
         Status{FollowerState::Paused, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
         {held("a.mp3", 400, 10000.0)},
         {tr::Hold{"a.mp3", 10000.0}}}}},
      {"PausedReportTurnsPendingStopIntoHold",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {1000, media(STOP, "a.mp3", 0.0F), {}, {}},
        {1050,
         Status{FollowerState::Paused, 10000.0, "a.mp3"},
         {held("a.mp3", 1000, 10000.0)},
         {tr::Hold{"a.mp3", 10000.0}}},
        {30000, Tick{}, {sample("a.mp3", 30000, 10000.0)}, {}}}},
      {"StoppedReportEndsPlayback",
       false,
       {{0, media(SYNC, "a.mp3", 10.0F), {cued("a.mp3", 0), sample("a.mp3", 0, 10000.0)}, {tr::Play{"a.mp3", 10000.0}}},
        {100, Status{FollowerState::Stopped, std::nullopt, "other.mp3"}, {}, {}},
        {200,
         Status{FollowerState::Stopped, std::nullopt, "a.mp3"},
         {stopped(200)},
         {tr::Stop{"a.mp3", StopCause::Status}}},
        {5000, Tick{}, {}, {}},
        {5100,
         media(SYNC, "a.mp3", 15.0F),
         {cued("a.mp3", 5100), sample("a.mp3", 5100, 15000.0)},
         {tr::Play{"a.mp3", 15000.0}}}}},
  };
}

class MachineTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(MachineTimeline, ProducesExpectedOutput) {
  MachineSettings settings;
  settings.is_ezplayer = GetParam().ezplayer;
  // A new machine per timeline, since the learned sequence names and the last stopped place live
  // in it and would leak into the next case.
  SyncMachine m(settings, resolve);
  for (const Step& s : GetParam().steps) {
    const MachineOutput out = step(m, s);
    // A mismatch does not end the loop, so later steps may fail as a result of an earlier one; the
    // first failing instant is the one to look at.
    EXPECT_EQ(out.transitions, s.transitions) << "at " << s.at_ms << " ms: " << describe(out.transitions);
    EXPECT_EQ(out.events, s.events) << "at " << s.at_ms << " ms (" << out.events.size() << " events)";
  }
}

INSTANTIATE_TEST_SUITE_P(SyncMachine, MachineTimeline, ::testing::ValuesIn(timelines()),
                         [](const auto& info) { return info.param.name; });

// A master that sends a sequence beside its media, as FPP does: what must
// end a play within the quiet, and what must not.
std::vector<Timeline> timelines_with_sequence() {
  // resolve() maps song.fseq to this same file, so the sequence packets below concern the song
  // that plays and not a stranger.
  const std::string song = "song.mp3";
  const Step playing{0, media(SYNC, song, 10.0F), {cued(song, 0), sample(song, 0, 10000.0)}, {tr::Play{song, 10000.0}}};
  // Starts the 100 ms of quiet that a STOP needs before it is believed. A media SYNC within it
  // calls the stop off, but a sequence SYNC, as at 209 in some timelines, must not: the master may
  // send one more after it stopped the media.
  const Step media_stop{200, media(STOP, song, 0.0F), {}, {}};
  // 200 + 100 = 300. The event is dated at the end of the quiet and not at the STOP.
  const Step stop_confirmed{300, Tick{}, {stopped(300)}, {tr::Stop{song, StopCause::StopPacket}}};
  // A START at the top after the confirmed stop: it waits for a SYNC.
  const Step song_from_the_top{400, media(START, song, 0.0F), {}, {}};
  // Played to 10 s with its sequence, stopped, then that START.
  const auto started_again = [&](std::initializer_list<Step> then) {
    // The sequence's SYNC agrees with the media here, so the machine has both the resolver and its
    // own learning to tie song.fseq to the song.
    std::vector<Step> steps{
        playing, {0, sequence(SYNC, "song.fseq", 10.0F), {}, {}}, media_stop, stop_confirmed, song_from_the_top};
    steps.insert(steps.end(), then);
    return steps;
  };
  // What follows the held-back START decides. A SYNC at 10.25 s is near the stop place, so one
  // Resume is reported and nothing at the top. A SYNC at 60 s is near neither the top nor the stop
  // place, so the restart is reported first, dated 400, and then the sample at 60000. A STOP at
  // 430 drops the START without a word, and the stop place of 10 s stays known: the SYNC at 10.5 s
  // at 700 still resumes there.
  return {
      {"SyncsOfAPlayNeverEndIt",
       false,
       {{0, media(START, song, 0.0F), {cued(song, 0), sample(song, 0, 0.0)}, {tr::Play{song, 0.0}}},
        {0, sequence(START, "song.fseq", 0.0F), {}, {}},
        {250, sequence(SYNC, "song.fseq", 0.25F), {}, {}},
        {500, media(SYNC, song, 0.5F), {sample(song, 500, 500.0)}, {}},
        {2750, sequence(SYNC, "song.fseq", 2.75F), {}, {}},
        {3000, media(SYNC, song, 3.0F), {sample(song, 3000, 3000.0)}, {}},
        {5999, Tick{}, {}, {}}}},
      {"SequenceEndingBeforeItsMediaStopsNothing",
       false,
       {playing,
        {250, sequence(SYNC, "song.fseq", 10.25F), {}, {}},
        {400, sequence(STOP, "song.fseq", 0.0F), {}, {}},
        {500, media(SYNC, song, 10.5F), {sample(song, 500, 10500.0)}, {}},
        {700, Tick{}, {}, {}}}},
      {"PauseStopsAfterTheQuietDespiteTheTrailingSequenceSync",
       false,
       {playing,
        {100, sequence(SYNC, "song.fseq", 10.125F), {}, {}},
        media_stop,
        {209, sequence(SYNC, "song.fseq", 10.25F), {}, {}},
        stop_confirmed,
        {305, sequence(STOP, "song.fseq", 0.0F), {}, {}},
        {3500, Tick{}, {}, {}}}},
      {"TrailingSequenceSyncAfterTheQuietStaysStopped",
       false,
       {playing,
        media_stop,
        stop_confirmed,
        {330, sequence(SYNC, "song.fseq", 10.25F), {}, {}},
        {345, sequence(STOP, "song.fseq", 0.0F), {}, {}}}},
      // FPP's resume: the media's START at 0, its SYNC at the resumed
      // position 6 ms later; nothing is reported at the top.
      {"ResumeStartsAtTheResumedPosition",
       false,
       {playing,
        media_stop,
        stop_confirmed,
        {310, sequence(STOP, "song.fseq", 0.0F), {}, {}},
        {60000, media(OPEN, song, 0.0F), {}, {}},
        {60001, media(START, song, 0.0F), {}, {}},
        {60001, sequence(OPEN, "song.fseq", 0.0F), {}, {}},
        {60007, sequence(START, "song.fseq", 0.0F), {}, {}},
        {60007, media(SYNC, song, 10.25F), {sample(song, 60007, 10250.0)}, {tr::Resume{song, 10250.0}}},
        {60052, sequence(SYNC, "song.fseq", 0.0F), {}, {}},
        {60200, Tick{}, {}, {}}}},
      // No SYNC within the window: a restart, dated at its START.
      {"SameItemAgainRestartsAtItsStartWithinTheWindow",
       false,
       {playing,
        media_stop,
        stop_confirmed,
        {310, sequence(STOP, "song.fseq", 0.0F), {}, {}},
        song_from_the_top,
        {400, sequence(START, "song.fseq", 0.0F), {}, {}},
        {444, sequence(SYNC, "song.fseq", 0.0F), {}, {}},
        {449, Tick{}, {}, {}},
        {450, Tick{}, {cued(song, 400), sample(song, 400, 0.0)}, {tr::Play{song, 0.0}}},
        {500, Tick{}, {}, {}},
        {940, media(SYNC, song, 0.5F), {sample(song, 940, 500.0)}, {}}}},
      {"StartAtTheTopThenSyncElsewhereRestartsThenFollowsTheSync",
       false,
       started_again({{406,
                       media(SYNC, song, 60.0F),
                       {cued(song, 400), sample(song, 400, 0.0), sample(song, 406, 60000.0)},
                       {tr::Play{song, 0.0}}}})},
      {"StopWithinTheWindowEndsTheWaitingStart",
       false,
       started_again({{430, media(STOP, song, 0.0F), {}, {}},
                      {600, Tick{}, {}, {}},
                      {700, media(SYNC, song, 10.5F), {sample(song, 700, 10500.0)}, {tr::Resume{song, 10500.0}}}})},
      {"RestartAtTheTopThenStopEndsTheRestart",
       false,
       started_again({{450, Tick{}, {cued(song, 400), sample(song, 400, 0.0)}, {tr::Play{song, 0.0}}},
                      {480, media(STOP, song, 0.0F), {}, {}},
                      {580, Tick{}, {stopped(580)}, {tr::Stop{song, StopCause::StopPacket}}}})},
      {"NextItemAfterTheQuietPlaysAtOnce",
       false,
       {playing,
        media_stop,
        {209, sequence(SYNC, "song.fseq", 10.25F), {}, {}},
        stop_confirmed,
        {305, sequence(STOP, "song.fseq", 0.0F), {}, {}},
        {320, media(OPEN, "next.mp3", 0.0F), {}, {}},
        {321,
         media(START, "next.mp3", 0.0F),
         {cued("next.mp3", 321), sample("next.mp3", 321, 0.0)},
         {tr::Play{"next.mp3", 0.0}}}}},
      {"NextItemWithinTheQuietSkips",
       false,
       {playing,
        {200, sequence(STOP, "song.fseq", 0.0F), {}, {}},
        {201, media(STOP, song, 0.0F), {}, {}},
        {250,
         media(START, "next.mp3", 0.0F),
         {cued("next.mp3", 250), sample("next.mp3", 250, 0.0)},
         {tr::Skip{song, "next.mp3", 0.0}}},
        {250, sequence(START, "next.fseq", 0.0F), {}, {}},
        {400, Tick{}, {}, {}}}},
      {"MediaSyncWithinTheQuietSeeks",
       false,
       {playing,
        media_stop,
        {250, media(SYNC, song, 40.0F), {sample(song, 250, 40000.0)}, {tr::Seek{song, 10000.0, 40000.0}}},
        {400, Tick{}, {}, {}}}},
  };
}

// A second table for the same test; its own prefix keeps its cases apart from the first table's,
// so names need to be unique within one table only.
INSTANTIATE_TEST_SUITE_P(MasterWithSequence, MachineTimeline, ::testing::ValuesIn(timelines_with_sequence()),
                         [](const auto& info) { return info.param.name; });

// Feeds `packets` to `m` at their recorded instants after `t0`, with on_tick
// at every deadline in between and before every packet, as the run task does.
MachineOutput replay_on_machine(SyncMachine& m, const std::vector<testing::RecordedPacket>& packets, SteadyTime t0,
                                std::chrono::milliseconds tail) {
  MachineOutput all;
  auto tick_until = [&](SteadyTime until) {
    // The bound turns a machine that keeps naming a deadline already due into a test failure
    // instead of an endless loop.
    for (int i = 0; i < 1000; ++i) {
      const std::optional<SteadyTime> due = m.next_deadline();
      // A deadline that falls exactly on a packet's instant still runs here, before the packet.
      if (!due || *due > until) return;
      all.append(m.on_tick(*due));
    }
    ADD_FAILURE() << "deadlines never settle";
  };
  SteadyTime now = t0;
  for (const auto& p : packets) {
    // Rounded, not cut off: a time such as 4.217 has no exact double, and truncation could land
    // one microsecond early.
    now = t0 + std::chrono::microseconds(std::llround(p.at_s * 1e6));
    tick_until(now);
    // Runs even when no deadline is due, since the machine must cope with a tick before every
    // packet.
    all.append(m.on_tick(now));
    const DecodedPacket decoded = decode_sync_packet(p.bytes);
    // Packets that do not decode to a SyncPacket are left out, but their instants have already
    // been ticked.
    if (const auto* packet = std::get_if<SyncPacket>(&decoded)) all.append(m.on_packet(*packet, now));
  }
  // Lets deadlines after the last packet come due. The final stop is confirmed 100 ms after its
  // STOP, so without enough tail it could be missed.
  tick_until(now + tail);
  return all;
}

TEST(SyncMachine, FppPauseResumeAndStopNowInTime) {
  // The show's folder is not at hand: the sequence is known only by what the
  // machine learns from the packets.
  SyncMachine m(MachineSettings{}, [](std::string_view) { return std::optional<std::string>(); });
  const auto packets = testing::fpp_pause_resume_stop_packets();
  // The instants below belong to this very capture, so a changed one should fail here first and
  // not in the comparisons.
  ASSERT_EQ(packets.size(), 72u);
  const MachineOutput out = replay_on_machine(m, packets, T0, 10s);

  const std::string show = "Main Show.wav";
  // Sorted by kind, because the samples are checked against the packets themselves and the stops
  // and cues against fixed instants.
  std::vector<AdapterEvent> stops, cues, samples, expected_samples;
  for (const auto& e : out.events) {
    if (std::holds_alternative<adapter::Stopped>(e)) stops.push_back(e);
    if (std::holds_alternative<adapter::Cued>(e)) cues.push_back(e);
    if (std::holds_alternative<adapter::Sample>(e)) samples.push_back(e);
  }
  // Pause: media STOP at 4.217 s, the sequence's STOP at 4.322 s. Stop Now:
  // media STOP at 13.496 s, the sequence's STOP at 13.609 s. Each is reported
  // 100 ms after the media STOP.
  EXPECT_EQ(stops, (std::vector<AdapterEvent>{stopped(4317), stopped(13596)}));
  // The resume's START at 0 (9.415 s) waits for its SYNC 6 ms later, at the
  // resumed position 4.037 s: the play goes on there, with no play from the
  // top before it.
  EXPECT_EQ(cues, (std::vector<AdapterEvent>{cued(show, 135)}));
  // Every media START and SYNC is a sample, but for the resume's START.
  for (const auto& p : packets) {
    const DecodedPacket decoded = decode_sync_packet(p.bytes);
    const auto* packet = std::get_if<SyncPacket>(&decoded);
    // Sequence packets must leave no sample, since the media packets take precedence over them.
    if (!packet || packet->file_type != SyncFileType::Media) continue;
    // Brought to whole milliseconds, the unit of at(), to match the samples' instants.
    const int ms = int(std::lround(p.at_s * 1000));
    if (packet->action == SYNC || (packet->action == START && ms != 9415))
      expected_samples.push_back(sample(show, ms, double(packet->seconds) * 1000.0));
  }
  EXPECT_EQ(samples, expected_samples);
  // 4.037 has no exact float, so the expected value takes the same path from float to double as
  // the machine's.
  const double resumed = double(4.037F) * 1000.0;
  EXPECT_EQ(out.transitions,
            (std::vector<Transition>{tr::Play{show, 0.0}, tr::Stop{show, StopCause::StopPacket},
                                     tr::Resume{show, resumed}, tr::Stop{show, StopCause::StopPacket}}))
      << describe(out.transitions);
  // In event order, the stop of the pause is followed by the resumed sample.
  const auto first_stop = std::find(out.events.begin(), out.events.end(), stopped(4317));
  // This check and the next guard the step to first_stop + 1, which must still point into the
  // list. They are fatal for that reason.
  ASSERT_NE(first_stop, out.events.end());
  ASSERT_GE(out.events.end() - first_stop, 2);
  // 9421 is the START at 9415 plus the 6 ms until its SYNC.
  EXPECT_EQ(*(first_stop + 1), sample(show, 9421, resumed));
}

// FPP's capture moved to a pause 0.73 s into the play: the packets of the
// play up to then, the capture's own pause (media STOP, the sequence's last
// SYNC, its STOP), and its resume a few seconds later at the paused place
// (the START at 0, the SYNC at the resumed position 6 ms behind it, the play
// and the Stop Now that follow, their positions moved back to match).
std::vector<testing::RecordedPacket> fpp_paused_at(const std::vector<testing::RecordedPacket>& capture,
                                                   double paused_at_s, double resumed_ms) {
  // Instants in the capture, in seconds: kStarted is the first START, kPauseAt the media STOP of
  // the pause, and kResumeAt a moment just before the resume's first START at 9.415. kResumedAtMs
  // is the position of the SYNC behind that START.
  constexpr double kPauseAt = 4.217, kResumeAt = 9.414, kResumedAtMs = 4037.0, kStarted = 0.135;
  constexpr double kFrameS = 0.025;
  // With a pause at 0.73 s this is 0.135 + 0.73 - 4.217 = -3.352, which moves the STOP from 4.217
  // to 0.865 s.
  const double pause_shift = kStarted + paused_at_s - kPauseAt;
  // The resume comes 3 s after the moved pause. For 0.73 s the shift is 3.865 - 9.414 = -5.549, so
  // the START at 9.415 lands at 3.866 s and its SYNC at 3.872 s, still 6 ms apart.
  const double resume_shift = kStarted + paused_at_s + 3.0 - kResumeAt;
  std::vector<testing::RecordedPacket> out;
  for (const testing::RecordedPacket& p : capture) {
    testing::RecordedPacket moved = p;
    const DecodedPacket decoded = decode_sync_packet(p.bytes);
    const auto* sync = std::get_if<SyncPacket>(&decoded);
    // Packets of the play before the new pause, here before 0.865 s, stay as they are.
    if (p.at_s < kStarted + paused_at_s) {
      out.push_back(std::move(moved));
      continue;
    }
    if (p.at_s < kPauseAt) continue;  // the rest of the first play
    // The empty packet for undecodable bytes is never sent: encoding below depends on sync.
    SyncPacket packet = sync ? *sync : SyncPacket{};
    if (p.at_s < kResumeAt) {
      moved.at_s += pause_shift;
      if (sync && packet.action == SYNC) {  // the sequence's last SYNC, at the pause
        packet.seconds = float(paused_at_s);
        // Keeps the frame in step with the seconds at 25 ms a frame: 0.73 / 0.025 = 29.2, so frame
        // 29.
        packet.frame = std::uint32_t(std::lround(paused_at_s / kFrameS));
      }
    } else {
      moved.at_s += resume_shift;
      // Packets at position 0, such as the resume's START, have to stay at 0. Moved back like the
      // others, they would carry a negative position.
      if (sync && packet.seconds > 0.0F) {
        // For a resume at 750 ms, 4037 - 750 = 3287 ms are taken off, so the SYNC at 4.037 s now
        // says 0.75 s, and later ones follow at the same distance.
        packet.seconds = float(double(packet.seconds) - (kResumedAtMs - resumed_ms) / 1000.0);
        packet.frame = std::uint32_t(std::lround(double(packet.seconds) / kFrameS));
      }
    }
    // Packets that did not decode keep their bytes and have moved in time only.
    if (sync) moved.bytes = encode_sync_packet(packet);
    out.push_back(std::move(moved));
  }
  return out;
}

TEST(SyncMachine, FppPauseInTheFirstSecondThenResumeIsOneStartAtTheResumedPosition) {
  SyncMachine m(MachineSettings{}, [](std::string_view) { return std::optional<std::string>(); });
  constexpr double kResumedMs = 750.0;
  // Paused at 0.73 s and resumed at 0.75 s: the stop place is so near the top that a START at 0
  // could itself pass for a resume.
  const auto packets = fpp_paused_at(testing::fpp_pause_resume_stop_packets(), 0.73, kResumedMs);
  const MachineOutput out = replay_on_machine(m, packets, T0, 10s);

  const std::string show = "Main Show.wav";
  std::vector<AdapterEvent> cues;
  std::vector<double> positions_after_pause;
  bool paused = false;
  for (const auto& e : out.events) {
    if (std::holds_alternative<adapter::Cued>(e)) cues.push_back(e);
    // Set by the pause's stop, so from then on the samples belong to the resumed play, and one at
    // the top would show up as the first.
    if (std::holds_alternative<adapter::Stopped>(e)) paused = true;
    if (const auto* s = std::get_if<adapter::Sample>(&e); s && paused) positions_after_pause.push_back(s->position_ms);
  }
  // One start, the play's own; the resume goes on at its place, with nothing
  // reported from the top.
  EXPECT_EQ(cues, (std::vector<AdapterEvent>{cued(show, 135)}));
  // The resumed place as the moved capture gives it (float seconds).
  double resumed = 0.0;
  for (const testing::RecordedPacket& p : packets) {
    const DecodedPacket decoded = decode_sync_packet(p.bytes);
    const auto* sync = std::get_if<SyncPacket>(&decoded);
    // The unmoved play ends before 0.865 s and the resume begins after 3.8 s, so the first media
    // SYNC past 3 s is the one that gives the resumed place.
    if (p.at_s > 3.0 && sync && sync->file_type == SyncFileType::Media && sync->action == SYNC) {
      resumed = double(sync->seconds) * 1000.0;
      break;
    }
  }
  // Only near, because the position was moved back in floating point. The exact comparisons below
  // use the value read from the packet.
  EXPECT_NEAR(resumed, kResumedMs, 0.01);
  EXPECT_EQ(out.transitions, (std::vector<Transition>{tr::Play{show, 0.0}, tr::Stop{show, StopCause::StopPacket},
                                                      tr::Resume{show, resumed}, tr::Stop{show, StopCause::StopPacket}}))
      << describe(out.transitions);
  ASSERT_FALSE(positions_after_pause.empty());
  // The first sample after the pause is the resumed place itself, and the next check excludes a
  // later fall back to the top.
  EXPECT_EQ(positions_after_pause.front(), resumed);
  EXPECT_TRUE(std::ranges::all_of(positions_after_pause, [&](double x) { return x >= resumed; }));
}

// A START at the top of a file that stopped further on, with no SYNC after
// it, is a restart reported when the window ends, as of the START's own
// instant and position; the window is the setting's.
TEST(SyncMachine, StartAtTheTopWithoutASyncIsReportedAsOfItsOwnInstant) {
  // Two lengths show that the setting is used: the waiting START at 400 falls due at 450 and at
  // 420.
  for (const auto window : {50ms, 20ms}) {
    MachineSettings settings;
    settings.resume_window = window;
    SyncMachine m(settings, resolve);
    m.on_packet(media(SYNC, "song.mp3", 10.0F), at(0));
    m.on_packet(sequence(SYNC, "song.fseq", 10.0F), at(0));
    m.on_packet(media(STOP, "song.mp3", 0.0F), at(200));
    // 200 + 100: this tick confirms the stop, after which a stopped machine has nothing to wait
    // for and names no deadline.
    m.on_tick(at(300));
    EXPECT_EQ(m.next_deadline(), std::nullopt);
    EXPECT_TRUE(m.on_packet(media(START, "song.mp3", 0.0F), at(400)).empty());
    ASSERT_EQ(m.next_deadline(), at(400) + window);
    // One millisecond early must still give nothing, since a SYNC could yet arrive within the
    // window.
    EXPECT_TRUE(m.on_tick(at(400) + window - 1ms).empty());
    const MachineOutput out = m.on_tick(at(400) + window);
    EXPECT_EQ(out.events, (std::vector<AdapterEvent>{cued("song.mp3", 400), sample("song.mp3", 400, 0.0)}));
    EXPECT_EQ(out.transitions, (std::vector<Transition>{tr::Play{"song.mp3", 0.0}}));
    EXPECT_TRUE(m.on_packet(media(START, "song.mp3", 0.0F), at(500)).empty()) << "a repeated START is no restart";
    // 400 + 3000. The repeated START at 500 does not put it off to 3500.
    EXPECT_EQ(m.next_deadline(), at(3400));  // silence, counted from the START
  }
}

TEST(SyncMachine, PausedReportOlderThanLastPacketIgnored) {
  SyncMachine m(MachineSettings{}, resolve);
  m.on_packet(media(SYNC, "a.mp3", 10.0F), at(1000));
  // Taken at 900, before the packet at 1000, so the report describes a state that the SYNC has
  // already overtaken.
  const MachineOutput out = m.on_status(FollowerReport{10000.0, "a.mp3", at(900), false, FollowerState::Paused});
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(std::holds_alternative<PlayingState>(m.state()));
}

TEST(SyncMachine, NextDeadlineFollowsTheState) {
  MachineSettings settings;
  settings.is_ezplayer = true;
  SyncMachine m(settings, resolve);
  EXPECT_EQ(m.next_deadline(), std::nullopt);
  m.on_packet(media(SYNC, "a.mp3", 1.0F), at(0));
  EXPECT_EQ(m.next_deadline(), at(3000));  // silence
  m.on_packet(media(STOP, "a.mp3", 0.0F), at(1000));
  EXPECT_EQ(m.next_deadline(), at(1100));  // hold announcement
  // The tick at 1100 uses up the announcement, and the next deadline is 500 ms on. Without such a
  // tick the deadline would stay in the past.
  m.on_tick(at(1100));
  EXPECT_EQ(m.next_deadline(), at(1600));  // repeated sample
  // The next repeat would be at 11400, but the hold ends at 1000 + 10000 = 11000, and the earlier
  // of the two is named.
  m.on_tick(at(10900));
  EXPECT_EQ(m.next_deadline(), at(11000));  // expiry comes first
  m.on_tick(at(11000));
  EXPECT_EQ(m.next_deadline(), std::nullopt);
}

TEST(SyncMachine, StopForAnotherFileLoggedOncePerFile) {
  log::ScopedCapture capture;
  SyncMachine m(MachineSettings{}, resolve);
  m.on_packet(media(STOP, "b.mp3", 0.0F), at(0));
  m.on_packet(media(STOP, "b.mp3", 0.0F), at(10));
  // Changes the current file from none to a.mp3. The STOP for b.mp3 that follows stays silent even
  // so: what was logged is remembered by file name and not by the state at the time.
  m.on_packet(media(SYNC, "a.mp3", 1.0F), at(20));
  m.on_packet(media(STOP, "b.mp3", 0.0F), at(30));
  m.on_packet(media(STOP, "c.mp3", 0.0F), at(40));
  const auto lines = capture.with_message("multisync: ignoring STOP for another file");
  // Four STOPs were ignored, but b.mp3 and c.mp3 are logged once each.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("file"), "b.mp3");
  EXPECT_EQ(lines[0].field("current"), "none");
  EXPECT_EQ(lines[1].field("file"), "c.mp3");
  EXPECT_EQ(lines[1].field("current"), "a.mp3");
  EXPECT_EQ(lines[0].level, log::Level::debug);
}

TEST(SyncMachine, NameCacheEmptiedAtItsLimit) {
  SyncMachine m(MachineSettings{}, [](std::string_view) { return std::optional<std::string>(); });
  m.on_packet(media(SYNC, "a.mp3", 100.0F), at(0));
  // Each SYNC agrees with a.mp3 at 100 s at the same instant, so each new name is learned, and the
  // loop fills the cache exactly to its limit.
  for (std::size_t i = 0; i < SyncMachine::kNameCacheLimit; ++i)
    m.on_packet(sequence(SYNC, "s" + std::to_string(i) + ".fseq", 100.0F), at(0));
  EXPECT_EQ(m.learned_names(), SyncMachine::kNameCacheLimit);
  m.on_packet(sequence(SYNC, "s0.fseq", 100.0F), at(0));  // known: no insert
  EXPECT_EQ(m.learned_names(), SyncMachine::kNameCacheLimit);
  m.on_packet(sequence(SYNC, "new.fseq", 100.0F), at(0));
  // A new name at the limit clears the cache and is then stored, which leaves that one entry. This
  // keeps memory bounded however many names a master sends.
  EXPECT_EQ(m.learned_names(), 1u);
}

TEST(SyncMachine, ResolverAskedOnlyWhenNeededInsidePrecedence) {
  // Captured by reference, so the count stays readable here after the machine has taken the
  // resolver.
  int calls = 0;
  SyncMachine m(MachineSettings{}, [&](std::string_view s) {
    ++calls;
    return resolve(s);
  });
  m.on_packet(media(SYNC, "song.mp3", 10.0F), at(0));
  m.on_packet(sequence(SYNC, "song.fseq", 10.0F), at(0));  // playing: learns, no lookup
  m.on_packet(sequence(STOP, "song.fseq", 0.0F), at(10));
  EXPECT_EQ(calls, 0);
  m.on_packet(media(STOP, "song.mp3", 0.0F), at(20));
  m.on_packet(sequence(SYNC, "song.fseq", 10.0F), at(30));  // stopped by the master: no lookup
  EXPECT_EQ(calls, 0);
  m.on_packet(media(SYNC, "other.mp3", 1.0F), at(40));
  // Stamped 50, after the SYNC at 40, as an older report would be ignored and the machine would
  // not be paused.
  m.on_status(FollowerReport{1000.0, "other.mp3", at(50), false, FollowerState::Paused});
  m.on_packet(sequence(SYNC, "song.fseq", 1.0F), at(60));  // paused other.mp3: asks once
  // The one case that needs the resolver: the media is paused, and only the file behind song.fseq
  // can tell whether this SYNC resumes it.
  EXPECT_EQ(calls, 1);
}

TEST(Transition, DebugText) {
  // Quotes in a file name are escaped, and whole numbers keep one decimal: 12500.0.
  EXPECT_EQ(debug_text(tr::Play{"a \"b\".mp3", 12500.0}), "Play { file: \"a \\\"b\\\".mp3\", position_ms: 12500.0 }");
  EXPECT_EQ(debug_text(tr::Skip{"a", "b", 0.5}), "Skip { from: \"a\", to: \"b\", position_ms: 0.5 }");
  EXPECT_EQ(debug_text(tr::Continue{"a", 65000.0, 5000.0}),
            "Continue { file: \"a\", position_ms: 65000.0, gap_ms: 5000.0 }");
  EXPECT_EQ(debug_text(tr::Seek{"a", 1.0, 2.0}), "Seek { file: \"a\", from_ms: 1.0, to_ms: 2.0 }");
  EXPECT_EQ(debug_text(tr::Stop{"a", StopCause::HoldExpired}), "Stop { file: \"a\", cause: HoldExpired }");
}

// A packet's seconds (a 32-bit float on the wire) at every size a master may
// send, signed too, decoded by the real reader and played through the
// machine for a few seconds: every position given is finite and not
// negative, and the machine's next deadline is never before now (a deadline
// in the past would make its task run on every turn).
class MachinePacketSeconds : public ::testing::TestWithParam<test_support::OutsideNumber> {};

TEST_P(MachinePacketSeconds, PositionsAndDeadlinesStayInRange) {
  const test_support::OutsideNumber& n = GetParam();
  const float magnitude = static_cast<float>(n.value);
  // The table gives the size and the sign apart, so the sign is put on after the change to float.
  const float seconds = n.negative ? -magnitude : magnitude;
  SyncMachine m(MachineSettings{}, resolve);
  std::size_t samples = 0;
  // Packets come up to 5000 ms and ticks alone up to 20000, so the silence after the last packet,
  // due 3000 ms on, is also run through.
  for (int ms = 0; ms <= 20'000; ms += 500) {
    const SteadyTime now = at(ms);
    MachineOutput out = m.on_tick(now);
    if (ms <= 5'000) {
      const SyncAction action = ms == 0 ? START : SYNC;
      const std::vector<std::uint8_t> bytes = encode_sync_packet(media(action, "a.mp3", seconds));
      const DecodedPacket decoded = decode_sync_packet(bytes);
      const auto* packet = std::get_if<SyncPacket>(&decoded);
      ASSERT_NE(packet, nullptr);
      // Shows that encoding and decoding keep the float as it was, so the machine is tested with
      // the intended number.
      EXPECT_EQ(packet->seconds, seconds);
      out.append(m.on_packet(*packet, now));
    }
    for (const AdapterEvent& event : out.events) {
      if (const auto* s = std::get_if<adapter::Sample>(&event)) {
        ++samples;
        EXPECT_TRUE(std::isfinite(s->position_ms)) << "at " << ms << " ms";
        EXPECT_GE(s->position_ms, 0.0) << "at " << ms << " ms";
      }
    }
    if (const std::optional<SteadyTime> next = m.next_deadline()) {
      // Strictly later than now: what was due has been handled by the on_tick at the top of this
      // turn.
      EXPECT_GT(*next, now) << "at " << ms << " ms";
    }
  }
  // Negative positions may be ignored and so need not give a sample. Without this count, a machine
  // that dropped every packet would pass the range checks.
  if (!n.negative) {
    EXPECT_GE(samples, 1u) << "a position of any size plays";
  }
}

INSTANTIATE_TEST_SUITE_P(SyncMachine, MachinePacketSeconds,
                         ::testing::ValuesIn(test_support::outside_numbers(86'400, true)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

}  // namespace
}  // namespace lw::multisync
