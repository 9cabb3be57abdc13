/*
 * Feeds control frames as text to handle_control_frame and checks what each one logs, sends to the
 * writer, passes to the readiness and upload sinks, and changes in the session. FramesRig joins
 * one InboundContext to recording fakes, a manual clock and an unbounded writer channel. A test
 * calls frame() and then reads the effects; sent() empties the channel, so a second call shows
 * only what came since. Log checks need their ScopedCapture built before the frame is handled. The
 * last two suites put numbers of many sizes through the timers and the redial deadline.
 */
#include "lw/uplink/frames.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lw/clock/manual_clock.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/repeat.hpp"
#include "lw/test_support/outside_numbers.hpp"
#include "lw/uplink/timing.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;

// A fragment without braces that frames_msg puts between the type and the frame's own members.
const std::string kFramesEnv = R"("schema":1,"display_id":"d")";
const clock::ClockQuality kFramesLocked{5.0, 1.0, 1000, clock::LockState::Locked};
// Also the expiry written in frames_play, so those directives expire exactly at the rig's clock
// reading; the intake test shows them accepted all the same.
constexpr std::int64_t kFramesNow = 1'700'000'000'000;

// `members` must be empty or begin with a comma, because it follows the last envelope member
// directly.
std::string frames_msg(const std::string& type, const std::string& members) {
  return R"({"type":")" + type + R"(",)" + kFramesEnv + members + "}";
}
std::string frames_resync(const std::string& reason) {
  return frames_msg("source_resync_request", R"(,"reason":")" + reason + "\"");
}
// `policy` must hold at least one member: the text before it ends in a comma, and an empty policy
// would make the frame invalid JSON.
std::string frames_config(const std::string& policy) {
  return frames_msg("source_config", R"(,"timeline_policy":{"freshness_slack_ms":250,"max_holdover_ms":5000,)" +
                                         policy + "}");
}
std::string frames_disconnect(const std::string& reason, std::uint64_t retry) {
  return frames_msg("source_disconnect",
                    R"(,"reason":")" + reason + R"(","retry_after_ms":)" + std::to_string(retry));
}
// Only the directive id varies, which lets a test follow single directives through the intake.
std::string frames_play(const std::string& directive_id) {
  return frames_msg("source_play_directive",
                    R"(,"action":"play","directive_id":")" + directive_id +
                        R"(","media_id":"m","source_item_id":"i","expected_sequence_name":"S",)"
                        R"("sequence_ref":{"playlist_name":"P","playlist_revision":3,"index":1},)"
                        R"("enact":"after_current","expires_at_lw_ms":1700000000000,)"
                        R"("reason":"jukebox_request","origin_ref":"o")");
}

struct FramesReadiness final : MediaReadinessSink {
  // Both kinds of call go into one list, so their order relative to each other can be checked as
  // well.
  std::vector<std::string> calls;
  void mark_media_ready(const std::string& media_id) override { calls.push_back("ready " + media_id); }
  void replace_ready_media(const std::vector<std::string>& ready,
                           const std::vector<std::string_view>& catalogue) override {
    std::string call = "replace ready=";
    for (const std::string& id : ready) call += id + ",";
    call += " catalogue=";
    // std::string takes a string_view with += but has no operator+ for it before C++26, hence the
    // chained form.
    for (const std::string_view id : catalogue) (call += id) += ",";
    calls.push_back(call);
  }
};

struct FramesUploads final : UploadIntake {
  std::vector<SourceUploadRequest> got;
  void enqueue_upload(SourceUploadRequest request) override { got.push_back(std::move(request)); }
};

// "Report/Class" of one writer item.
std::string frames_item_name(const ClassedItem& c) {
  // Indexed by the number of the class, as kReportNames is by the position in the UplinkReport
  // variant. Both tables must follow the declared order, or the names shift without an error and
  // an added entry reads past the end.
  static constexpr const char* kClassNames[] = {"NonCritical", "Critical", "Priority"};
  static constexpr const char* kReportNames[] = {"SessionStart",  "MediaCatalog",   "Playlists",
                                                 "Heartbeat",     "TimelineStart",  "TimelineUpdate",
                                                 "TimelineStop",  "UploadComplete", "UploadFailed"};
  std::string what = "other";
  // An item that is not a report keeps the name "other", so it still shows up in a comparison with
  // sent().
  if (const auto* report = std::get_if<UplinkReport>(&c.item)) what = kReportNames[report->index()];
  return what + "/" + kClassNames[static_cast<int>(c.cls)];
}

struct FramesRig {
  core::VirtualTime time;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<FramesReadiness> readiness = std::make_shared<FramesReadiness>();
  std::shared_ptr<FramesUploads> uploads = std::make_shared<FramesUploads>();
  core::Channel<ClassedItem> writer = core::Channel<ClassedItem>::unbounded();
  InboundContext context;
  // Takes its timers' time from `time`, which must therefore be declared first. The 1000 ms
  // interval is what a refused source_config has to leave in place.
  InboundSessionState session{time, 1000};

  // Leaves context.directives and context.pool_refresh unset, so a plain rig behaves as a
  // connector without an interactive pool. Tests that need either one set it afterwards.
  FramesRig() {
    clock->set_now_ms(kFramesNow);
    clock->set_quality(kFramesLocked);
    context.clock = clock;
    context.tracker = std::make_shared<core::Guarded<timeline::TimelineTracker>>("tracker lock", "run");
    context.catalogue = std::make_shared<core::Guarded<media::MediaList>>("catalog lock");
    context.readiness = readiness;
    context.uploads = uploads;
    context.instance_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  }

  void frame(const std::string& text) { handle_control_frame(text, context, writer.sender, session); }

  // Takes what is queued without waiting, oldest first, and leaves the channel empty. Tests also
  // call it just to discard earlier items.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto item = writer.receiver.try_recv()) out.push_back(frames_item_name(*item));
    return out;
  }

};

// ---- One frame: what is logged and what goes to the writer.
struct FramesCase {
  std::string name;
  std::string frame;
  log::Level level;
  std::string message;
  std::vector<std::string> sent;
  // For the unreadable-frame warning: the three fields picked from the frame.
  std::optional<std::string> type = std::nullopt;
  std::optional<std::string> directive_id = std::nullopt;
  std::optional<std::string> command_id = std::nullopt;
  std::size_t events = 1;  // every event the frame causes (a resync also logs its request)
};

class FramesTable : public ::testing::TestWithParam<FramesCase> {};

TEST_P(FramesTable, LogsAndSends) {
  const FramesCase& c = GetParam();
  FramesRig rig;
  // Built after the rig, so the records hold only what the frame itself causes.
  log::ScopedCapture capture;
  rig.frame(c.frame);
  auto records = capture.with_message(c.message);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, c.level);
  EXPECT_EQ(records[0].target, "lw_uplink");
  // The check above counts one message only; this one counts every record, so an unexpected extra
  // line fails the case.
  EXPECT_EQ(capture.records().size(), c.events);
  EXPECT_EQ(rig.sent(), c.sent);
  // Set only for unreadable frames. The picked fields must then match exactly, while the error
  // text, which depends on the parser, need only be present and not empty.
  if (c.type) {
    EXPECT_EQ(records[0].field("type"), c.type);
    EXPECT_EQ(records[0].field("directive_id"), c.directive_id);
    EXPECT_EQ(records[0].field("command_id"), c.command_id);
    ASSERT_TRUE(records[0].field("error").has_value());
    EXPECT_FALSE(records[0].field("error")->empty());
  }
}

const std::string kFramesKeepalive = "authority auto-response keepalive frame";
const std::string kFramesReencoded = "authority auto-response keepalive frame (re-encoded)";
const std::string kFramesUnreadable = "dropping a control message this build cannot parse";

// A keepalive counts as exact only when its text matches byte for byte; blanks, a missing schema
// or an added display_id give the re-encoded message. For unreadable frames "?" stands for a field
// that is absent or not text, as with the type 5. Resync reasons are case-sensitive, so "Recovery"
// is unknown, and it still gets a heartbeat but no catalogue. The two resync warnings come on top
// of "resync requested", hence two events.
INSTANTIATE_TEST_SUITE_P(
    Frames, FramesTable,
    ::testing::Values(
        FramesCase{"ExactPing", R"({"type":"ping","schema":1})", log::Level::trace, kFramesKeepalive, {}},
        FramesCase{"ExactPong", R"({"type":"pong","schema":1})", log::Level::trace, kFramesKeepalive, {}},
        FramesCase{"PongWithBlanks", R"({"type": "pong", "schema": 1})", log::Level::trace, kFramesReencoded, {}},
        FramesCase{"PongWithoutSchema", R"({"type":"pong"})", log::Level::trace, kFramesReencoded, {}},
        FramesCase{"PingWithDisplay", R"({"type":"ping","schema":1,"display_id":"d"})", log::Level::trace,
                   kFramesReencoded, {}},
        FramesCase{"UnknownTypeNamesIt", R"({"type":"source_bogus","directive_id":"dx","command_id":"c9"})",
                   log::Level::warn, kFramesUnreadable, {}, "source_bogus", "dx", "c9"},
        FramesCase{"NotJson", "hello", log::Level::warn, kFramesUnreadable, {}, "?", "?", "?"},
        FramesCase{"ArrayFrame", R"(["ping"])", log::Level::warn, kFramesUnreadable, {}, "?", "?", "?"},
        FramesCase{"TypeNotText", R"({"type":5,"directive_id":7})", log::Level::warn, kFramesUnreadable, {}, "?",
                   "?", "?"},
        FramesCase{"KnownTypeMissingMember", R"({"type":"source_media_ready","schema":1,"display_id":"d"})",
                   log::Level::warn, kFramesUnreadable, {}, "source_media_ready", "?", "?"},
        FramesCase{"PlayWithoutIntake", frames_play("d1"), log::Level::warn,
                   "received a play directive on a connector with no interactive pool", {}},
        FramesCase{"ResyncUnknownReason", frames_resync("Recovery"), log::Level::warn,
                   "resync requested with an unknown reason; heartbeat only", {"Heartbeat/Priority"},
                   std::nullopt, std::nullopt, std::nullopt, 2},
        FramesCase{"PoolResyncWithoutPool", frames_resync("pool_resync"), log::Level::warn,
                   "pool_resync demanded, but no interactive pool playlist is configured (plan-16 \xC2\xA7"
                   "13.1 `[audience] playlist`)",
                   {"Heartbeat/Priority"}, std::nullopt, std::nullopt, std::nullopt, 2},
        FramesCase{"ResyncOperatorIdle", frames_resync("operator"), log::Level::info, "resync requested",
                   {"Heartbeat/Priority", "MediaCatalog/Priority"}},
        FramesCase{"Disconnect", frames_disconnect("maintenance", 30000), log::Level::info,
                   "authority sent source_disconnect", {}},
        FramesCase{"ConfigApplied", frames_config(R"("heartbeat_interval_ms":800)"), log::Level::info,
                   "source_config applied", {}}),
    [](const ::testing::TestParamInfo<FramesCase>& info) { return info.param.name; });

TEST(Frames, OversizedFrameIsDroppedWithTheLimitError) {
  FramesRig rig;
  log::ScopedCapture capture;
  // The media id alone is as long as the limit, so the JSON around it takes the frame over.
  std::string big = R"({"type":"source_media_ready","media_id":")" + std::string(kControlFrameMaxBytes, 'x') + "\"}";
  rig.frame(big);
  auto records = capture.with_message(kFramesUnreadable);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].field("error")->find("document too large"), std::string::npos);
  // The type stands readable at the front of the frame, but nothing is picked out of a document
  // over the limit.
  EXPECT_EQ(records[0].field("type"), "?");
  EXPECT_TRUE(rig.readiness->calls.empty());
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Frames, ResyncFieldNamesTheReason) {
  FramesRig rig;
  log::ScopedCapture capture;
  rig.frame(frames_resync("takeover_probe"));
  rig.frame(frames_resync("nonsense"));
  auto records = capture.with_message("resync requested");
  ASSERT_EQ(records.size(), 2u);
  // The log shows the name of the parsed reason, not the wire text "takeover_probe". An unknown
  // reason is logged here as well, before its own warning.
  EXPECT_EQ(records[0].field("reason"), "TakeoverProbe");
  EXPECT_EQ(records[1].field("reason"), "Unknown");
}

TEST(Frames, ResyncReassertsTheActiveTimelineAfterHeartbeatAndCatalogue) {
  FramesRig rig;
  rig.context.tracker->with([](timeline::TimelineTracker& t) {
    // With false the timeline is active at once; the media-ready tests pass true, which holds its
    // start back until the media is reported ready.
    t.on_sample(timeline::TimelineSample{{"A", std::nullopt, std::nullopt}, 1000.0, kFramesNow - 100}, false, 1);
  });
  // Empties the writer, so what is read below comes from the resync alone.
  rig.sent();
  rig.frame(frames_resync("recovery"));
  // The heartbeat goes first and the timeline last, so its start follows the catalogue. All of it
  // is Priority, while a start caused by a media-ready frame is NonCritical.
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"Heartbeat/Priority", "MediaCatalog/Priority",
                                                  "TimelineStart/Priority"}));
}

TEST(Frames, PoolResyncUsesTheHook) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    FramesRig rig;
    int calls = 0;
    // The return value says whether the refresh request was taken. The hook holds locals by
    // reference, which is sound because the frame is handled before the round ends.
    rig.context.pool_refresh = [&] {
      ++calls;
      return accepted;
    };
    log::ScopedCapture capture;
    rig.frame(frames_resync("pool_resync"));
    EXPECT_EQ(calls, 1);
    const std::size_t warned = capture.count("pool refresh channel unavailable; re-declaring memory");
    // When the hook takes the request, the playlists are left to it and only the heartbeat goes
    // out. When it refuses, the handler warns and sends the playlists it already has, so the
    // service still gets an answer.
    if (accepted) {
      EXPECT_EQ(warned, 0u);
      EXPECT_EQ(rig.sent(), std::vector<std::string>{"Heartbeat/Priority"});
    } else {
      EXPECT_EQ(warned, 1u);
      EXPECT_EQ(rig.sent(), (std::vector<std::string>{"Heartbeat/Priority", "Playlists/Priority"}));
    }
  }
}

TEST(Frames, ConfigClampsTheIntervalAndRestartsBothTimersAtOnce) {
  FramesRig rig;
  boost::asio::io_context io;
  // Moves the clock off the timers' starting point, so that "due now" cannot be the same instant
  // as the old schedule.
  rig.time.advance(io, 300ms);
  const auto before = rig.session.heartbeat_timer.next_due();
  log::ScopedCapture capture;
  // The 200 ms asked for is below the floor and must come out as 500. The other two members go to
  // the tracker, where the correction threshold is held as residual_threshold_ms.
  rig.frame(frames_config(R"("heartbeat_interval_ms":200,"correction_threshold_ms":40,)"
                          R"("default_timeline_kind":"show_relative")"));
  EXPECT_EQ(rig.session.heartbeat_interval_ms, 500u);
  EXPECT_EQ(rig.session.heartbeat_timer.period(), 500ms);
  EXPECT_EQ(rig.session.status_timer.period(), 500ms);
  // A changed interval makes both timers due at once; the service does not wait out the rest of
  // the old period.
  EXPECT_EQ(rig.session.heartbeat_timer.next_due(), rig.time.steady_now());
  EXPECT_EQ(rig.session.status_timer.next_due(), rig.time.steady_now());
  EXPECT_NE(rig.session.heartbeat_timer.next_due(), before);
  rig.context.tracker->with([](timeline::TimelineTracker& t) {
    EXPECT_EQ(t.settings().residual_threshold_ms, 40.0);
    EXPECT_EQ(t.settings().timeline_kind, timeline::TimelineKind::show_relative);
  });

  // The same interval again: the timers keep their schedule, the log repeats;
  // absent policy members leave the tracker as it is.
  rig.session.heartbeat_timer.poll_tick();
  // The tick just taken put the next one 500 ms ahead. Had it been left due, a restarted timer and
  // an untouched one would both read "now", and the check below would prove nothing.
  const auto scheduled = rig.session.heartbeat_timer.next_due();
  rig.frame(frames_config(R"("heartbeat_interval_ms":500)"));
  EXPECT_EQ(rig.session.heartbeat_timer.next_due(), scheduled);
  rig.context.tracker->with([](timeline::TimelineTracker& t) {
    EXPECT_EQ(t.settings().residual_threshold_ms, 40.0);
    EXPECT_EQ(t.settings().timeline_kind, timeline::TimelineKind::show_relative);
  });
  auto applied = capture.with_message("source_config applied");
  ASSERT_EQ(applied.size(), 2u);
  // The log gives the interval in force after the floor, not the 200 that was asked for.
  EXPECT_EQ(applied[0].field("heartbeat_ms"), "500");
  EXPECT_EQ(applied[1].field("heartbeat_ms"), "500");
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Frames, MediaReadyMarksReadyAndStartsTheWithheldMedia) {
  FramesRig rig;
  rig.context.tracker->with([](timeline::TimelineTracker& t) {
    // The true marks the media as not to be announced yet, so the tracker knows the timeline but
    // its start is withheld.
    t.on_sample(timeline::TimelineSample{{"A", std::nullopt, std::nullopt}, 1000.0, kFramesNow - 100}, true, 1);
  });
  rig.sent();
  rig.frame(frames_msg("source_media_ready", R"(,"media_id":"A")"));
  EXPECT_EQ(rig.readiness->calls, std::vector<std::string>{"ready A"});
  // The counter goes up by one for each ready id handled.
  EXPECT_EQ(rig.context.instance_counter->load(), 1u);
  // The withheld start goes out now, and as NonCritical.
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"TimelineStart/NonCritical"});
}

TEST(Frames, MediaStatusReplacesReadinessAndNotifiesEachIdInOrder) {
  FramesRig rig;
  rig.context.catalogue->with([](media::MediaList& held) {
    held = std::make_shared<const std::vector<media::MediaFile>>(std::vector<media::MediaFile>{
        {"A", "A-full", "a.mp3", "/m/a.mp3", 1}, {"B", "B-full", "b.mp3", "/m/b.mp3", 2}});
  });
  // An empty ready list still replaces the readiness, together with the ids of the catalogue held,
  // but it notifies no id, so the counter stays at zero.
  rig.frame(frames_msg("source_media_status", R"(,"ready_media_ids":[])"));
  EXPECT_EQ(rig.readiness->calls, std::vector<std::string>{"replace ready= catalogue=A,B,"});
  EXPECT_EQ(rig.context.instance_counter->load(), 0u);
  EXPECT_TRUE(rig.sent().empty());

  rig.context.tracker->with([](timeline::TimelineTracker& t) {
    t.on_sample(timeline::TimelineSample{{"B", std::nullopt, std::nullopt}, 1000.0, kFramesNow - 100}, true, 1);
  });
  rig.frame(frames_msg("source_media_status", R"(,"ready_media_ids":["A","B"])"));
  EXPECT_EQ(rig.readiness->calls.back(), "replace ready=A,B, catalogue=A,B,");
  // Both ids were notified, A first, and each took a number; only B matches the withheld timeline,
  // so a single start is sent.
  EXPECT_EQ(rig.context.instance_counter->load(), 2u);
  EXPECT_EQ(rig.sent(), std::vector<std::string>{"TimelineStart/NonCritical"});
}

TEST(Frames, UploadGrantGoesToTheIntakeOnly) {
  FramesRig rig;
  // The expiry of 5 lies far before the rig's clock, yet the grant is passed on: this step does
  // not judge expiry.
  rig.frame(frames_msg("source_upload_request", R"(,"media_id":"m","upload_url":"https://u","expires_at_ms":5)"));
  ASSERT_EQ(rig.uploads->got.size(), 1u);
  EXPECT_EQ(rig.uploads->got[0].media_id, "m");
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Frames, DisconnectIsRecordedAndReplacedButEndsNothing) {
  FramesRig rig;
  rig.frame(frames_disconnect("maintenance", 30000));
  // The frame only leaves a note in the session.
  EXPECT_EQ(rig.session.disconnect_request, (DisconnectRequest{30000, "maintenance"}));
  rig.frame(frames_disconnect("overload", 5));
  // The later request replaces the whole earlier one, even though its wait is shorter; the two are
  // not merged.
  EXPECT_EQ(rig.session.disconnect_request, (DisconnectRequest{5, "overload"}));
  // Handling the frame must not close the writer itself, so reports can still be queued after it.
  EXPECT_FALSE(rig.writer.sender.is_closed());
  EXPECT_TRUE(rig.sent().empty());
}

TEST(Frames, ThirtyThirdDirectiveIsRefusedAndAClosedIntakeToo) {
  FramesRig rig;
  auto intake = core::Channel<DirectiveAction>::bounded(kDirectiveIntakeCapacity);
  rig.context.directives = intake.sender;
  log::ScopedCapture capture;
  // The intake is not read during the loop, so d0 to d31 fill it and d32 is the one refused. The
  // counts here rest on kDirectiveIntakeCapacity being 32 and must change with it.
  for (int i = 0; i < 33; ++i) rig.frame(frames_play("d" + std::to_string(i)));
  auto refused = capture.with_message("directive channel full; the directive was NOT accepted");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, log::Level::error);
  EXPECT_EQ(refused[0].field("error"), "full");
  // The intake holds the first 32, in arrival order.
  for (int i = 0; i < 32; ++i) {
    auto got = intake.receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<fpp::PlayDirective>(*got).directive_id, "d" + std::to_string(i));
  }
  EXPECT_FALSE(intake.receiver.try_recv().has_value());

  { auto gone = std::move(intake.receiver); }
  // The receiver was destroyed at the end of the block above, which closes the intake. Clearing
  // the capture leaves only the refusal that follows, which has the same message but "closed" as
  // its cause.
  capture.clear();
  rig.frame(frames_play("late"));
  refused = capture.with_message("directive channel full; the directive was NOT accepted");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("error"), "closed");
  EXPECT_TRUE(rig.sent().empty());
}

// A service that repeats a refused frame gets one line as it is, then one
// count a minute, per kind; a notice it may send at will gets five lines a
// minute.
TEST(Frames, RepeatedRefusalsGiveOneLineThenACountPerMinute) {
  FramesRig rig;
  boost::asio::io_context io;
  log::ScopedCapture capture;
  // The three kinds are interleaved, so a limit that only compared a frame with the one before it
  // would log every one of them.
  for (int i = 0; i < 1000; ++i) {
    rig.frame("{not json");
    rig.frame(frames_play("d" + std::to_string(i)));
    rig.frame(frames_resync("operator"));
  }
  EXPECT_EQ(capture.count(kFramesUnreadable), 1u);
  EXPECT_EQ(capture.count("received a play directive on a connector with no interactive pool"), 1u);
  // This notice has an allowance of five lines, where each of the two refusals has one.
  EXPECT_EQ(capture.count("resync requested"), 5u);
  // Suppressed lines are counted silently until the minute is over.
  EXPECT_EQ(capture.count(log::kRepeatedMessage), 0u);
  rig.time.advance(io, 60s);
  // Brings out the counts without another frame having to arrive.
  rig.session.flush_repeats();
  const auto repeated = capture.with_message(log::kRepeatedMessage);
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(repeated[0].field("message"), kFramesUnreadable);
  // Of 1000 frames of each kind, 1 refusal was logged and 999 counted; of the resyncs 5 were
  // logged and 995 counted.
  EXPECT_EQ(repeated[0].field("count"), "999");
  EXPECT_EQ(repeated[1].field("count"), "999");
  EXPECT_EQ(repeated[2].field("message"), "resync requested");
  EXPECT_EQ(repeated[2].field("count"), "995");
  // The count is logged at the level of the line it stands for, so a repeated notice does not
  // become a warning.
  EXPECT_EQ(repeated[2].level, log::Level::info);
  EXPECT_EQ(repeated[0].field("interval_s"), "60");
}

TEST(Frames, ClosedWriterDropsSendsQuietly) {
  FramesRig rig;
  { auto gone = std::move(rig.writer.receiver); }
  log::ScopedCapture capture;
  // This resync would queue a heartbeat and a catalogue. With the receiver gone both are dropped,
  // and neither failure is logged.
  rig.frame(frames_resync("operator"));
  EXPECT_EQ(capture.records().size(), 1u);  // only "resync requested"
}

TEST(Frames, FramesAreHandledInArrivalOrder) {
  FramesRig rig;
  log::ScopedCapture capture;
  rig.frame(frames_disconnect("a", 1));
  // An unreadable frame in the middle must not stop the ones after it.
  rig.frame("not json");
  rig.frame(frames_config(R"("heartbeat_interval_ms":700)"));
  rig.frame(R"({"type":"pong","schema":1})");
  rig.frame(frames_resync("operator"));
  std::vector<std::string> messages;
  for (const log::Record& r : capture.records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"authority sent source_disconnect", kFramesUnreadable,
                                                "source_config applied", kFramesKeepalive, "resync requested"}));
  // Of the five frames only the resync sends anything.
  EXPECT_EQ(rig.sent(), (std::vector<std::string>{"Heartbeat/Priority", "MediaCatalog/Priority"}));
}

// ---- Numbers from the service that become periods and deadlines, at every
// size the wire carries: nothing wraps into the past.

// The largest count of milliseconds the steady clock (int64 nanoseconds) holds.
constexpr std::uint64_t kFramesLongestCountableMs = 9'223'372'036'854;

class FramesHeartbeatNumbers : public ::testing::TestWithParam<test_support::OutsideNumber> {};

// The heartbeat and status timers tick at once after a new interval, then
// never sooner than 500 ms apart and never in the past; an interval longer
// than the clock can count makes their next tick "never" (a wrap made it due
// on every turn, and the session spun).
TEST_P(FramesHeartbeatNumbers, TimersNeverTickBeforeTheirPeriod) {
  const test_support::OutsideNumber& n = GetParam();
  FramesRig rig;
  log::ScopedCapture capture;
  rig.frame(frames_config(R"("heartbeat_interval_ms":)" + n.text));
  // The interval is unsigned, so a negative number makes the whole frame unreadable and none of
  // its policy is applied.
  if (n.negative) {
    EXPECT_EQ(capture.count(kFramesUnreadable), 1u);
    EXPECT_EQ(rig.session.heartbeat_interval_ms, 1000u);  // as it was
    return;
  }
  ASSERT_EQ(capture.count("source_config applied"), 1u);
  // Only the floor is applied; a huge interval is kept as sent, and the timers have to cope with
  // it.
  EXPECT_EQ(rig.session.heartbeat_interval_ms, n.value < 500 ? 500u : n.value);
  boost::asio::io_context io;
  // Both timers share one clock. The status timer is first polled after the heartbeat's round has
  // moved that clock by 24 hours, so it is also tested with a first tick that is a day overdue.
  for (core::Interval* timer : {&rig.session.heartbeat_timer, &rig.session.status_timer}) {
    std::vector<core::SteadyTime> fired;
    // Minute 0 polls before the clock moves, to catch the tick that is due at once; 1440 steps of
    // a minute then cover 24 hours.
    for (int minute = 0; minute <= 24 * 60; ++minute) {
      if (minute > 0) rig.time.advance(io, 1min);
      const core::SteadyTime now = rig.time.steady_now();
      while (std::optional<core::SteadyTime> tick = timer->poll_tick()) {
        fired.push_back(*tick);
        // There are 1441 polls, so a timer giving at most one tick for each stays below 2000.
        // Making up missed ticks at 500 ms would give 120 a minute and go over; the limit also
        // ends the loop if a tick stays due for ever.
        ASSERT_LT(fired.size(), 2000u) << "a tick due on every turn";
      }
      // Once the ticks are drained, the next one must lie ahead. A deadline at or before now would
      // wake the session again at once.
      EXPECT_GT(timer->next_due(), now);
    }
    ASSERT_FALSE(fired.empty());
    for (std::size_t i = 1; i < fired.size(); ++i) EXPECT_GE(fired[i] - fired[i - 1], 500ms);
    // 9223372036854 ms is the most that fits in signed 64-bit nanoseconds. Beyond it the period
    // cannot be counted, so only the immediate tick fires.
    if (n.value > kFramesLongestCountableMs) {
      EXPECT_EQ(fired.size(), 1u);
      EXPECT_TRUE(core::is_never(timer->next_due()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FramesHeartbeatNumbers,
                         ::testing::ValuesIn(test_support::outside_numbers(86'400'000, true)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

class FramesRetryAfterNumbers : public ::testing::TestWithParam<test_support::OutsideNumber> {};

// A disconnect's retry_after_ms reaches the redial's deadline, which is never
// before now, and "never" when the wait is longer than the clock can count.
TEST_P(FramesRetryAfterNumbers, RedialDeadlineNeverWrapsIntoThePast) {
  const test_support::OutsideNumber& n = GetParam();
  FramesRig rig;
  log::ScopedCapture capture;
  rig.frame(frames_msg("source_disconnect", R"(,"reason":"maintenance","retry_after_ms":)" + n.text));
  // As with the interval, a negative wait makes the frame unreadable, and no disconnect is
  // recorded.
  if (n.negative) {
    EXPECT_EQ(capture.count(kFramesUnreadable), 1u);
    EXPECT_FALSE(rig.session.disconnect_request.has_value());
    return;
  }
  ASSERT_TRUE(rig.session.disconnect_request.has_value());
  // The wait is stored as sent, without a cap, so the steps below must deal with the largest
  // values themselves.
  EXPECT_EQ(rig.session.disconnect_request->retry_after_ms, n.value);
  const core::SteadyTime now = rig.time.steady_now();
  // Tries both ends and the middle of the range for u. At 0.0 the delay is the service's own wait,
  // as the 24 h check shows: 86400000 ms gives exactly now + 24h.
  for (const double u : {0.0, 0.5, 1.0}) {
    const std::uint64_t delay = service_retry_delay(rig.session.disconnect_request->retry_after_ms, u);
    const core::SteadyTime due = retry_deadline(now, delay);
    EXPECT_GE(due, now);
    // Holds for each u, so the delay calculation must not wrap to a small number before
    // retry_deadline sees it.
    if (n.value > kFramesLongestCountableMs) {
      EXPECT_TRUE(core::is_never(due));
    } else if (n.value == 86'400'000 && u == 0.0) {
      EXPECT_EQ(due, now + 24h);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FramesRetryAfterNumbers,
                         ::testing::ValuesIn(test_support::outside_numbers(86'400'000, true)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

}  // namespace
}  // namespace lw::uplink
