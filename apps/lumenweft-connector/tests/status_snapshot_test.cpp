// The page's status document of a run with a player, built from real records.
#include "lw/app/status_snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "lw/clock/gated_clock.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/media/index.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::app {
namespace {

// Members are initialised in declaration order, so the folder, the time and the three watches must
// stay above sources, which is built from them. The rig keeps the senders, so a test can publish
// after the sources have subscribed. The sources' time and fppd_answer are not set here; tests
// that need them fill them in.
struct Rig {
  test_support::TempDir dir;
  core::VirtualTime time;
  core::Watch<uplink::LinkStatus> link = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::Watch<config::ConnectorConfig> config = core::Watch<config::ConnectorConfig>::make({});
  core::Watch<std::optional<uplink::PlayerReport>> report =
      core::Watch<std::optional<uplink::PlayerReport>>::make(std::nullopt);
  // The label is given here, apart from the PlayerKind passed to run_status_json, so connectorType
  // reads "xSchedule" whatever kind a test asks for.
  StatusSources sources{"xSchedule",
                        std::make_shared<clock::GatedClock>(time),
                        new_shared_tracker(timeline::TimelineTracker("run")),
                        media::new_readiness_set(),
                        new_catalogue(),
                        media::new_upload_board(),
                        std::make_shared<media::MediaIndex>(dir.path() / "hash_cache.json"),
                        link.sender.subscribe(),
                        config.sender.subscribe(),
                        report.sender.subscribe()};
};

// Keeps the members in the order the object holds them, so comparing the result checks the order
// of the keys as well as which keys there are.
std::vector<std::string> keys_of(const wire::Value& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.as_object()) keys.push_back(member.name);
  return keys;
}

// A catalogue of one file, song.mp3, with that media id.
media::MediaList catalogue_of(std::string id, std::string hash) {
  // The list is shared and const: a test changes the catalogue by putting a new pointer in its
  // place, not by editing the list.
  return std::make_shared<const std::vector<media::MediaFile>>(
      std::vector<media::MediaFile>{{std::move(id), std::move(hash), "song.mp3", "/media/song.mp3", 100}});
}

TEST(StatusSnapshot, HoldsEveryKeyInByteOrder) {
  Rig rig;
  const wire::Value doc = run_status_json(rig.sources, config::PlayerKind::Xschedule, "RUNID");
  // Comparing whole vectors fails on an extra, absent or misplaced key. In byte order a key comes
  // before the longer ones it begins, as player does before player_required.
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"clock", "connected", "connectorType", "connectorVersion", "currentFile",
                                      "fileStatus", "logLevel", "media_problems", "netInterface", "player",
                                      "player_required", "player_status", "protocol_schema", "provisioned",
                                      "readiness", "run_id", "service", "session", "timeline", "tokenSet",
                                      "uploads", "version"}));
  EXPECT_EQ(doc.find("player")->as_string(), "xschedule");
  EXPECT_EQ(doc.find("connectorType")->as_string(), "xSchedule");
  EXPECT_FALSE(doc.find("player_required")->as_bool());
  // find gives nullptr for a key that is not there, while a key whose value is unknown is there
  // and holds null, as player_status below.
  EXPECT_EQ(doc.find("ezplayer"), nullptr);
  EXPECT_FALSE(doc.find("connected")->as_bool());
  EXPECT_EQ(doc.find("session")->find("state")->as_string(), "disconnected");
  EXPECT_EQ(doc.find("timeline")->find("state")->as_string(), "idle");
  EXPECT_TRUE(doc.find("timeline")->find("current_file")->is_null());
  EXPECT_TRUE(doc.find("player_status")->is_null());
  const wire::Value* clock = doc.find("clock");
  EXPECT_EQ(keys_of(*clock), (std::vector<std::string>{"freq_uncertainty_ppm", "last_sync_age_ms", "lock_state",
                                                        "now_lw_ms", "offset_uncertainty_ms", "running"}));
  EXPECT_FALSE(clock->find("running")->as_bool());
  EXPECT_TRUE(clock->find("lock_state")->is_null());
  // The clock has not synchronised, and its time is then the wall time of the virtual clock. Exact
  // equality holds because virtual time moves only when a test advances it.
  EXPECT_EQ(clock->find("now_lw_ms")->as_number().u64(),
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(rig.time.wall_now().time_since_epoch()).count()));
  EXPECT_EQ(doc.find("fileStatus")->as_string(), "ready");
}

// An FPP run says whether fppd's status answered the last read, once it has
// read, and who did not answer while it does not; the other players'
// documents have no such members.
TEST(StatusSnapshot, AnFppRunSaysWhetherFppdAnswersAndWhoDoesNot) {
  Rig rig;
  // Builds a new document on each call and copies the value out, since the document ends with the
  // lambda. An empty result means that the key is absent; a JSON null would come back as a value.
  const auto member = [&](config::PlayerKind player, std::string_view key) -> std::optional<wire::Value> {
    const wire::Value doc = run_status_json(rig.sources, player, "RUNID");
    const wire::Value* found = doc.find(key);
    return found == nullptr ? std::nullopt : std::optional<wire::Value>(*found);
  };
  EXPECT_FALSE(member(config::PlayerKind::Xschedule, "fppd_answering"));
  // A new cell holds no answer yet, and both keys stay out of the document, so "not read yet"
  // cannot be taken for "does not answer".
  rig.sources.fppd_answer = fpp::new_fppd_answer_cell();
  EXPECT_FALSE(member(config::PlayerKind::Fpp, "fppd_answering"));
  EXPECT_FALSE(member(config::PlayerKind::Fpp, "fppd_silence"));

  const std::pair<fpp::FppdAnswer, std::string_view> silences[] = {
      {fpp::FppdAnswer::web_server_silent, "web_server"},
      {fpp::FppdAnswer::fppd_silent, "fppd"},
      {fpp::FppdAnswer::no_answer_in_time, "timeout"}};
  // All cases store into the same cell, so each turn also shows that the latest answer replaces
  // the one before.
  for (const auto& [answer, word] : silences) {
    SCOPED_TRACE(word);
    rig.sources.fppd_answer->store(answer);
    const std::optional<wire::Value> answering = member(config::PlayerKind::Fpp, "fppd_answering");
    // ASSERT leaves the test here, so the dereference below does not touch an empty optional or a
    // value of another type.
    ASSERT_TRUE(answering && answering->is_bool());
    EXPECT_FALSE(answering->as_bool());
    const std::optional<wire::Value> silence = member(config::PlayerKind::Fpp, "fppd_silence");
    ASSERT_TRUE(silence && silence->is_string());
    EXPECT_EQ(silence->as_string(), word);
  }
  // Stored after a timeout, so the silence word has to disappear again once fppd answers.
  rig.sources.fppd_answer->store(fpp::FppdAnswer::answered);
  const std::optional<wire::Value> answering = member(config::PlayerKind::Fpp, "fppd_answering");
  ASSERT_TRUE(answering && answering->is_bool());
  EXPECT_TRUE(answering->as_bool());
  EXPECT_FALSE(member(config::PlayerKind::Fpp, "fppd_silence"));
}

// The player plays but the clock is not locked: the start waits, and the page
// must see what plays and that no instance was announced for it, whether the
// media was ready before the play began or became ready while it was withheld
// (then it is no longer "media not ready" to the owner).
TEST(StatusSnapshot, AStartHeldForTheClockShowsAsActiveWithItsFileAndNoInstance) {
  for (const bool ready_before_the_play : {true, false}) {
    SCOPED_TRACE(ready_before_the_play ? "ready before the play" : "ready while withheld");
    Rig rig;
    rig.sources.catalogue->with([](media::MediaList& held) { held = catalogue_of("m1", "hash-1"); });
    const timeline::TimelineSample sample{{"m1", std::string("song.mp3"), std::nullopt}, 1000.0, 5000};
    // The clock's quality goes in before the sample, so on_sample meets a clock that is still
    // acquiring and holds the start back. The flag passed with the sample says whether the media
    // still has to be waited for: true in the second round, which therefore begins as withheld.
    rig.sources.tracker->with([&](timeline::TimelineTracker& t) {
      t.update_clock_gate(clock::ClockQuality{1000.0, 50.0, clock::never_synced_age_ms, clock::LockState::Acquiring});
      (void)t.on_sample(sample, !ready_before_the_play, 1);
    });
    if (!ready_before_the_play) {
      const wire::Value withheld = status_snapshot_json(rig.sources);
      EXPECT_EQ(withheld.find("timeline")->find("state")->as_string(), "withheld");
      EXPECT_EQ(withheld.find("timeline")->find("asserted_stop")->as_string(), "MediaNotReady");
      // The media becomes ready while the clock is still not locked, so the state moves from
      // withheld to active without an instance. From here both rounds must look the same.
      rig.sources.tracker->with([&](timeline::TimelineTracker& t) { (void)t.on_media_ready("m1", 5200, 2); });
    }
    const wire::Value doc = status_snapshot_json(rig.sources);
    const wire::Value* timeline = doc.find("timeline");
    EXPECT_EQ(timeline->find("state")->as_string(), "active");
    EXPECT_EQ(timeline->find("current_file")->as_string(), "song.mp3");
    // A null instance_id beside an active state is what marks a held start. The null asserted_stop
    // shows that the second round's MediaNotReady has been cleared.
    EXPECT_TRUE(timeline->find("instance_id")->is_null());
    EXPECT_TRUE(timeline->find("asserted_stop")->is_null());
    EXPECT_EQ(doc.find("currentFile")->as_string(), "song.mp3");

    // Once the player stops, the held start is dropped and nothing plays.
    rig.sources.tracker->with([&](timeline::TimelineTracker& t) { (void)t.on_player_stopped(6000); });
    const wire::Value after = status_snapshot_json(rig.sources);
    // Just "not active" is asked for; which state follows the stop is left open.
    EXPECT_NE(after.find("timeline")->find("state")->as_string(), "active");
    EXPECT_TRUE(after.find("currentFile")->is_null());
  }
}

TEST(StatusSnapshot, NamesReadyMediaFromTheCatalogueAndShowsUploads) {
  Rig rig;
  rig.sources.catalogue->with([](media::MediaList& held) { held = catalogue_of("aaa", "hash-a"); });
  // The first set holds the ready ids, the second the ids that are listed. aaa is in both and
  // shows as ready; bbb is in the second alone and shows as not_ready.
  rig.sources.readiness->replace_ready_media({"aaa"}, {"aaa", "bbb"});
  rig.sources.uploads->set_upload_status("bbb", media::UploadQueued{});
  rig.sources.uploads->set_upload_status("ccc", media::UploadFailedStatus{"gone"});
  uplink::LinkStatus active = uplink::new_link_status();
  active.state = "active";
  // The sources subscribed when the rig was made; the snapshot reads the watch's latest value, so
  // sending before the call is enough. The state "active" is what turns connected to true.
  rig.link.sender.send(active);
  config::ConnectorConfig conf;
  conf.LogLevel = "debug";
  conf.Interface = "eth0";
  rig.config.sender.send(conf);

  const wire::Value doc = status_snapshot_json(rig.sources);
  EXPECT_TRUE(doc.find("connected")->as_bool());
  EXPECT_EQ(doc.find("logLevel")->as_string(), "debug");
  EXPECT_EQ(doc.find("netInterface")->as_string(), "eth0");
  // One upload is queued and one has failed; the summary says uploading, so the pending one
  // outweighs the failure.
  EXPECT_EQ(doc.find("fileStatus")->as_string(), "uploading");
  const auto& readiness = doc.find("readiness")->as_array();
  ASSERT_EQ(readiness.size(), 2u);
  EXPECT_EQ(readiness[0].find("media_name")->as_string(), "song.mp3");
  EXPECT_EQ(readiness[0].find("state")->as_string(), "ready");
  // bbb is not in the catalogue, so there is no name to show, and the entry stays in the list with
  // null instead of being left out.
  EXPECT_TRUE(readiness[1].find("media_name")->is_null());
  EXPECT_EQ(readiness[1].find("state")->as_string(), "not_ready");
  const auto& uploads = doc.find("uploads")->as_array();
  // ccc appears here although the readiness set does not know it: the two lists are filled
  // independently.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].find("status")->find("phase")->as_string(), "queued");
  EXPECT_EQ(uploads[1].find("status")->find("error")->as_string(), "gone");
}

// The page counts a parked link's wait down from when it parked: every read
// says what is left of it, on the run's (here virtual) clock.
TEST(StatusSnapshot, AParkedLinkSaysWhatIsLeftOfItsWaitAtEachRead) {
  Rig rig;
  // The remaining wait is counted on this clock. It has to be the one given to the link's context
  // below, or the two times could not be compared.
  rig.sources.time = &rig.time;
  boost::asio::io_context io;
  uplink::LinkStatusContext context{.watch = &rig.link.sender, .disconnect_reason = "display_archived"};
  context.time = &rig.time;
  // Publishes the parked state through the rig's link watch, with a wait of 152 s that starts at
  // the present virtual time.
  uplink::link_status_snapshot(context, uplink::LinkState::backing_off(152000), std::nullopt, std::nullopt,
                               std::nullopt);
  rig.time.advance(io, std::chrono::seconds(20));
  const wire::Value first = status_snapshot_json(rig.sources);
  // 152000 ms less the 20 s gone by leaves 132000, and 5 s later 127000, while retry_delay_ms
  // keeps the full wait. Nothing is published between the reads, so the remainder is worked out at
  // each read.
  EXPECT_EQ(first.find("session")->find("retry_in_ms")->as_number().u64(), 132000u);
  EXPECT_EQ(first.find("session")->find("retry_delay_ms")->as_number().u64(), 152000u);
  rig.time.advance(io, std::chrono::seconds(5));
  EXPECT_EQ(status_snapshot_json(rig.sources).find("session")->find("retry_in_ms")->as_number().u64(), 127000u);
}

TEST(StatusSnapshot, EzplayerRunsShowWhatIsKnownOfEzplayersShow) {
  Rig rig;
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{});
  const std::optional<core::WatchReceiver<EzplayerState>> reader(watch.sender.subscribe());
  const wire::Value ez = run_status_json(rig.sources, config::PlayerKind::Ezplayer, "R", reader);
  ASSERT_NE(ez.find("ezplayer"), nullptr);
  // The state is a default one, so the key is there even before anything is known of the show, and
  // its value is just what player_show_status gives.
  EXPECT_EQ(*ez.find("ezplayer"), player_show_status(EzplayerState{}));
  EXPECT_EQ(ez.find("connectorType")->as_string(), "xSchedule");  // the label the rig was given
  // Other players never carry the key, even with a reader at hand.
  EXPECT_EQ(run_status_json(rig.sources, config::PlayerKind::Lor, "R", reader).find("ezplayer"), nullptr);
}

}  // namespace
}  // namespace lw::app
