// The MultiSync configuration as both adapter tasks take it: the boxed
// show-file resolver, the label copy, and the run task and the control task
// started from one configuration.
#include "lw/multisync/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fseq_builder.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/multisync/adapter.hpp"
#include "lw/multisync/control.hpp"
#include "lw/multisync/packet.hpp"
#include "lw/multisync/sequence_resolver.hpp"
#include "run_io.hpp"
#include "show_tree.hpp"

namespace lw::multisync {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using adapter::AdapterEvent;
using test::fseq_naming;
using test::ShowTree;


adapter::AdapterLabel xschedule_label() { return {"xschedule", config::PlayerKind::Xschedule}; }

// A show whose Song.fseq names media stored elsewhere; the media lies in the
// show's Audio folder. The playlist sets an audio override for Song.fseq.
class ShowFixture {
 protected:
  // The FSEQ file records a path that does not exist in the tree, so a hit must come from finding
  // Song.mp3 by its file name.
  ShowFixture() {
    fseq_naming("C:\\Old\\Song.mp3").write(tree_.show() / "Song.fseq");
    tree_.file("show/Audio/Song.mp3");
    tree_.folder("media");
  }
  // The entry gives the sequence a path under C:\x, not under the show folder, so it can apply to
  // Song.fseq by file name alone. The audio path goes into the XML unescaped.
  void override_song(const std::string& audio) {
    tree_.file("show/xlights.xschedule",
               "<PlayList Name=\"P\"><PlayListStep Name=\"S\"><PLIFSEQ FSEQFile=\"C:\\x\\Song.fseq\" AudioFile=\"" +
                   audio + "\"/></PlayListStep></PlayList>");
  }
  ShowSettings show_settings(bool is_xschedule) const {
    return ShowSettings{tree_.show(), std::nullopt, {tree_.media()}, is_xschedule};
  }

  ShowTree tree_;
  boost::asio::io_context io_;
  core::VirtualTime time_;
  log::ScopedCapture capture_;
};

class NewShowCatalogHandleTest : public ShowFixture, public ::testing::Test {};

// The configuration is moved in and handed back with a resolver added, so what was set beforehand
// is read again afterwards to show that it came through.
TEST_F(NewShowCatalogHandleTest, BoxesAShowResolverAndKeepsTheRest) {
  MultiSyncConfig c;
  c.label = xschedule_label();
  c.policy = MasterPolicy::any();
  c.port = 40123;
  c.machine.hold = 7s;
  c.show = show_settings(true);
  c = new_show_catalog_handle(std::move(c), time_, ShowIndexSettings{&time_});

  ASSERT_TRUE(c.resolver);
  EXPECT_EQ(c.resolver("C:\\Shows\\Xmas\\Song.fseq"), std::optional<std::string>("Song.mp3"));
  EXPECT_EQ(c.resolver("Missing.fseq"), std::nullopt);
  EXPECT_EQ(c.label, xschedule_label());
  EXPECT_EQ(c.policy.debug_text(), "Any");
  EXPECT_EQ(c.port, 40123);
  EXPECT_EQ(c.machine.hold, 7s);
  EXPECT_EQ(c.show.show_folder, tree_.show());
}

TEST_F(NewShowCatalogHandleTest, DropsAFollowerStarterSetBefore) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  MultiSyncConfig c;
  // The lambda holds the one strong reference, moved out of the test's own pointer. watched
  // therefore expires when the starter itself is destroyed, which an empty follower_starter alone
  // would not prove.
  c.follower_starter = [held = std::move(held)](core::Sender<FollowerReport>, core::CancelToken) {
    return std::optional<core::Task<void>>();
  };
  c = new_show_catalog_handle(std::move(c), time_);
  EXPECT_FALSE(c.follower_starter);
  EXPECT_TRUE(watched.expired());
  // Without a show or media folder the resolver finds nothing, and says so.
  ASSERT_TRUE(c.resolver);
  EXPECT_EQ(c.resolver("Song.fseq"), std::nullopt);
}

TEST_F(NewShowCatalogHandleTest, FollowsTheFolderEzplayerOpens) {
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{});
  MultiSyncConfig c;
  c.label = {"ezplayer", config::PlayerKind::Ezplayer};
  // There is no fixed show folder and no media folder, so the folder reported through the watch is
  // the one place to search.
  c.show = ShowSettings{std::nullopt, watch.receiver, {}, false};
  c = new_show_catalog_handle(std::move(c), time_, ShowIndexSettings{&time_});
  EXPECT_EQ(c.resolver("Song.fseq"), std::nullopt);

  watch.sender.send(EzplayerState{tree_.show()});
  // The new folder empties the cache: the name just not found is searched again.
  EXPECT_EQ(c.resolver("Song.fseq"), std::optional<std::string>("Song.mp3"));
}

// The configuration's xSchedule flag reaches the resolver: only xSchedule's
// playlists can override a sequence's audio.
struct FlagCase {
  const char* name;
  bool is_xschedule;
  const char* answer;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
class HandleFlagTest : public ShowFixture, public ::testing::TestWithParam<FlagCase> {};

TEST_P(HandleFlagTest, PlaylistOverridesOnlyForXschedule) {
  // No Intro.mp3 exists in the tree, so that answer can come only from the playlist text. With the
  // flag off the playlist is ignored and the sequence's own media, Song.mp3, is found.
  override_song("..\\Audio\\Intro.mp3");
  MultiSyncConfig c;
  c.show = show_settings(GetParam().is_xschedule);
  c = new_show_catalog_handle(std::move(c), time_, ShowIndexSettings{&time_});
  EXPECT_EQ(c.resolver("Song.fseq"), std::optional<std::string>(GetParam().answer));
}

INSTANTIATE_TEST_SUITE_P(Players, HandleFlagTest,
                         ::testing::Values(FlagCase{"Xschedule", true, "Intro.mp3"},
                                           FlagCase{"Ezplayer", false, "Song.mp3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloneAdapterLabelTest, CopyOutlivesTheOriginal) {
  adapter::AdapterLabel original{"ezplayer", config::PlayerKind::Ezplayer};
  const adapter::AdapterLabel copy = clone_adapter_label(original);
  EXPECT_EQ(copy, original);
  { const adapter::AdapterLabel moved = std::move(original); }
  // The block above has moved the name out of the original and destroyed it, so a copy that shared
  // the text would fail here.
  EXPECT_EQ(copy.name, "ezplayer");
  EXPECT_EQ(copy.kind, config::PlayerKind::Ezplayer);
}

// Both adapter tasks started from one configuration, as the run function
// starts them: the control task first (it copies), then the run task (it
// takes the configuration).
class AdapterTasksTest : public ShowFixture, public ::testing::Test {
 protected:
  AdapterTasksTest() : port_(test::free_udp_port()), channel_(core::Channel<AdapterEvent>::bounded(256)) {}
  // Both tasks run on io_ and work with members such as time_ and pool_, so they must finish
  // before the members are destroyed. The run task ends through stop_; the control task was given
  // no token and is aborted. Either one needs io_ driven to reach its end. The pool is shut down
  // after the control task that uses it.
  ~AdapterTasksTest() override {
    stop_.cancel();
    channel_.receiver.close();
    if (run_) test::run_io_until(io_, [&] { return run_->is_finished(); });
    if (control_) {
      control_->task.abort();
      test::run_io_until(io_, [&] { return control_->task.is_finished(); });
    }
    pool_.shutdown();
  }

  MultiSyncConfig configured(adapter::AdapterLabel label, ShowSettings show) {
    MultiSyncConfig c;
    c.label = std::move(label);
    c.port = port_;
    // Read from c.label, since the label parameter has already been moved from.
    c.machine.is_ezplayer = c.label.kind == config::PlayerKind::Ezplayer;
    c.show = std::move(show);
    c = new_show_catalog_handle(std::move(c), time_, ShowIndexSettings{&time_});
    // Set after new_show_catalog_handle, which clears a starter set earlier. It counts the call
    // and returns no task, so no follower runs in these tests.
    c.follower_starter = [this](core::Sender<FollowerReport>, core::CancelToken) {
      ++follower_starts_;
      return std::optional<core::Task<void>>();
    };
    return c;
  }

  // Call this before start_run, which takes the configuration away. A failed ASSERT leaves this
  // helper and not the test, which goes on with its next line.
  void start_control(const MultiSyncConfig& c) {
    control_ = spawn_multisync(io_.get_executor(), c, pool_, time_, ShowIndexSettings{&time_});
    ASSERT_TRUE(control_.has_value());
  }
  // Moves the channel's sender away, so it can be called once per test. Waiting for the listening
  // message makes sure the port is open before a test sends its datagram, which UDP would
  // otherwise lose.
  void start_run(MultiSyncConfig c) {
    run_.emplace(spawn_multisync_run(io_.get_executor(), std::move(c), std::move(channel_.sender), stop_, time_));
    ASSERT_TRUE(test::run_io_until(io_, [&] { return capture_.count(test::kListening) == 1; }));
  }

  std::vector<std::string> show_media() { return test::names(control_->show_media.get()); }

  // A sequence START for `sequence` from this host; waits for the Cued event.
  std::optional<AdapterEvent> cued_after_start(const std::string& sequence) {
    const auto bytes = encode_sync_packet(SyncPacket{sequence, 0, 0.0F, SyncFileType::Sequence, SyncAction::Start});
    // The socket sends synchronously, so sender_io_ needs no running, and port 0 lets the system
    // pick a free source port.
    ip::udp::socket s(sender_io_, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    s.send_to(boost::asio::buffer(bytes), ip::udp::endpoint(ip::address_v4::loopback(), port_));
    std::optional<AdapterEvent> first;
    // The result of the wait is not checked: if nothing arrives, first stays empty and the
    // caller's comparison fails. The first event of whatever kind is returned, so one that came
    // ahead of Cued would fail the comparison too.
    test::run_io_until(io_, [&] {
      if (auto item = channel_.receiver.poll_recv(nullptr); item && *item) first = std::move(**item);
      return first.has_value();
    });
    return first;
  }

  core::BlockingPool pool_{2};
  boost::asio::io_context sender_io_;
  std::uint16_t port_;
  core::Channel<AdapterEvent> channel_;
  core::CancelToken stop_;
  int follower_starts_ = 0;
  std::optional<MultisyncControl> control_;
  std::optional<core::Task<void>> run_;
};

TEST_F(AdapterTasksTest, XscheduleShowResolvesInBothTasks) {
  MultiSyncConfig c = configured(xschedule_label(), show_settings(true));
  // Copied before start_run takes c, because the name is compared with the log entry afterwards.
  const adapter::AdapterLabel label = clone_adapter_label(c.label);
  start_control(c);
  ASSERT_TRUE(test::run_io_until(io_, [&] { return show_media() == std::vector<std::string>{"Song.mp3"}; }));

  start_run(std::move(c));
  EXPECT_EQ(capture_.with_message(kListening)[0].field("player"), label.name);
  EXPECT_EQ(follower_starts_, 1);
  // Virtual time stands still unless a test advances it, so the event carries exactly this time,
  // however long the datagram takes.
  const core::SteadyTime sent_at = time_.steady_now();
  EXPECT_EQ(cued_after_start("Song.fseq"), std::optional<AdapterEvent>(adapter::Cued{"Song.mp3", sent_at}));
  EXPECT_FALSE(control_->task.is_finished());
}

TEST_F(AdapterTasksTest, RunTaskLeavesEzplayersStateToTheOtherHolders) {
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{tree_.show()});
  MultiSyncConfig c =
      configured({"ezplayer", config::PlayerKind::Ezplayer}, ShowSettings{std::nullopt, watch.receiver, {}, false});
  start_control(c);
  ASSERT_TRUE(test::run_io_until(io_, [&] { return show_media() == std::vector<std::string>{"Song.mp3"}; }));
  // The test's own, the configuration's, the resolver's and the control task's.
  const std::size_t before = watch.sender.receiver_count();
  ASSERT_EQ(before, 4u);

  start_run(std::move(c));
  EXPECT_EQ(watch.sender.receiver_count(), before - 1);  // the configuration's copy is gone
  const core::SteadyTime sent_at = time_.steady_now();
  EXPECT_EQ(cued_after_start("Song.fseq"), std::optional<AdapterEvent>(adapter::Cued{"Song.mp3", sent_at}));

  // The resolver lives in the run task's machine and ends with it.
  stop_.cancel();
  ASSERT_TRUE(test::run_io_until(io_, [&] { return run_->is_finished(); }));
  // From 4 receivers the count went to 3 when the configuration's copy was dropped, and now to 2:
  // the test's own and the control task's.
  EXPECT_EQ(watch.sender.receiver_count(), before - 2);
}

}  // namespace
}  // namespace lw::multisync
