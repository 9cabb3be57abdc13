/*
 * Runs a TimelineTracker through tables of steps and compares what comes back after each one. A
 * Case is a list of Steps; Script passes each step's Input to apply, which calls the matching
 * tracker method, then checks the returned reports, the captured log text and, where asked, the
 * state. One tracker lives for the whole case, so a step's expectation depends on the steps before
 * it and their order matters. Times are plain millisecond numbers carried by the steps, so the
 * 3000 ms timeout is tested without waiting. Small builders write the expected reports and common
 * steps, and the PrintTo overloads make a mismatch readable.
 */
#include "lw/timeline/tracker.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"

// Scripted step tables: each case starts a fresh tracker (Idle, gate open,
// default settings) and runs its steps in order; every step names its input,
// the reports it must return, the log messages it must emit (all of them, in
// order) and optionally the state it must leave.

namespace lw::timeline {

// The PrintTo overloads for report types sit in lw::timeline, not in the unnamed namespace below,
// because GoogleTest finds them by argument-dependent lookup in the namespace of the printed type.
// Moved into the unnamed namespace, they would no longer be found.
void PrintTo(const TimelineStart& r, std::ostream* os) {
  *os << "Start{" << r.media.media_id << ", " << r.instance_id << ", t=" << r.observed_lw_ms
      << ", p=" << r.position_ms << ", rate=" << r.rate << ", " << wire_word(r.timeline_kind) << ", "
      << wire_word(r.reason) << "}";
}
void PrintTo(const TimelineUpdate& r, std::ostream* os) {
  *os << "Update{" << r.instance_id << ", corr=";
  // A missing correction prints as "none" so that it cannot be mistaken for a correction of 0.
  // Pause and resume expect no value here, while drift and seek expect a signed one.
  if (r.correction_ms) *os << *r.correction_ms; else *os << "none";
  *os << ", t=" << r.observed_lw_ms << ", p=" << r.position_ms << ", rate=" << r.rate << ", " << wire_word(r.reason)
      << "}";
}
// A stop without an instance id is a normal result, for example when a media is withheld while
// nothing runs, so it prints "none" instead of reading an empty optional.
void PrintTo(const TimelineStop& r, std::ostream* os) {
  *os << "Stop{" << r.instance_id.value_or("none") << ", " << wire_word(r.reason) << "}";
}
void PrintTo(const WithheldEnded&, std::ostream* os) { *os << "WithheldEnded"; }
// Forwards to the overload for the alternative the report holds. A new alternative needs its own
// PrintTo: without one, the call in the visitor would convert the value back to TimelineReport and
// call this function again without end.
void PrintTo(const TimelineReport& r, std::ostream* os) {
  std::visit([os](const auto& v) { PrintTo(v, os); }, r);
}

namespace {

// Given both to the tracker and to instance_id_for, so ids built by the tests equal the ones the
// tracker makes. Using a different run id in either place would break each expectation that names
// an instance.
constexpr const char* kRun = "01J0RUN0000000000000000000";

// These texts must match the tracker's messages character for character, since Script compares
// whole strings. This one is expected for a start of either reason, media change or media became
// ready.
const char* const kStart = "timeline start";
// Expected when a media becomes the withheld one, through a sample or a cue. Replacing withheld A
// by B through a sample logs this line but returns no report, while doing it through a cue logs it
// and returns another stop. Repeating the same withheld media is silent.
const char* const kWithheld = "timeline withheld: media not ready on this connector";
// Expected once per held start, not once per sample: a second ready sample of the same media with
// the gate shut adds no line. Once the held start has expired or been dropped, the next attempt
// logs again.
const char* const kStartHeld = "timeline start held: clock not locked; sends on the first sample after it locks";
// Only a hold from the player logs its pause. A pause found from still samples returns the same
// kind of report with no log line.
const char* const kHoldPause = "timeline pause: player holds";
const char* const kStopPlayer = "timeline stop: player stopped";
const char* const kWithheldStopPlayer = "withheld item ended: player stopped";
// Silence and a player stop return the same source_idle report, so the log text is what tells the
// two apart in these tables.
const char* const kStopSilence = "timeline stop: no samples for this media";
// Belongs to the silence check only. A late ready message that finds the withheld item expired
// ends it with a WithheldEnded report and no log line, and leaves the tracker Idle rather than
// Stopped.
const char* const kWithheldSilence = "withheld item ended: no samples";
// Expected only when the verdict flips from open to shut. Lost followed by the default quality
// keeps the gate shut, so the second update is silent.
const char* const kGateShut = "clock gate shut: timeline anchors held until the clock locks";
const char* const kGateOpen = "clock gate open: timeline anchors flow again";
// Logged for the first re-assertion that meets a shut gate. Another request while one is pending
// adds nothing, and the pending one goes out with the first sample after the gate opens.
const char* const kReassertHeld = "timeline re-assert held: clock not locked; sends on the first sample after it locks";
// Logged when the repeated Start goes out, either directly from reassert_timeline or from a sample
// that settles a pending re-assertion.
const char* const kReasserted = "timeline re-asserted";
// Marking the same instance a second time still returns true but does not log again, because the
// re-assertion is already pending.
const char* const kMarked = "timeline anchor went out on a clock that had dropped; re-asserting on the next good sample";
// An ignored sample changes nothing, not even the time of the last sample. With a good sample at
// 10100 and bad ones up to 10500, the instance still ends at 13101.
const char* const kSampleIgnored = "timeline sample ignored: position is not a finite, non-negative number";
// The hold itself still counts: an infinite position logs this line and then pauses at the anchor
// position. A NaN position also pauses at the anchor, but without this line.
const char* const kHoldIgnored = "timeline hold position ignored: not a finite, non-negative number";

// Differs from kLost only in the lock state, so a change of verdict between the two can come from
// nothing else.
const clock::ClockQuality kLocked{5.0, 1.0, 1000, clock::LockState::Locked};
const clock::ClockQuality kLost{5.0, 1.0, 1000, clock::LockState::Lost};
// The quality before anything is known also shuts the gate. A fresh tracker nevertheless starts
// with the gate open, so it shuts only once this value is passed in.
const clock::ClockQuality kAcquiring = clock::default_quality();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Used for inputs and for expected reports alike, so both sides carry the same descriptor with its
// optional fields empty.
MediaDescriptor media(const std::string& id) { return MediaDescriptor{id, std::nullopt, std::nullopt}; }
std::string id(const std::string& m, std::uint64_t seq) { return instance_id_for(kRun, m, seq); }

// ---- inputs ----
struct SampleIn { std::string media; double pos; std::int64_t t; bool not_ready = false; std::uint64_t seq = 1; };
// A ready cue changes nothing in any state the tables try. A cue that is not ready withholds its
// media and ends a running instance with a stop that names it; repeating it for the media already
// withheld is silent.
struct CuedIn { std::string media; bool not_ready; std::int64_t t; };
// Pauses the active media at the larger of the anchor position and `pos`: with the anchor at
// 10000, a hold at 9000 pauses at 10000 and one at 10100 pauses at 10100. It is ignored for
// another media, outside Active or when already paused. With the gate shut it reports nothing, but
// the first still sample after the gate opens then pauses.
struct HeldIn { std::string media; double pos; std::int64_t t; };
// Also drops a held start. From Idle the state stays Idle with no report, and a second stop while
// Stopped is quiet too.
struct StoppedIn { std::int64_t t; };
// The limit is strict: with the last sample at 10000, 13000 keeps the instance and 13001 ends it.
// The same limit applies to a withheld item and to a held start, and a held start expires without
// report or log.
struct SilenceIn { std::int64_t now; };
// Starts a withheld media without waiting for a sample, extrapolating its last position at normal
// speed. From 1000 at 10000, ready at 12000 gives 3000. A time before the last sample would go
// negative (8000 gives -1000) and is reported as 0. Past the 3000 ms limit the item just ends.
struct ReadyIn { std::string media; std::int64_t now; std::uint64_t seq = 1; };
// Opening the gate sends nothing by itself. A held start, pause, correction or re-assertion goes
// out with the next fitting sample or request, carrying that later time and position.
struct GateIn { clock::ClockQuality quality; };
// Repeats the current situation. A running instance gives a Start at `now` with the extrapolated
// position: anchor 10100 at 10100 gives 10400 at 10400. A paused one gives rate 0 at the pause
// position, and one whose samples stand still gives its last sample. Withheld and Stopped repeat
// their stop without an id, gate open or shut; Idle gives nothing.
struct ReassertIn { std::int64_t now; };
// `want` is the returned bool, which is true only for the id of the running instance. Unknown ids
// and the id of a replaced instance are refused without a log line.
struct MarkIn { std::string instance_id; bool want; };
using Input = std::variant<SampleIn, CuedIn, HeldIn, StoppedIn, SilenceIn, ReadyIn, GateIn, ReassertIn, MarkIn>;

enum class Kind { idle, active, withheld, stopped };

// Designated initialisers must follow the order of these fields, so a new field belongs where
// existing steps still compile, normally at the end.
struct Step {
  Input in;
  // Leaving out `want` or `logs` is a strict expectation: the step must then return no report and
  // log nothing. The optional fields below work the other way round, and an empty one is not
  // checked.
  TimelineReports want = {};
  std::vector<std::string> logs = {};
  std::optional<Kind> state = {};
  // A held start is kept beside the state and does not change it: it can exist while the tracker
  // is Idle, Active, Withheld or Stopped.
  std::optional<bool> held_start = {};  // whether a held start exists afterwards
  // Setting this also demands that the tracker is Active, as the flag exists only there.
  std::optional<bool> paused = {};      // the Active state's flag afterwards
};

struct Case {
  // Becomes part of the test's name through case_name, so it must be unique within its suite and
  // hold only letters, digits and underscores.
  const char* name;
  std::vector<Step> steps;
};
// Prints just the name. Without this overload GoogleTest would fall back to dumping the raw bytes
// of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// ---- expected reports ----
TimelineReport start(const std::string& m, std::uint64_t seq, std::int64_t t, double p,
                     TimelineStartReason reason = TimelineStartReason::media_change, double rate = 1.0) {
  return TimelineStart{media(m), id(m, seq), t, p, rate, TimelineKind::item_relative, reason};
}
// For a withheld media that becomes ready itself, by a sample or a ready message. If a different
// media starts while one is withheld, or a media starts from Stopped, the reason is media_change,
// though WithheldEnded still comes first.
TimelineReport became_ready(const std::string& m, std::uint64_t seq, std::int64_t t, double p) {
  return start(m, seq, t, p, TimelineStartReason::media_became_ready);
}
TimelineReport update(const std::string& instance, std::optional<double> corr, std::int64_t t, double p, double rate,
                      TimelineUpdateKind kind) {
  return TimelineUpdate{instance, corr, t, p, rate, kind};
}
// Expected on the third still sample in a row, where still means at most 1.0 away from the
// previous sample. After 10100, the samples 10100.5, 10101.5 and 10102 pause at 10102. A moving
// sample sets the count back to zero.
TimelineReport pause(const std::string& instance, std::int64_t t, double p) {
  return update(instance, std::nullopt, t, p, 0.0, TimelineUpdateKind::pause);
}
// Expected when a sample has moved away from the paused position: paused at 10102, 10102.5 stays
// paused and 10104 resumes. If the gate is shut the pause stays, and later samples are still
// measured against the paused position.
TimelineReport resume(const std::string& instance, std::int64_t t, double p) {
  return update(instance, std::nullopt, t, p, 1.0, TimelineUpdateKind::resume);
}
// The first moving sample after a start is corrected when it is more than 30 off: 10540 at 10500
// gives 40, while exactly 30 passes. Later the median of the last five residuals must be beyond
// 100 twice in a row. Residuals 0, 150, 150, 150 have medians 0, 75, 150, 150, so the fourth
// sample reports 150. The reported sample becomes the new anchor.
TimelineReport drift(const std::string& instance, double corr, std::int64_t t, double p) {
  return update(instance, corr, t, p, 1.0, TimelineUpdateKind::position_residual_threshold);
}
// Same detection as drift, but for a median more than 300 behind: -300.5 is a seek and -300 is
// still drift. A forward jump stays drift however large, as the case with +5000 shows. For -400 at
// 10300 the prediction is 10300 and the reported position 9900.
TimelineReport seek(const std::string& instance, double corr, std::int64_t t, double p) {
  return update(instance, corr, t, p, 1.0, TimelineUpdateKind::seek);
}
// Pass nullopt when no instance is running: withholding from Idle or Stopped, ending a withheld
// item, and repeating a stop through a re-assertion. A stop that ends a running instance must
// carry its id.
TimelineReport stop(std::optional<std::string> instance, TimelineStopReason reason) {
  return TimelineStop{std::move(instance), reason};
}
// Comes before the Start in the same batch when playback begins from Withheld or Stopped. The
// order matters because the reports are compared as a sequence.
TimelineReport ended() { return WithheldEnded{}; }

const auto kNotReady = TimelineStopReason::media_not_ready;
// Shared by a player stop and by silence.
const auto kIdleStop = TimelineStopReason::source_idle;

// The common opening: media A starts at 10000 ms at position 10000 (seq 1).
const std::string A1 = id("A", 1);
// Position and time are equal on purpose: an on-time sample at 10500 has position 10500, so a
// residual can be read off as position minus time. The sequence number is left at its default of
// 1, which A1 relies on.
Step start_a() {
  return {.in = SampleIn{"A", 10000.0, 10000}, .want = {start("A", 1, 10000, 10000.0)}, .logs = {kStart},
          .state = Kind::active};
}
// A moving sample of A at `t` whose residual against the opening anchor is `r`.
Step moving_a(std::int64_t t, double r, TimelineReports want = {}, std::vector<std::string> logs = {}) {
  // For t = 10200 and r = 150 the position is 10000 + 200 + 150 = 10350. Consecutive calls must
  // give positions more than 1.0 apart, or the tracker counts the sample as still. After a
  // re-anchor `r` is no longer the residual the tracker sees: with the anchor at 10550 for 10400,
  // an on-time sample at 10500 is 10650, which needs r = 150.
  return {.in = SampleIn{"A", 10000.0 + double(t - 10000) + r, t}, .want = std::move(want), .logs = std::move(logs)};
}
// Leaves A withheld with last position 1000 at 10000, the base for the ready and silence cases. It
// fits only a tracker with no running instance, since the expected stop has no id. A shut gate
// makes no difference, because stops are not gated.
Step withhold_a() {
  return {.in = SampleIn{"A", 1000.0, 10000, true}, .want = {stop(std::nullopt, kNotReady)}, .logs = {kWithheld},
          .state = Kind::withheld};
}
// `logs` has no default, so each gate change must say whether the verdict flips. A first kLocked
// on a fresh tracker expects none, since the gate is already open.
Step gate(clock::ClockQuality q, std::vector<std::string> logs) { return {.in = GateIn{q}, .logs = std::move(logs)}; }

// Reduces the state to a label so that tables need not build whole state objects. The last branch
// takes whatever is left, so a new state would be reported as stopped until it gets its own
// branch.
Kind kind_of(const TrackerState& s) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, IdleState>) return Kind::idle;
        else if constexpr (std::is_same_v<T, ActiveState>) return Kind::active;
        else if constexpr (std::is_same_v<T, WithheldState>) return Kind::withheld;
        else return Kind::stopped;
      },
      s);
}

// Calls exactly one tracker method per step. A new input type needs a branch before the final
// else, which is written for MarkIn and reads its fields.
TimelineReports apply(TimelineTracker& tr, const Input& in) {
  // The lambda spells out its return type because the visitor must return the same type for each
  // input, and `return {}` gives the compiler nothing to deduce from.
  return std::visit(
      [&tr](const auto& v) -> TimelineReports {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SampleIn>) {
          return tr.on_sample(TimelineSample{media(v.media), v.pos, v.t}, v.not_ready, v.seq);
        } else if constexpr (std::is_same_v<T, CuedIn>) {
          return tr.on_media_cued(media(v.media), v.not_ready, v.t);
        } else if constexpr (std::is_same_v<T, HeldIn>) {
          return tr.on_player_held(media(v.media), v.pos, v.t);
        } else if constexpr (std::is_same_v<T, StoppedIn>) {
          return tr.on_player_stopped(v.t);
        } else if constexpr (std::is_same_v<T, SilenceIn>) {
          return tr.check_sample_silence(v.now);
        } else if constexpr (std::is_same_v<T, ReadyIn>) {
          return tr.on_media_ready(v.media, v.now, v.seq);
        } else if constexpr (std::is_same_v<T, GateIn>) {
          // This call returns no reports, so the empty list matches a step without `want`; its
          // effect shows in the logs and in later steps.
          tr.update_clock_gate(v.quality);
          return {};
        } else if constexpr (std::is_same_v<T, ReassertIn>) {
          return tr.reassert_timeline(v.now);
        } else {
          // The result is a bool and not a report, so it is checked here instead of in Script.
          // EXPECT is needed because the ASSERT macros return without a value and do not compile
          // in a function that returns one.
          EXPECT_EQ(tr.mark_anchor_reassert(v.instance_id), v.want) << "mark_anchor_reassert(" << v.instance_id << ")";
          return {};
        }
      },
      in);
}

class TrackerSteps : public ::testing::TestWithParam<Case> {};

// Runs once per Case. Steps after a failed EXPECT still run on the same tracker, so the first
// failing step is the one to look at; later failures may only follow from it.
TEST_P(TrackerSteps, Script) {
  TimelineTracker tracker(kRun);
  // Collects log records for as long as it is in scope, so it is declared outside the loop and
  // emptied for each step.
  log::ScopedCapture capture;
  int n = 0;
  for (const Step& step : GetParam().steps) {
    // Adds the step number, counted from 1, to each failure inside this iteration. The tables give
    // steps no names, so this is the way to find the failing one.
    SCOPED_TRACE("step " + std::to_string(++n));
    // Must come before apply: otherwise lines from earlier steps would be compared again and
    // `logs` would no longer describe this step alone.
    capture.clear();
    // The input is applied here, so the log and state checks have to follow it. Reports are
    // compared in order and in number.
    EXPECT_EQ(apply(tracker, step.in), step.want);
    std::vector<std::string> logs;
    // Only the message text is kept; other contents of a log record are not compared by these
    // tests.
    for (const auto& r : capture.records()) logs.push_back(r.message);
    EXPECT_EQ(logs, step.logs);
    if (step.state) {
      EXPECT_EQ(kind_of(tracker.state()), *step.state);
    }
    // Checks only that a held start exists, not which media or sequence number it holds.
    if (step.held_start) {
      EXPECT_EQ(tracker.held_start().has_value(), *step.held_start);
    }
    if (step.paused) {
      const auto* active = std::get_if<ActiveState>(&tracker.state());
      // ASSERT rather than EXPECT, because the next line reads through the pointer. A failure ends
      // the whole case, and its remaining steps do not run.
      ASSERT_NE(active, nullptr);
      EXPECT_EQ(active->paused, *step.paused);
    }
  }
}

// Without this generator GoogleTest would number the cases, and a single one could not be selected
// by its name in a filter.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// ---- instance life cycle ----------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Lifecycle, TrackerSteps, ::testing::Values(
    Case{"IdleReadySampleStartsWithSequenceNumber", {
        {.in = SampleIn{"A", 1234.5, 10000, false, 7}, .want = {start("A", 7, 10000, 1234.5)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"IdleNotReadyWithholdsThenQuiet", {
        withhold_a(),
        {.in = SampleIn{"A", 1100.0, 10100, true}, .state = Kind::withheld},
        // A second not-ready media replaces the withheld one without a report.
        {.in = SampleIn{"B", 50.0, 10200, true}, .logs = {kWithheld}, .state = Kind::withheld},
        {.in = ReadyIn{"A", 10300}, .state = Kind::withheld},
        {.in = ReadyIn{"B", 10300, 4}, .want = {ended(), became_ready("B", 4, 10300, 150.0)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"IdleReadySampleWithGateShutIsHeld", {
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"A", 0.0, 10000}, .logs = {kStartHeld}, .state = Kind::idle, .held_start = true},
        {.in = SampleIn{"A", 100.0, 10100}, .state = Kind::idle, .held_start = true},
        gate(kLocked, {kGateOpen}),
        {.in = SampleIn{"A", 200.0, 10200, false, 3}, .want = {start("A", 3, 10200, 200.0)}, .logs = {kStart},
         .state = Kind::active, .held_start = false},
    }},
    Case{"CuedReadyDoesNothing", {
        {.in = CuedIn{"A", false, 9000}, .state = Kind::idle},
        start_a(),
        {.in = CuedIn{"B", false, 10050}, .state = Kind::active},
        {.in = CuedIn{"A", false, 10060}, .state = Kind::active},
    }},
    Case{"IdleCuedNotReadyWithholds", {
        {.in = CuedIn{"A", true, 9000}, .want = {stop(std::nullopt, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld},
        {.in = CuedIn{"A", true, 9100}, .state = Kind::withheld},
        {.in = CuedIn{"B", true, 9200}, .want = {stop(std::nullopt, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld},
    }},
    Case{"ActiveCuedNotReadyStopsTheInstance", {
        start_a(),
        {.in = CuedIn{"B", true, 10100}, .want = {stop(A1, kNotReady)}, .logs = {kWithheld}, .state = Kind::withheld},
    }},
    Case{"StoppedCuedNotReadyWithholds", {
        start_a(),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}, .state = Kind::stopped},
        {.in = CuedIn{"B", true, 10200}, .want = {stop(std::nullopt, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld},
    }},
    Case{"OtherReadyMediaReplacesInstanceWithoutStop", {
        start_a(),
        {.in = SampleIn{"B", 0.0, 10100, false, 2}, .want = {start("B", 2, 10100, 0.0)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"OtherNotReadyMediaStopsTheInstance", {
        start_a(),
        {.in = SampleIn{"B", 0.0, 10100, true, 2}, .want = {stop(A1, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld},
    }},
    Case{"OtherReadyMediaWithGateShutKeepsInstance", {
        start_a(),
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"B", 0.0, 10100, false, 2}, .logs = {kStartHeld}, .state = Kind::active, .held_start = true},
        {.in = ReassertIn{10200}, .logs = {kReassertHeld}, .state = Kind::active},
    }},
    Case{"WithheldSameMediaReadyStarts", {
        withhold_a(),
        {.in = SampleIn{"A", 1500.0, 10500, false, 9}, .want = {ended(), became_ready("A", 9, 10500, 1500.0)},
         .logs = {kStart}, .state = Kind::active},
    }},
    Case{"WithheldSameMediaReadyGateShutHeldUntilOpen", {
        withhold_a(),
        gate(kAcquiring, {kGateShut}),
        {.in = SampleIn{"A", 1500.0, 10500, false, 2}, .logs = {kStartHeld}, .state = Kind::withheld},
        {.in = SampleIn{"A", 1600.0, 10600, false, 3}, .state = Kind::withheld},
        // The last sample moved on while held: silence counts from 10600.
        {.in = SilenceIn{13600}, .state = Kind::withheld},
        gate(kLocked, {kGateOpen}),
        {.in = SampleIn{"A", 1700.0, 10700, false, 4}, .want = {ended(), became_ready("A", 4, 10700, 1700.0)},
         .logs = {kStart}, .state = Kind::active},
    }},
    Case{"WithheldOtherReadyMediaStartsAfterEnd", {
        withhold_a(),
        {.in = SampleIn{"B", 0.0, 10100, false, 2}, .want = {ended(), start("B", 2, 10100, 0.0)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"WithheldCuedOtherNotReadyStopsAgain", {
        withhold_a(),
        {.in = CuedIn{"A", true, 10100}, .state = Kind::withheld},
        {.in = CuedIn{"B", true, 10200}, .want = {stop(std::nullopt, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld},
    }},
    Case{"StoppedSampleNotReadyWithholds", {
        start_a(),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}},
        {.in = SampleIn{"B", 0.0, 10200, true}, .want = {stop(std::nullopt, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld},
    }},
    Case{"StoppedSampleReadyStartsAfterEnd", {
        start_a(),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}},
        {.in = SampleIn{"A", 0.0, 10200, false, 5}, .want = {ended(), start("A", 5, 10200, 0.0)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"StoppedSampleReadyGateShutStaysStopped", {
        start_a(),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}},
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"A", 0.0, 10200}, .logs = {kStartHeld}, .state = Kind::stopped, .held_start = true},
        {.in = ReassertIn{10300}, .want = {stop(std::nullopt, kIdleStop)}, .state = Kind::stopped},
        // A player stop while Stopped reports nothing but drops the held start.
        {.in = StoppedIn{10400}, .state = Kind::stopped, .held_start = false},
    }},
    Case{"PlayerStopWhileActive", {
        start_a(),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}, .state = Kind::stopped},
        {.in = StoppedIn{10200}, .state = Kind::stopped},
        {.in = SilenceIn{99000}, .state = Kind::stopped},
    }},
    Case{"PlayerStopWhileWithheld", {
        withhold_a(),
        {.in = StoppedIn{10100}, .want = {stop(std::nullopt, kIdleStop)}, .logs = {kWithheldStopPlayer},
         .state = Kind::stopped},
    }},
    Case{"PlayerStopWhileIdleDropsHeldStart", {
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"A", 0.0, 10000}, .logs = {kStartHeld}, .held_start = true},
        {.in = StoppedIn{10100}, .state = Kind::idle, .held_start = false},
        {.in = StoppedIn{10200}, .state = Kind::idle},
    }},
    Case{"WithholdDropsHeldStart", {
        start_a(),
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"B", 0.0, 10100}, .logs = {kStartHeld}, .held_start = true},
        {.in = SampleIn{"C", 0.0, 10200, true}, .want = {stop(A1, kNotReady)}, .logs = {kWithheld},
         .state = Kind::withheld, .held_start = false},
    }}
), case_name);

// ---- silence and readiness timeouts (strictly longer than 3000 ms) ----------

INSTANTIATE_TEST_SUITE_P(Timeouts, TrackerSteps, ::testing::Values(
    Case{"ActiveSilenceExactlyTimeoutKeeps", {
        start_a(),
        {.in = SilenceIn{13000}, .state = Kind::active},
        {.in = SilenceIn{13001}, .want = {stop(A1, kIdleStop)}, .logs = {kStopSilence}, .state = Kind::stopped},
        {.in = SilenceIn{20000}, .state = Kind::stopped},
    }},
    Case{"ActiveSilenceCountsFromLastSample", {
        start_a(),
        moving_a(12000, 0.0),
        {.in = SilenceIn{15000}, .state = Kind::active},
        {.in = SilenceIn{15001}, .want = {stop(A1, kIdleStop)}, .logs = {kStopSilence}, .state = Kind::stopped},
    }},
    Case{"WithheldSilence", {
        withhold_a(),
        {.in = SilenceIn{13000}, .state = Kind::withheld},
        {.in = SilenceIn{13001}, .want = {stop(std::nullopt, kIdleStop)}, .logs = {kWithheldSilence},
         .state = Kind::stopped},
    }},
    Case{"HeldStartExpires", {
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"A", 0.0, 10000}, .logs = {kStartHeld}, .held_start = true},
        {.in = SilenceIn{13000}, .held_start = true},
        {.in = SilenceIn{13001}, .held_start = false, },
        // Expired: the next attempt is a new held start with its own log line.
        {.in = SampleIn{"A", 3000.0, 13002}, .logs = {kStartHeld}, .held_start = true},
    }},
    Case{"MediaReadyWithinTimeoutStartsExtrapolated", {
        withhold_a(),
        {.in = ReadyIn{"A", 12000, 6}, .want = {ended(), became_ready("A", 6, 12000, 3000.0)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"MediaReadyExactlyAtTimeoutStillStarts", {
        withhold_a(),
        {.in = ReadyIn{"A", 13000, 6}, .want = {ended(), became_ready("A", 6, 13000, 4000.0)}, .logs = {kStart},
         .state = Kind::active},
    }},
    Case{"MediaReadyPastTimeoutEndsWithheld", {
        withhold_a(),
        {.in = ReadyIn{"A", 13001, 6}, .want = {ended()}, .state = Kind::idle},
        {.in = ReadyIn{"A", 13002, 7}, .state = Kind::idle},
    }},
    Case{"MediaReadyIgnoredOutsideWithheld", {
        {.in = ReadyIn{"A", 10000}, .state = Kind::idle},
        start_a(),
        {.in = ReadyIn{"A", 10100}, .state = Kind::active},
    }},
    Case{"MediaReadyWithGateShutHoldsAndMovesLastSample", {
        withhold_a(),
        gate(kLost, {kGateShut}),
        {.in = ReadyIn{"A", 11000, 2}, .logs = {kStartHeld}, .state = Kind::withheld, .held_start = true},
        gate(kLocked, {kGateOpen}),
        // The held start recorded the extrapolated sample (2000 at 11000).
        {.in = ReadyIn{"A", 11500, 3}, .want = {ended(), became_ready("A", 3, 11500, 2500.0)}, .logs = {kStart},
         .state = Kind::active, .held_start = false},
    }},
    // The service time lies before the last sample: extrapolating backwards
    // must not report a negative position.
    Case{"MediaReadyBeforeLastSampleNeverNegative", {
        withhold_a(),
        {.in = ReadyIn{"A", 8000, 2}, .want = {ended(), became_ready("A", 2, 8000, 0.0)}, .logs = {kStart}},
    }}
), case_name);

// ---- the clock gate ---------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Gate, TrackerSteps, ::testing::Values(
    Case{"LogsOnlyWhenTheVerdictChanges", {
        gate(kLocked, {}),
        gate(kLost, {kGateShut}),
        gate(kLost, {}),
        gate(kAcquiring, {}),
        gate(kLocked, {kGateOpen}),
        gate(kLocked, {}),
    }},
    Case{"StopsAreNotGated", {
        start_a(),
        gate(kLost, {kGateShut}),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}},
    }},
    Case{"WithholdIsNotGated", {
        gate(kLost, {kGateShut}),
        withhold_a(),
        {.in = ReassertIn{10100}, .want = {stop(std::nullopt, kNotReady)}, .state = Kind::withheld},
    }}
), case_name);

// ---- samples of the active media: pause, resume, drift, seek -----------------

INSTANTIATE_TEST_SUITE_P(ActiveSamples, TrackerSteps, ::testing::Values(
    Case{"ThreeStillSamplesPauseAndMovingResumes", {
        start_a(),
        moving_a(10100, 0.0),
        {.in = SampleIn{"A", 10100.5, 10200}},
        {.in = SampleIn{"A", 10101.5, 10300}},  // moved exactly 1.0: still
        {.in = SampleIn{"A", 10102.0, 10400}, .want = {pause(A1, 10400, 10102.0)}, .paused = true},
        {.in = SampleIn{"A", 10102.5, 10500}, .paused = true},
        {.in = SampleIn{"A", 10104.0, 10600}, .want = {resume(A1, 10600, 10104.0)}, .paused = false},
        // Resumed anchor (10600, 10104): on time.
        {.in = SampleIn{"A", 10204.0, 10700}},
    }},
    Case{"MovingSampleResetsStillCount", {
        start_a(),
        moving_a(10100, 0.0),
        {.in = SampleIn{"A", 10100.0, 10200}},
        {.in = SampleIn{"A", 10100.0, 10300}},
        {.in = SampleIn{"A", 10400.0, 10400}},  // moving again (on time)
        {.in = SampleIn{"A", 10400.0, 10500}},
        {.in = SampleIn{"A", 10400.0, 10600}, .paused = false},
        {.in = SampleIn{"A", 10400.0, 10700}, .want = {pause(A1, 10700, 10400.0)}, .paused = true},
    }},
    Case{"PauseWaitsForOpenGate", {
        start_a(),
        moving_a(10100, 0.0),
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"A", 10100.0, 10200}},
        {.in = SampleIn{"A", 10100.0, 10300}},
        {.in = SampleIn{"A", 10100.0, 10400}, .paused = false},
        gate(kLocked, {kGateOpen}),
        {.in = SampleIn{"A", 10100.0, 10500}, .want = {pause(A1, 10500, 10100.0)}, .paused = true},
    }},
    Case{"ResumeWaitsForOpenGateAgainstPausedPosition", {
        start_a(),
        {.in = HeldIn{"A", 10000.0, 10100}, .want = {pause(A1, 10100, 10000.0)}, .logs = {kHoldPause},
         .paused = true},
        gate(kLost, {kGateShut}),
        {.in = SampleIn{"A", 10200.0, 10200}, .paused = true},
        gate(kLocked, {kGateOpen}),
        // Measured against the paused position, not the withheld moving one.
        {.in = SampleIn{"A", 10200.5, 10300}, .want = {resume(A1, 10300, 10200.5)}, .paused = false},
    }},
    Case{"HoldBehindAnchorPausesAtAnchor", {
        start_a(),
        {.in = HeldIn{"A", 9000.0, 10100}, .want = {pause(A1, 10100, 10000.0)}, .logs = {kHoldPause},
         .paused = true},
        {.in = HeldIn{"A", 12000.0, 10200}, .paused = true},
    }},
    Case{"HoldAheadPausesAtItsPosition", {
        start_a(),
        {.in = HeldIn{"A", 10100.0, 10100}, .want = {pause(A1, 10100, 10100.0)}, .logs = {kHoldPause}},
    }},
    Case{"HoldOfOtherMediaOrOutsideActiveIsIgnored", {
        {.in = HeldIn{"A", 100.0, 9000}, .state = Kind::idle},
        start_a(),
        {.in = HeldIn{"B", 100.0, 10100}, .paused = false},
    }},
    Case{"HoldWithGateShutLetsNextStillSamplePause", {
        start_a(),
        gate(kLost, {kGateShut}),
        {.in = HeldIn{"A", 10050.0, 10100}, .paused = false},
        gate(kLocked, {kGateOpen}),
        {.in = SampleIn{"A", 10050.0, 10200}, .want = {pause(A1, 10200, 10050.0)}, .paused = true},
    }},
    Case{"FirstMovingSampleOffBy40IsCorrected", {
        start_a(),
        {.in = SampleIn{"A", 10540.0, 10500}, .want = {drift(A1, 40.0, 10500, 10540.0)}},
        // Re-anchored at (10500, 10540) and the check is spent.
        {.in = SampleIn{"A", 10680.0, 10600}},
    }},
    Case{"FirstMovingSampleOffByExactly30Passes", {
        start_a(),
        moving_a(10500, 30.0),
        moving_a(10600, -30.0),
    }},
    Case{"FirstSampleCheckWaitsForOpenGate", {
        start_a(),
        gate(kLost, {kGateShut}),
        moving_a(10100, 40.0),
        gate(kLocked, {kGateOpen}),
        moving_a(10200, 40.0, {drift(A1, 40.0, 10200, 10240.0)}),
    }},
    Case{"SecondDeviatingMedianReanchors", {
        start_a(),
        moving_a(10100, 0.0),    // median 0
        moving_a(10200, 150.0),  // median 75
        moving_a(10300, 150.0),  // median 150: first deviation
        moving_a(10400, 150.0, {drift(A1, 150.0, 10400, 10550.0)}),
        {.in = SampleIn{"A", 10650.0, 10500}},  // on time against the new anchor
    }},
    Case{"MedianFarBehindIsSeek", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, -400.0),  // median -200 already deviates
        moving_a(10300, -400.0, {seek(A1, -400.0, 10300, 9900.0)}),
    }},
    Case{"MedianModeratelyBehindIsResidual", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, -250.0),
        moving_a(10300, -250.0, {drift(A1, -250.0, 10300, 10050.0)}),
    }},
    Case{"MedianJustPastSeekThresholdIsSeek", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, -300.5),
        moving_a(10300, -300.5, {seek(A1, -300.5, 10300, 9999.5)}),
    }},
    Case{"MedianAtSeekThresholdIsResidual", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, -300.0),
        moving_a(10300, -300.0, {drift(A1, -300.0, 10300, 10000.0)}),
    }},
    Case{"LargeForwardJumpIsResidual", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, 5000.0),
        moving_a(10300, 5000.0, {drift(A1, 5000.0, 10300, 15300.0)}),
    }},
    Case{"MedianWithinThresholdResetsDeviationCount", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, 150.0),
        moving_a(10300, 150.0),  // deviation 1
        moving_a(10400, 0.0),    // median 75: count back to 0
        moving_a(10500, 150.0),  // median 150: deviation 1 again, no report
    }},
    Case{"MedianAtThresholdIsNoDeviation", {
        start_a(),
        moving_a(10100, 0.0),
        moving_a(10200, 100.0),
        moving_a(10300, 100.0),
        moving_a(10400, 100.0),
    }},
    Case{"WindowSlidesOverFiveResiduals", {
        start_a(),
        moving_a(10100, 0.0), moving_a(10200, 0.0), moving_a(10300, 0.0), moving_a(10400, 0.0),
        moving_a(10500, 0.0), moving_a(10600, 150.0), moving_a(10700, 150.0),
        moving_a(10800, 150.0),  // window [0 0 150 150 150]: deviation 1
        moving_a(10900, 150.0, {drift(A1, 150.0, 10900, 11050.0)}),
    }},
    Case{"DeviationWaitsForOpenGate", {
        start_a(),
        moving_a(10100, 0.0),
        gate(kLost, {kGateShut}),
        moving_a(10200, 150.0),
        moving_a(10300, 150.0),
        moving_a(10400, 150.0),
        gate(kLocked, {kGateOpen}),
        moving_a(10500, 150.0, {drift(A1, 150.0, 10500, 10650.0)}),
    }}
), case_name);

// ---- re-assertion -------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(Reassert, TrackerSteps, ::testing::Values(
    Case{"IdleReassertsNothing", {
        {.in = ReassertIn{10000}, .state = Kind::idle},
    }},
    Case{"WithheldReassertsItsStop", {
        withhold_a(),
        {.in = ReassertIn{10100}, .want = {stop(std::nullopt, kNotReady)}, .state = Kind::withheld},
    }},
    Case{"StoppedReassertsItsStop", {
        start_a(),
        {.in = StoppedIn{10100}, .want = {stop(A1, kIdleStop)}, .logs = {kStopPlayer}},
        {.in = ReassertIn{10200}, .want = {stop(std::nullopt, kIdleStop)}, .state = Kind::stopped},
    }},
    Case{"ActiveReassertsExtrapolatedAnchor", {
        start_a(),
        moving_a(10100, 0.0),
        {.in = ReassertIn{10400}, .want = {start("A", 1, 10400, 10400.0)}, .logs = {kReasserted}},
        // The re-asserted anchor is the new prediction.
        {.in = SampleIn{"A", 10500.0, 10500}},
    }},
    Case{"PausedReassertsRateZeroAtPausePosition", {
        start_a(),
        {.in = HeldIn{"A", 10100.0, 10100}, .want = {pause(A1, 10100, 10100.0)}, .logs = {kHoldPause}},
        {.in = ReassertIn{12000},
         .want = {start("A", 1, 12000, 10100.0, TimelineStartReason::media_change, 0.0)}, .logs = {kReasserted}},
    }},
    Case{"StillSamplesReassertLastSample", {
        start_a(),
        moving_a(10100, 0.0),
        {.in = SampleIn{"A", 10100.0, 10200}},
        {.in = ReassertIn{11000}, .want = {start("A", 1, 10200, 10100.0)}, .logs = {kReasserted}},
    }},
    Case{"ReassertBeforeAnchorNeverNegative", {
        {.in = SampleIn{"A", 100.0, 10000}, .want = {start("A", 1, 10000, 100.0)}, .logs = {kStart}},
        {.in = ReassertIn{9000}, .want = {start("A", 1, 9000, 0.0)}, .logs = {kReasserted}},
    }},
    Case{"ShutGateHoldsReassertUntilNextSample", {
        start_a(),
        gate(kLost, {kGateShut}),
        {.in = ReassertIn{10100}, .logs = {kReassertHeld}},
        {.in = ReassertIn{10200}},  // already pending: no second line
        moving_a(10300, 0.0),       // gate still shut: nothing
        gate(kLocked, {kGateOpen}),
        moving_a(10400, 0.0, {start("A", 1, 10400, 10400.0)}, {kReasserted}),
        moving_a(10500, 0.0),  // pending cleared
    }},
    Case{"MarkedAnchorReassertsOnNextSample", {
        start_a(),
        {.in = MarkIn{A1, true}, .logs = {kMarked}},
        {.in = MarkIn{A1, true}},
        moving_a(10100, 0.0, {start("A", 1, 10100, 10100.0)}, {kReasserted}),
        moving_a(10200, 0.0),
    }},
    // The sample would correct the first-sample deviation with an Update; the
    // pending re-assertion replaces it by a Start carrying the new anchor.
    Case{"PendingReassertTurnsUpdateIntoStart", {
        start_a(),
        {.in = MarkIn{A1, true}, .logs = {kMarked}},
        {.in = SampleIn{"A", 10540.0, 10500}, .want = {start("A", 1, 10500, 10540.0)}, .logs = {kReasserted}},
    }},
    Case{"PendingReassertTurnsPauseIntoStart", {
        start_a(),
        moving_a(10100, 0.0),
        {.in = SampleIn{"A", 10100.0, 10200}},
        {.in = SampleIn{"A", 10100.0, 10300}},
        {.in = MarkIn{A1, true}, .logs = {kMarked}},
        {.in = SampleIn{"A", 10100.0, 10400},
         .want = {start("A", 1, 10400, 10100.0, TimelineStartReason::media_change, 0.0)}, .logs = {kReasserted},
         .paused = true},
    }},
    Case{"MarkWithUnknownOrOldIdIsRefusedSilently", {
        {.in = MarkIn{A1, false}},
        start_a(),
        {.in = MarkIn{id("A", 2), false}},
        {.in = MarkIn{"", false}},
        {.in = SampleIn{"B", 0.0, 10100, false, 2}, .want = {start("B", 2, 10100, 0.0)}, .logs = {kStart}},
        {.in = MarkIn{A1, false}},
    }},
    Case{"NewStartSupersedesPendingReassert", {
        start_a(),
        {.in = MarkIn{A1, true}, .logs = {kMarked}},
        {.in = SampleIn{"B", 0.0, 10100, false, 2}, .want = {start("B", 2, 10100, 0.0)}, .logs = {kStart}},
        {.in = SampleIn{"B", 100.0, 10200}},
    }}
), case_name);

// ---- positions that must never reach the median or a report -------------------

INSTANTIATE_TEST_SUITE_P(BadPositions, TrackerSteps, ::testing::Values(
    Case{"NaNSampleIgnoredWhileIdle", {
        {.in = SampleIn{"A", kNaN, 10000}, .logs = {kSampleIgnored}, .state = Kind::idle},
    }},
    Case{"InfiniteAndNegativeSamplesIgnoredWhileActive", {
        start_a(),
        moving_a(10100, 0.0),
        {.in = SampleIn{"A", kInf, 10200}, .logs = {kSampleIgnored}},
        {.in = SampleIn{"A", -kInf, 10300}, .logs = {kSampleIgnored}},
        {.in = SampleIn{"A", -5.0, 10400}, .logs = {kSampleIgnored}},
        {.in = SampleIn{"A", kNaN, 10500}, .logs = {kSampleIgnored}},
        // None of them kept the instance alive: silence counts from 10100.
        {.in = SilenceIn{13100}, .state = Kind::active},
        {.in = SilenceIn{13101}, .want = {stop(A1, kIdleStop)}, .logs = {kStopSilence}},
    }},
    Case{"BadSampleOfAnotherMediaDoesNotWithhold", {
        start_a(),
        {.in = SampleIn{"B", kNaN, 10100, true}, .logs = {kSampleIgnored}, .state = Kind::active},
    }},
    Case{"InfiniteHoldPausesAtAnchor", {
        start_a(),
        {.in = HeldIn{"A", kInf, 10100}, .want = {pause(A1, 10100, 10000.0)}, .logs = {kHoldIgnored, kHoldPause}},
    }},
    Case{"NaNHoldPausesAtAnchorQuietly", {
        start_a(),
        {.in = HeldIn{"A", kNaN, 10100}, .want = {pause(A1, 10100, 10000.0)}, .logs = {kHoldPause}},
    }}
), case_name);

}  // namespace
}  // namespace lw::timeline
