// The whole run on loopback: xSchedule's MultiSync packets, replayed from a
// capture of a real player, become timeline reports that reach the fake
// service over the link in order and with their envelopes; on FPP a play
// directive from the service is inserted into fppd's playlist and reported
// enacted, and the page says whether fppd answers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <atomic>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "../../../libs/lw-adapter-multisync/tests/fixture_packets.hpp"
#include "../../../libs/lw-adapter-multisync/tests/fseq_builder.hpp"
#include "lw/app/run.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fakes/link_service.hpp"
#include "lw/fpp/directive.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/http_client.hpp"
#include "lw/media/hash.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/fixtures.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/wire/parse.hpp"
#include "run_rig.hpp"
#include "runtime_fixture.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

// A synchronised clock that follows the system's wall clock and is locked.
class LockedClock final : public clock::Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  clock::ClockQuality quality() const override { return {1.0, 1.0, 0, clock::LockState::Locked}; }
  bool is_real() const override { return true; }
  std::optional<double> freq_ppm() const override { return 0.0; }
};

// A synchronised clock that has not locked yet: starts wait for it.
class AcquiringClock final : public clock::Clock {
 public:
  std::int64_t now_ms() const override { return locked_.now_ms(); }
  clock::ClockQuality quality() const override {
    return {1000.0, 50.0, clock::never_synced_age_ms, clock::LockState::Acquiring};
  }
  bool is_real() const override { return true; }
  std::optional<double> freq_ppm() const override { return std::nullopt; }

 private:
  LockedClock locked_;
};

// The whole run on a thread of its own with a locked clock, until quit().
class E2eRun {
 public:
  E2eRun(const config::ConnectorConfig& conf, const std::filesystem::path& config_path, bool on_windows,
         bool clock_locked = true)
      : run_(conf, config_path, tray_, environment(on_windows, clock_locked)) {}
  ~E2eRun() {
    if (!quit_) (void)quit();
  }
  E2eRun(const E2eRun&) = delete;
  E2eRun& operator=(const E2eRun&) = delete;

  // The local page's port once it serves, else 0.
  std::uint16_t page_port() const { return tray_->page_port.load(); }

  RunOutcome quit() {
    quit_ = true;
    tray_->quit_token.cancel();
    return run_.join();
  }
  // Waits for a run that something else (a signal) ends.
  RunOutcome join() {
    quit_ = true;
    return run_.join();
  }

 private:
  static RunEnvironment environment(bool on_windows, bool clock_locked) {
    RunEnvironment env;
    env.on_windows = on_windows;
    env.start_clock = [clock_locked](core::CancelToken) -> std::shared_ptr<clock::Clock> {
      if (clock_locked) return std::make_shared<LockedClock>();
      return std::make_shared<AcquiringClock>();
    };
    return env;
  }

  TrayStatusHandle tray_ = new_tray_status();
  test_rig::RunThread run_;
  bool quit_ = false;
};

struct Datagram {
  double at;
  std::string bytes;
};

// The capture: one datagram a line, seconds since the first and its hex.
std::vector<Datagram> read_capture(const std::filesystem::path& path) {
  std::vector<Datagram> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Datagram d;
    std::string hex;
    if (!(fields >> d.at >> hex)) continue;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) d.bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(d));
  }
  return out;
}

std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

// SIGTERM ends the run through its staged shutdown, as a quit (exit status 0).
void expect_sigterm_ends_as_quit(E2eRun& run, const log::ScopedCapture& capture) {
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(run.join(), RunOutcome::Quit);
  EXPECT_EQ(capture.count("SIGTERM received"), 1u);
  EXPECT_EQ(capture.count("shutdown complete"), 1u);
}

// An xSchedule show on loopback: one song in the media folder with the
// sequence that names it (song.mp3 and test.fseq unless told), the fake
// service that admits token "t1", and the configuration file that points the
// run at both (web page on 127.0.0.1).
struct XscheduleShow {
  test_support::EnvGuard env_guard;
  test_support::TempDir dir;
  fakes::LinkService service;
  std::string media_id;
  std::uint16_t multisync_port = free_udp_port();
  std::filesystem::path config_path = dir.path() / "plugin.fpp-lumenweft";
  config::ConnectorConfig conf;
  std::string media_name;

  explicit XscheduleShow(std::string song = "song.mp3", const std::string& sequence = "test.fseq")
      : media_name(std::move(song)) {
    env_guard.set("LW_WEB_BIND", "127.0.0.1");
    const auto media = dir.path() / "media";
    const auto show = dir.path() / "show";
    std::filesystem::create_directories(media);
    std::ofstream(media / media_name) << "the song of the show";
    multisync::test::fseq_naming(media_name).write(show / sequence);
    media_id = std::get<media::Hashed>(media::sha256_file(media / media_name, {})).hex.substr(0, 24);
    service.allow_token("t1");
    std::ofstream(config_path) << "Token = t1\n[v2]\nplayer = xschedule\nauthority_url = " << service.session_base()
                               << "\ndisplay_id = d1\nmedia_dir = " << media.string() << "\nshow_dir = "
                               << show.string() << "\nstate_dir = " << dir.path().string()
                               << "\nmultisync_port = " << multisync_port << "\n";
    conf = load_config(config_path);
  }

  // The page on a port of the kernel's choice, every other service
  // address at nowhere.
  void serve_page_on_loopback() {
    conf.web_port = 0;
    test_rig::point_services_at(conf, test_rig::kNowhere);
  }

  // Waits until the run's page serves and its link to the fake is open.
  bool page_and_link_up(const E2eRun& run) const {
    return test_rig::eventually([&] { return run.page_port() != 0; }, 20s) && service.wait_for_open_sessions(1, 20s);
  }

  // Waits until the catalogue names the song, then declares it ready.
  bool declare_song_ready() {
    const bool listed = service.wait_for_frames(
        [&](const std::vector<fakes::LinkFrame>& frames) {
          for (const auto& f : frames) {
            if (f.data.find(media_id) != std::string::npos) return true;
          }
          return false;
        },
        20s);
    if (listed)
      service.send_text(R"({"type":"source_media_ready","media_id":")" + media_id +
                        R"(","schema":1,"display_id":"d1"})");
    return listed;
  }

  // Waits until the run's page says the song is ready: the run has taken
  // the service's word, so a play from now on is announced, not withheld.
  bool run_holds_song_ready(const E2eRun& run) const {
    return test_rig::eventually([&] {
      if (run.page_port() == 0) return false;
      const wire::Value doc = test_rig::json_of(test_rig::request("GET", run.page_port(), "/api/status").body);
      const wire::Value* readiness = doc.find("readiness");
      if (readiness == nullptr || !readiness->is_array()) return false;
      for (const wire::Value& entry : readiness->as_array()) {
        const wire::Value* name = entry.find("media_name");
        const wire::Value* state = entry.find("state");
        if (name != nullptr && name->is_string() && name->as_string() == media_name && state != nullptr &&
            state->is_string() && state->as_string() == "ready")
          return true;
      }
      return false;
    }, 20s);
  }
};

TEST(RunEndToEnd, XschedulePacketsBecomeTimelineReportsAtTheService) {
  std::vector<Datagram> packets = read_capture(test_support::fixture_path("fpp-9.5.3/multisync-sync-packets.txt"));
  ASSERT_FALSE(packets.empty());
  // The first play only: up to and including its stop (sync packet, action 1).
  std::size_t end = 0;
  while (end < packets.size() && !(packets[end].bytes.size() > 7 && packets[end].bytes[7] == 1)) ++end;
  ASSERT_LT(end, packets.size());
  packets.resize(end + 1);
  // The update comes from the first position after the start lagging the
  // clock by more than 30 ms. The capture's own lag is 47 ms: too close for
  // a loaded machine, whose late wake-ups when replaying (or receiving) the
  // start and that position can take 20 ms off it. Holding everything after
  // the start back 400 ms makes the lag about 450 ms, far beyond any such
  // jitter; the positions themselves are the capture's.
  std::size_t play_start = 0;
  while (play_start < end && !(packets[play_start].bytes.size() > 7 && packets[play_start].bytes[7] == 0)) ++play_start;
  ASSERT_LT(play_start, end) << "the play has a start";
  for (std::size_t i = play_start + 1; i < packets.size(); ++i) packets[i].at += 0.4;

  XscheduleShow show;
  auto& [env_guard, dir, service, media_id, multisync_port, config_path, conf, media_name] = show;
  ASSERT_EQ(conf.player, std::optional<std::string>("xschedule"));
  conf.web_port = 0;
  test_rig::point_services_at(conf, test_rig::kNowhere);
  E2eRun run(conf, config_path, true);

  // The link is up and the catalogue names the song; the service declares it ready.
  ASSERT_TRUE(show.declare_song_ready());
  ASSERT_TRUE(show.run_holds_song_ready(run));

  boost::asio::io_context io;
  boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
  const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), multisync_port);
  const auto start = std::chrono::steady_clock::now();
  for (const Datagram& d : packets) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(d.at));
    sender.send_to(boost::asio::buffer(d.bytes), target);
  }
  const bool stopped = service.wait_for_frames(
      [](const std::vector<fakes::LinkFrame>& frames) {
        for (const auto& f : frames) {
          if (f.type == "source_timeline_stop") return true;
        }
        return false;
      },
      10s);
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  ASSERT_TRUE(stopped);

  std::vector<std::string> timeline;
  for (const auto& f : service.frames()) {
    if (f.type.rfind("source_timeline_", 0) != 0) continue;
    timeline.push_back(f.type);
    auto parsed = wire::parse(f.data, wire::ParseLimits{1 << 20, 1 << 16});
    ASSERT_TRUE(parsed.has_value()) << f.data;
    ASSERT_NE(parsed->find("schema"), nullptr) << f.data;
    EXPECT_EQ(parsed->find("schema")->as_number().u64(), 1u) << f.data;
    ASSERT_NE(parsed->find("display_id"), nullptr) << f.data;
    EXPECT_EQ(parsed->find("display_id")->as_string(), "d1") << f.data;
  }
  // A start, at least one update (the player's positions against the clock)
  // and the stop, nothing else and nothing out of order.
  ASSERT_GE(timeline.size(), 3u);
  EXPECT_EQ(timeline.front(), "source_timeline_start");
  EXPECT_EQ(timeline.back(), "source_timeline_stop");
  for (std::size_t i = 1; i + 1 < timeline.size(); ++i) EXPECT_EQ(timeline[i], "source_timeline_update");
}

// One chunked POST with `trailer` after its last chunk, on a connection of
// its own; what the page answered before it closed the connection.
std::string post_with_trailer(std::uint16_t port, const std::string& trailer) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "POST /api/log-level HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n14\r\n{\"logLevel\":\"DEBUG\"}\r\n0\r\n" +
                              trailer + "\r\n";
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);  // the page may close before it took all
  std::string reply;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  return reply;
}

// A request from the LAN that once made the HTTP parser throw (a chunked
// POST whose trailer holds a field of 64 KiB or more, or a megabyte of
// fields) is refused or closed; the page and the service link go on, and
// SIGTERM then ends the run through its staged shutdown, as a quit (exit
// status 0).
TEST(RunEndToEnd, OversizedTrailersLeaveThePageTheLinkAndTheShutdownWorking) {
  XscheduleShow show;
  show.serve_page_on_loopback();
  log::ScopedCapture capture;
  E2eRun run(show.conf, show.config_path, true);
  ASSERT_TRUE(show.page_and_link_up(run));

  std::string one_field = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
  std::string many_fields;
  for (int i = 0; i < 1024; ++i) many_fields += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  for (const std::string* trailer : {&one_field, &many_fields}) {
    const std::string reply = post_with_trailer(run.page_port(), *trailer);
    EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 200);
  }
  // The page answers, and the link still carries the service's word to it.
  const net::HttpResponse status = test_rig::request("GET", run.page_port(), "/api/status");
  EXPECT_EQ(status.status, 200u);
  ASSERT_TRUE(show.declare_song_ready());
  EXPECT_TRUE(show.run_holds_song_ready(run));
  EXPECT_EQ(show.service.sessions_accepted(), 1u) << "the link was not dropped";

  expect_sigterm_ends_as_quit(run, capture);
  EXPECT_EQ(capture.count("page request failed; its connection is closed, the page and the connector go on"), 0u)
      << "the trailer is refused by its cap, not by a fault";
}

// The service sends the connector away for a minute: the page's status says
// so with the whole wait and what is left of it, which goes down from one
// read to the next, so the page counts down from when the link parked.
TEST(RunEndToEnd, AParkedLinksStatusSaysWhatIsLeftOfItsWait) {
  XscheduleShow show;
  show.serve_page_on_loopback();
  E2eRun run(show.conf, show.config_path, true);
  ASSERT_TRUE(show.page_and_link_up(run));
  show.service.disconnect(60000, "display_archived");
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> later;
  std::optional<std::uint64_t> whole;
  std::string last_body;
  const bool counted = test_rig::eventually([&] {
    last_body = test_rig::request("GET", run.page_port(), "/api/status").body;
    const wire::Value doc = test_rig::json_of(last_body);
    const wire::Value* session = doc.find("session");
    if (session == nullptr || !session->is_object()) return false;
    const wire::Value* state = session->find("state");
    const wire::Value* left = session->find("retry_in_ms");
    const wire::Value* delay = session->find("retry_delay_ms");
    if (state == nullptr || state->as_string() != "backing_off" || left == nullptr || delay == nullptr) return false;
    if (!first) {
      first = left->as_number().u64();
      whole = delay->as_number().u64();
      return false;
    }
    later = left->as_number().u64();
    return *later < *first;
  }, 20s);
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  ASSERT_TRUE(counted) << "the parked link's wait never went down: " << last_body;
  EXPECT_LE(*first, *whole);
  EXPECT_GT(*later, 0u) << "a minute's wait is not over within the test";
}

// A heartbeat interval of 2^64-1 ms, from the configuration at start or from
// the service's source_config while linked, is longer than the clock can
// count: the heartbeat then never comes again, and nothing else changes. The
// page answers, the link goes on both ways (a resync asked by the service is
// answered with a heartbeat and the catalogue), and SIGTERM ends the run
// through its staged shutdown, as a quit (exit status 0). A wrapped period
// once made the heartbeat due on every turn: the run's thread spun, the page
// and the link went silent and SIGTERM was never acted on.
enum class HugeHeartbeatFrom { configuration, service };

class RunHugeHeartbeat : public ::testing::TestWithParam<HugeHeartbeatFrom> {};

TEST_P(RunHugeHeartbeat, PageLinkAndShutdownKeepWorking) {
  constexpr std::string_view kU64Max = "18446744073709551615";
  XscheduleShow show;
  if (GetParam() == HugeHeartbeatFrom::configuration) {
    std::ofstream(show.config_path, std::ios::app) << "heartbeat_interval_ms = " << kU64Max << "\n";
    show.conf = load_config(show.config_path);
    ASSERT_EQ(show.conf.heartbeat_interval_ms, std::numeric_limits<std::uint64_t>::max());
  }
  show.serve_page_on_loopback();
  log::ScopedCapture capture;
  E2eRun run(show.conf, show.config_path, true);
  ASSERT_TRUE(show.page_and_link_up(run));
  if (GetParam() == HugeHeartbeatFrom::service) {
    show.service.send_text(std::string(R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":)") +
                           R"({"freshness_slack_ms":250,"max_holdover_ms":5000,"heartbeat_interval_ms":)" +
                           std::string(kU64Max) + "}}");
    ASSERT_TRUE(test_rig::eventually([&] { return capture.count("source_config applied") == 1; }, 20s));
  }

  // The page answers, more than once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test_rig::request("GET", run.page_port(), "/api/status").status, 200u);
  // The link carries the service's word in, and the connector's answers out.
  const auto heartbeats = [&] {
    const std::vector<fakes::LinkFrame> frames = show.service.frames();
    return std::ranges::count_if(frames, [](const fakes::LinkFrame& f) { return f.type == "source_heartbeat"; });
  };
  const auto before = heartbeats();
  show.service.send_text(R"({"type":"source_resync_request","schema":1,"display_id":"d1","reason":"operator"})");
  EXPECT_TRUE(show.service.wait_for_frames(
      [&](const std::vector<fakes::LinkFrame>& frames) {
        return std::ranges::count_if(frames, [](const fakes::LinkFrame& f) { return f.type == "source_heartbeat"; }) >
               before;
      },
      20s));
  ASSERT_TRUE(show.declare_song_ready());
  EXPECT_TRUE(show.run_holds_song_ready(run));
  EXPECT_EQ(test_rig::request("GET", run.page_port(), "/api/status").status, 200u);
  EXPECT_EQ(show.service.sessions_accepted(), 1u) << "the link was not dropped";

  expect_sigterm_ends_as_quit(run, capture);
}

INSTANTIATE_TEST_SUITE_P(RunEndToEnd, RunHugeHeartbeat,
                         ::testing::Values(HugeHeartbeatFrom::configuration, HugeHeartbeatFrom::service),
                         [](const auto& info) {
                           return std::string(info.param == HugeHeartbeatFrom::configuration ? "FromTheConfiguration"
                                                                                             : "FromTheService");
                         });

std::string e2e_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page save whose text would make a file the connector cannot read back
// (a token of 1.5 MB, an interface of 1.2 MB) is refused and leaves the
// file as it was, byte for byte; saves go on working. A file made too long
// by hand while the connector runs is reported once, with the reason, and
// every page save then answers with it.
TEST(RunEndToEnd, PageSavesPastTheReadersLimitsAreRefusedAndTheFileStaysReadable) {
  XscheduleShow show;
  show.serve_page_on_loopback();
  log::ScopedCapture capture;
  E2eRun run(show.conf, show.config_path, true);
  ASSERT_TRUE(test_rig::eventually([&] { return run.page_port() != 0; }, 20s));
  const std::string before = e2e_file_bytes(show.config_path);

  const net::HttpResponse token = test_rig::request("POST", run.page_port(), "/api/save-token",
                                                    R"({"token":")" + std::string(1'500'000, 'a') + R"("})");
  EXPECT_GE(token.status, 400u);
  EXPECT_LT(token.status, 500u);
  EXPECT_EQ(token.body, R"({"message":"Invalid token length"})");
  EXPECT_EQ(e2e_file_bytes(show.config_path), before);

  const net::HttpResponse interface = test_rig::request("POST", run.page_port(), "/api/save-network",
                                                        R"({"interface":")" + std::string(1'200'000, 'e') + R"("})");
  EXPECT_GE(interface.status, 400u);
  EXPECT_LT(interface.status, 500u);
  EXPECT_EQ(interface.body, R"({"message":"Invalid interface length"})");
  EXPECT_EQ(e2e_file_bytes(show.config_path), before);

  const net::HttpResponse level =
      test_rig::request("POST", run.page_port(), "/api/log-level", R"({"logLevel":"DEBUG"})");
  EXPECT_EQ(level.status, 200u) << level.body;
  const auto saved = config::read_config(show.config_path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->LogLevel, "DEBUG");
  EXPECT_EQ(saved->Token, "t1");

  // By hand, past the reader's cap: the running connector says so.
  {
    std::ofstream out(show.config_path, std::ios::binary | std::ios::app);
    out << std::string(config::kMaxConfigBytes, '\n');
  }
  const std::string too_long = "failed to read config: the file is longer than 1048576 bytes, too long for a configuration";
  const auto warned = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.with_message("config reload skipped (unparseable)"))
      n += r.level == log::Level::warn && r.field("error") == too_long ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(test_rig::eventually([&] { return warned() == 1; }, 20s)) << warned();
  // Every save from the page is refused with why, where and what to do,
  // which the page shows as it stands.
  const std::string reason = show.config_path.string() + " was not changed: " + too_long +
                             "; shorten it by hand, or move it aside to start afresh, then save again";
  for (const auto& [route, body] : {std::pair<std::string, std::string>{"/api/log-level", R"({"logLevel":"WARN"})"},
                                    {"/api/config", "{}"}}) {
    const net::HttpResponse refused = test_rig::request("POST", run.page_port(), route, body);
    EXPECT_EQ(refused.status, 413u) << route;
    const wire::Value answer = test_rig::json_of(refused.body);
    ASSERT_NE(answer.find("message"), nullptr) << refused.body;
    EXPECT_EQ(answer.find("message")->as_string(), reason) << route;
  }
  EXPECT_EQ(capture.count("state dir open to other users; no link in it is followed"), 0u)
      << "the test's own state folder is private";
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  EXPECT_EQ(warned(), 1u);
}

// A state folder that other users may write, with links planted in it that
// lead to another user's files: the run says once, at its start, that the
// folder is open to others, and those files stay as they were. The
// generation and the hash cache are refused with the reason (said once),
// and the run goes on.
TEST(RunEndToEnd, LinksPlantedInAStateFolderOpenToOthersWriteNothingOutsideIt) {
  XscheduleShow show;
  const std::filesystem::path open_state = show.dir.path() / "open-state";
  const std::filesystem::path elsewhere = show.dir.path() / "elsewhere";
  std::filesystem::create_directories(open_state);
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(open_state.c_str(), 0777), 0);
  const std::string kept = "another user's file\n";
  const std::map<std::string, std::filesystem::path> planted{{"hash_cache.json", elsewhere / "cache-target"},
                                                              {"connector_generation", elsewhere / "generation-target"}};
  for (const auto& [name, outside] : planted) {
    std::ofstream(outside) << kept;
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    std::filesystem::create_symlink(outside, open_state / name);
  }
  show.conf.state_dir = open_state;
  show.serve_page_on_loopback();
  log::ScopedCapture capture;
  E2eRun run(show.conf, show.config_path, true);
  // The song was hashed and the cache's save refused.
  ASSERT_TRUE(test_rig::eventually([&] { return capture.count("hash cache save failed") >= 1; }, 20s));
  EXPECT_EQ(run.quit(), RunOutcome::Quit);

  const auto open_line = capture.with_message("state dir open to other users; no link in it is followed");
  ASSERT_EQ(open_line.size(), 1u);
  EXPECT_EQ(open_line[0].field("dir"), open_state.string());
  EXPECT_EQ(open_line[0].field("error"),
            open_state.string() + " may be written by other users (mode 777); allow only its owner (chmod 700)");
  const std::string leaves =
      "a symbolic link in a folder that other users may change is where the file should be; left alone";
  // Which of the two depends on whether an earlier test of this process
  // already used a generation.
  auto generation = capture.with_message("generation persistence failed; using 1");
  for (auto& r : capture.with_message("generation persistence failed; using the next generation of this process"))
    generation.push_back(std::move(r));
  ASSERT_EQ(generation.size(), 1u);
  EXPECT_EQ(generation[0].field("error"), leaves);
  const auto cache_failures = capture.with_message("hash cache save failed");
  ASSERT_EQ(cache_failures.size(), 1u);
  EXPECT_EQ(cache_failures[0].field("error"), "i/o error: " + leaves);
  for (const auto& [name, outside] : planted) {
    EXPECT_EQ(e2e_file_bytes(outside), kept) << name;
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_TRUE(std::filesystem::is_symlink(open_state / name)) << name;
  }
}

// SIGTERM ends the link with a close frame 1001 (going away): the service
// can tell the connector's stop from a lost connection.
TEST(RunEndToEnd, SigtermClosesTheLinkAsGoingAway) {
  XscheduleShow show;
  show.conf.web_port = 0;
  test_rig::point_services_at(show.conf, test_rig::kNowhere);
  log::ScopedCapture capture;
  E2eRun run(show.conf, show.config_path, true);
  // The fake counts the session open once it has answered the upgrade; the
  // connector holds an open link once it has read that answer, and its first
  // frame says it has. A stop before then ends a dial, not a link.
  ASSERT_TRUE(show.service.wait_for_frames([](const std::vector<fakes::LinkFrame>& f) { return !f.empty(); }, 20s));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(run.join(), RunOutcome::Quit);
  EXPECT_EQ(capture.count("SIGTERM received"), 1u);
  std::vector<std::uint16_t> codes;
  ASSERT_TRUE(test_rig::eventually([&] {
    codes.clear();
    for (const fakes::WsEvent& e : show.service.server().ws_events()) {
      if (e.kind == fakes::WsEvent::Kind::close) codes.push_back(e.close_code);
    }
    return !codes.empty();
  }));
  EXPECT_EQ(codes, std::vector<std::uint16_t>{1001});
}

// The clock has not locked while xSchedule plays: the start is held back,
// and the page's status says what plays and that it is held (no instance).
// The first packets may arrive before the run has taken the service's word
// that the song is ready; held is what the page shows either way.
TEST(RunEndToEnd, WhileTheClockIsNotLockedThePageShowsThePlayingFileHeldBack) {
  std::vector<Datagram> packets = read_capture(test_support::fixture_path("fpp-9.5.3/multisync-sync-packets.txt"));
  std::size_t end = 0;
  while (end < packets.size() && !(packets[end].bytes.size() > 7 && packets[end].bytes[7] == 1)) ++end;
  ASSERT_LT(end, packets.size());
  packets.resize(end);  // the first play, without its stop

  XscheduleShow show;
  auto& [env_guard, dir, service, media_id, multisync_port, config_path, conf, media_name] = show;
  conf.web_port = 0;
  test_rig::point_services_at(conf, test_rig::kNowhere);
  E2eRun run(conf, config_path, true, /*clock_locked=*/false);
  ASSERT_TRUE(show.declare_song_ready());
  ASSERT_TRUE(test_rig::eventually([&] { return run.page_port() != 0; }));

  // The player keeps playing (the capture again and again) until the page
  // shows it held back.
  std::atomic<bool> done{false};
  std::thread player([&] {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), multisync_port);
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      for (const Datagram& d : packets) {
        if (done) break;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(d.at));
        sender.send_to(boost::asio::buffer(d.bytes), target);
      }
    }
  });
  wire::Value timeline;
  std::string last_body;
  const bool held = test_rig::eventually([&] {
    last_body = test_rig::request("GET", run.page_port(), "/api/status").body;
    const wire::Value doc = test_rig::json_of(last_body);
    const wire::Value* t = doc.find("timeline");
    if (t == nullptr || t->find("state") == nullptr || t->find("state")->as_string() != "active") return false;
    timeline = *t;
    return true;
  }, 30s);  // a loaded two-core sanitizer run replays the capture slowly
  done = true;
  player.join();
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  ASSERT_TRUE(held) << "the status never showed the playing file: " << last_body;
  EXPECT_EQ(timeline.find("current_file")->as_string(), "song.mp3");
  EXPECT_TRUE(timeline.find("instance_id")->is_null());
  for (const auto& f : service.frames()) EXPECT_NE(f.type, "source_timeline_start") << "nothing announced while held";
}

// The JSON object of a frame the link sent.
wire::Value e2e_frame_json(const fakes::LinkFrame& frame) {
  auto parsed = wire::parse(frame.data, wire::ParseLimits{1 << 20, 1 << 16});
  return parsed ? std::move(*parsed) : wire::Value();
}

// fppd's playlist "second": one sequence with the media song.mp3.
fakes::Answer second_playlist_answer() {
  fakes::Answer playlist{.status = 200, .headers = {{"Content-Type", "application/json; charset=utf-8"}}};
  playlist.body =
      R"({"name":"second","version":4,"repeat":0,"loopCount":0,"desc":"second","random":0,"leadIn":[],)"
      R"("mainPlaylist":[{"type":"both","enabled":1,"playOnce":0,"sequenceName":"test.fseq",)"
      R"("mediaName":"song.mp3"}],"leadOut":[]})";
  return playlist;
}

// The pool's first item and its playlist's revision, once the service has
// them and the catalogue names every id of `media_ids`.
bool wait_for_pool_and_catalog(fakes::LinkService& service, const std::vector<std::string>& media_ids,
                               std::string& item_id, std::uint64_t& revision) {
  return service.wait_for_frames(
      [&](const std::vector<fakes::LinkFrame>& frames) {
        std::size_t catalogued = 0;
        for (const std::string& id : media_ids) {
          for (const auto& f : frames) {
            if (f.type == "source_media_catalog" && f.data.find(id) != std::string::npos) {
              ++catalogued;
              break;
            }
          }
        }
        for (const auto& f : frames) {
          if (f.type != "source_playlists") continue;
          const wire::Value json = e2e_frame_json(f);
          const wire::Value* playlists = json.find("playlists");
          if (playlists == nullptr || !playlists->is_array() || playlists->as_array().empty()) continue;
          const wire::Value& first = playlists->as_array().front();
          const wire::Value* items = first.find("items");
          if (items == nullptr || !items->is_array() || items->as_array().empty()) continue;
          item_id = std::string(items->as_array().front().find("source_item_id")->as_string());
          revision = first.find("playlist_revision")->as_number().u64();
        }
        return catalogued == media_ids.size() && !item_id.empty();
      },
      20s);
}

// A number member of a frame's JSON (0 when absent).
double e2e_number(const wire::Value& json, std::string_view name) {
  const wire::Value* v = json.find(name);
  return v != nullptr && v->is_number() ? v->as_number().f64() : 0.0;
}

std::string e2e_text(const wire::Value& json, std::string_view name) {
  const wire::Value* v = json.find(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The directive statuses of `directive_id` the service got, each state once
// in the order first heard.
std::vector<std::string> e2e_directive_states(const std::vector<fakes::LinkFrame>& frames,
                                              const std::string& directive_id) {
  std::vector<std::string> states;
  for (const auto& f : frames) {
    if (f.type != "source_directive_status") continue;
    const wire::Value json = e2e_frame_json(f);
    if (e2e_text(json, "directive_id") != directive_id) continue;
    const std::string state = e2e_text(json, "state");
    if (std::ranges::find(states, state) == states.end()) states.push_back(state);
  }
  return states;
}

// An FPP show on loopback: the media files of `media_names`, a fake fppd whose pool playlist is "second"
// (test.fseq with song.mp3) and whose playlists are those of the replay and
// "second", the fake service admitting "t1", and the configuration that
// points the run at both. An empty `playlists_json` keeps fppd's captured
// list.
struct FppShow {
  test_support::EnvGuard env_guard;
  test_support::TempDir dir;
  std::map<std::string, std::string> id_of;  // media file: its id
  std::vector<std::string> media_ids;
  fakes::FakeFppd fppd{std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "api"};
  fakes::LinkService service;
  config::ConnectorConfig conf;
  std::string item_id;  // the pool item, once declared
  std::uint64_t revision = 0;

  FppShow(const std::vector<std::string>& media_names, const std::string& playlists_json) {
    env_guard.set("LW_WEB_BIND", "127.0.0.1");
    const auto media = dir.path() / "media";
    std::filesystem::create_directories(media);
    for (const std::string& name : media_names) {
      std::ofstream(media / name) << "the media " << name;
      id_of[name] = std::get<media::Hashed>(media::sha256_file(media / name, {})).hex.substr(0, 24);
      media_ids.push_back(id_of[name]);
    }
    fppd.set("GET", "/playlist/second", second_playlist_answer());
    if (!playlists_json.empty())
      fppd.set("GET", "/playlists",
               fakes::Answer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = playlists_json});
    service.allow_token("t1");
    conf.player = "fpp";
    conf.Token = "t1";
    conf.authority_url = service.session_base();
    conf.display_id = "d1";
    conf.media_dir = media;
    conf.state_dir = dir.path();
    conf.lumen_socket = dir.path() / "LUMEN";
    conf.rf_log = dir.path() / "rf.log";
    conf.playlist = "second";
    conf.web_port = 0;
    test_rig::point_services_at(conf, test_rig::kNowhere);
    conf.fpp_api_url = fppd.base_url();
  }

  // The pool and the catalogue declared, every media ready at the service.
  bool declared() {
    if (!wait_for_pool_and_catalog(service, media_ids, item_id, revision)) return false;
    std::string ready_ids;
    for (const std::string& id : media_ids) ready_ids += (ready_ids.empty() ? "\"" : ",\"") + id + "\"";
    service.send_text(R"({"type":"source_media_status","schema":1,"display_id":"d1","ready_media_ids":[)" +
                      ready_ids + "]}");
    return true;
  }

  // A directive for the pool's item, held until the end of `playlist`, aimed
  // at the timeline `instance` when there is one.
  void send_held_directive(const std::string& directive_id, const std::string& playlist,
                           const std::optional<std::string>& instance) {
    const std::int64_t now_ms = LockedClock().now_ms();
    std::string target;
    if (instance)
      target = R"(,"target_boundary":{"authority_epoch":1,"timeline_id":"tl-1","source_timeline_instance_id":")" +
               *instance + R"(","boundary_lw_ms":)" + std::to_string(now_ms + 30000) + "}";
    service.send_text(R"({"type":"source_play_directive","schema":1,"display_id":"d1","action":"play",)"
                      R"("directive_id":")" + directive_id + R"(","media_id":")" + id_of["song.mp3"] +
                      R"(","source_item_id":")" + item_id +
                      R"(","expected_sequence_name":"test.fseq","sequence_ref":{"playlist_name":"second",)"
                      R"("playlist_revision":)" + std::to_string(revision) +
                      R"(,"index":0},"enact":"at_boundary","expires_at_lw_ms":)" + std::to_string(now_ms + 600000) +
                      target + R"(,"boundary":{"kind":"playlist_end","playlist_name":")" + playlist +
                      R"(","ttl_ms":120000},"reason":"jukebox_request","origin_ref":"req-)" + directive_id + R"("})");
  }

  // The instance of the first timeline the service heard started.
  std::optional<std::string> first_timeline() {
    std::string instance;
    const bool started = service.wait_for_frames(
        [&](const std::vector<fakes::LinkFrame>& frames) {
          for (const auto& f : frames) {
            if (f.type != "source_timeline_start") continue;
            instance = e2e_text(e2e_frame_json(f), "source_timeline_instance_id");
            return true;
          }
          return false;
        },
        20s);
    return started ? std::optional<std::string>(instance) : std::nullopt;
  }

  // The timeline and directive frames, and the natural ends the shell saw.
  std::string seen(const log::ScopedCapture& capture) const {
    std::string out;
    for (const auto& f : service.frames())
      if (f.type.rfind("source_timeline_", 0) == 0 || f.type == "source_directive_status") out += f.data + "\n";
    for (const auto& r : capture.with_message("playlists reached a natural end"))
      out += "natural end: " + r.field("ended").value_or("") + "\n";
    return out;
  }
};

TEST(RunEndToEnd, OnFppAPlayDirectiveEndsEnactedAtTheService) {
  log::ScopedCapture capture;
  // fppd: idle, with the audience playlist holding one sequence with media.
  FppShow show({"song.mp3"}, "");
  test_support::TempDir& dir = show.dir;
  const std::string media_id = show.id_of["song.mp3"];
  fakes::FakeFppd& fppd = show.fppd;
  fakes::LinkService& service = show.service;
  E2eRun run(show.conf, dir.path() / "plugin.fpp-lumenweft", false);

  // The service learns the pool (with the item's identity) and the catalogue.
  std::string item_id;
  std::uint64_t revision = 0;
  const bool declared = wait_for_pool_and_catalog(service, {media_id}, item_id, revision);

  bool enacted = false;
  if (declared) {
    const std::int64_t now_ms = LockedClock().now_ms();
    service.send_text(R"({"type":"source_play_directive","schema":1,"display_id":"d1","action":"play",)"
                      R"("directive_id":"dir-1","media_id":")" + media_id + R"(","source_item_id":")" + item_id +
                      R"(","expected_sequence_name":"test.fseq","sequence_ref":{"playlist_name":"second",)"
                      R"("playlist_revision":)" + std::to_string(revision) +
                      R"(,"index":0},"enact":"immediate","expires_at_lw_ms":)" + std::to_string(now_ms + 600000) +
                      R"(,"reason":"jukebox_request","origin_ref":"req-1"})");
    // Once the insert is posted, fppd plays the item in the audience playlist.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (fppd.count("POST", "/command") == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    fppd.set("GET", "/fppd/status", fppd.fixture("status-second"));
    enacted = service.wait_for_frames(
        [](const std::vector<fakes::LinkFrame>& frames) {
          for (const auto& f : frames) {
            if (f.type == "source_directive_status" && f.data.find(R"("state":"enacted")") != std::string::npos)
              return true;
          }
          return false;
        },
        10s);
  }
  // The page's viewer-control switch reaches the FPP integration: the
  // disable is saved and the service hears of it.
  bool disabled_at_service = false;
  if (enacted && test_rig::eventually([&] { return run.page_port() != 0; })) {
    const net::HttpResponse answer = test_rig::request("POST", run.page_port(), "/api/viewer-control", R"({"disabled":true})");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    disabled_at_service = service.wait_for_frames(
        [](const std::vector<fakes::LinkFrame>& frames) {
          for (const auto& f : frames) {
            if (f.type == "connector_status" && f.data.find(R"("locally_disabled":true)") != std::string::npos)
              return true;
          }
          return false;
        },
        10s);
  }
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  std::string seen;
  for (const auto& f : service.frames()) seen += f.data + "\n";
  for (const auto& r : capture.records()) {
    seen += r.target + ": " + r.message;
    for (const auto& [name, value] : r.fields) seen += " " + name + "=" + value;
    seen += "\n";
  }
  ASSERT_TRUE(declared) << seen;
  ASSERT_TRUE(enacted) << seen;

  // Accepted, resident, inserted, enacted: in that order, with the identity.
  std::vector<std::string> states;
  for (const auto& f : service.frames()) {
    if (f.type != "source_directive_status") continue;
    const wire::Value json = e2e_frame_json(f);
    ASSERT_NE(json.find("directive_id"), nullptr) << f.data;
    EXPECT_EQ(json.find("directive_id")->as_string(), "dir-1");
    EXPECT_EQ(json.find("display_id")->as_string(), "d1");
    const std::string state(json.find("state")->as_string());
    if (states.empty() || states.back() != state) states.push_back(state);
    if (state == "enacted") {
      const wire::Value* identity = json.find("enacted_identity");
      ASSERT_NE(identity, nullptr) << f.data;
      EXPECT_EQ(identity->find("source_item_id")->as_string(), item_id);
      EXPECT_EQ(identity->find("sequence_name")->as_string(), "test.fseq");
      EXPECT_EQ(identity->find("playlist_name")->as_string(), "second");
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"accepted", "resident", "inserted", "enacted"}));
  // The connector status comes from the FPP integration's record, with the
  // pool watch's affirmation.
  bool affirmed = false;
  for (const auto& f : service.frames())
    if (f.type == "connector_status" && e2e_frame_json(f).find("pool_affirmation") != nullptr) affirmed = true;
  EXPECT_TRUE(affirmed);
  EXPECT_TRUE(disabled_at_service);
  std::ifstream disable_file(dir.path() / "local_disable.json");
  std::string disable_text;
  std::getline(disable_file, disable_text);
  EXPECT_EQ(disable_text, R"({"disabled":true})");
  EXPECT_GE(fppd.count("POST", "/command"), 1u);
  // The directive shell's saves all landed before the run returned: the
  // store read after the stop holds the directive in its last state.
  const fpp::DirectiveStore stored = fpp::load_directive_store(dir.path() / "directives.json", LockedClock().now_ms());
  const std::optional<fpp::DirectiveRecord> record = stored.find("dir-1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, fpp::DirectiveState::enacted);
}

bool e2e_engaged(const fakes::FppdStatusRow& row) {
  return !row.current_song.empty() && (row.status_name == "playing" || row.status_name == "paused");
}

// fppd's status, replayed from a real fppd's series through plays, inserts,
// a pause and stops, becomes timelines at the service: a start for every
// play and insert at fppd's own position of that instant, the pause and
// every stop soon after the follower's answer that showed them; and a
// directive aimed at the running timeline is planned, not left waiting for
// a timeline.
TEST(RunEndToEnd, OnFppFppdStatusBecomesTimelinesAtTheService) {
  log::ScopedCapture capture;
  FppShow show({"Main Show.wav", "Bravo.wav", "Alpha Song.wav", "Charlie.wav", "song.mp3"}, "");
  std::map<std::string, std::string> name_of;
  for (const auto& [name, id] : show.id_of) name_of[id] = name;
  fakes::FakeFppd& fppd = show.fppd;
  fakes::LinkService& service = show.service;
  E2eRun run(show.conf, show.dir.path() / "plugin.fpp-lumenweft", false);

  ASSERT_TRUE(show.declared());
  const std::string& item_id = show.item_id;
  const std::uint64_t revision = show.revision;
  std::map<std::string, std::string>& id_of = show.id_of;
  EXPECT_EQ(capture.count("following fppd's status (GET /api/fppd/status)"), 1u);
  // Every media ready; the resync after it shows the link has handled both.
  service.send_text(R"({"type":"source_resync_request","schema":1,"display_id":"d1","reason":"pool_resync"})");
  ASSERT_TRUE(test_rig::eventually([&] { return capture.count("resync requested") >= 1; }));

  const std::vector<fakes::FppdStatusRow> replay =
      fakes::condense_fppd_status_series(fakes::read_fppd_status_series(fakes::kLwFppdStatusSeries), 3);
  const auto replay_start = std::chrono::steady_clock::now();
  // The service's time base is the wall clock (LockedClock): where the
  // replay's steady instants fall on it.
  const std::int64_t wall_minus_steady_ms =
      LockedClock().now_ms() -
      std::chrono::duration_cast<std::chrono::milliseconds>(replay_start.time_since_epoch()).count();
  fppd.replay_status(replay, [] { return std::chrono::steady_clock::now(); }, replay_start);

  // A directive aimed at the first timeline, as soon as it starts.
  std::string first_instance;
  ASSERT_TRUE(service.wait_for_frames(
      [&](const std::vector<fakes::LinkFrame>& frames) {
        for (const auto& f : frames) {
          if (f.type != "source_timeline_start") continue;
          first_instance = e2e_text(e2e_frame_json(f), "source_timeline_instance_id");
          return true;
        }
        return false;
      },
      20s));
  const std::int64_t now_ms = LockedClock().now_ms();
  service.send_text(R"({"type":"source_play_directive","schema":1,"display_id":"d1","action":"play",)"
                    R"("directive_id":"dir-b","media_id":")" + id_of["song.mp3"] + R"(","source_item_id":")" +
                    item_id + R"(","expected_sequence_name":"test.fseq","sequence_ref":{"playlist_name":"second",)"
                    R"("playlist_revision":)" + std::to_string(revision) +
                    R"(,"index":0},"enact":"after_current","expires_at_lw_ms":)" + std::to_string(now_ms + 600000) +
                    R"(,"target_boundary":{"authority_epoch":1,"timeline_id":"tl-1","source_timeline_instance_id":")" +
                    first_instance + R"(","boundary_lw_ms":)" + std::to_string(now_ms + 60000) +
                    R"(},"reason":"jukebox_request","origin_ref":"req-b"})");

  // The replay's last stop.
  const double replay_seconds = replay.back().t;
  const bool ended = service.wait_for_frames(
      [&](const std::vector<fakes::LinkFrame>& frames) {
        std::size_t stops = 0;
        for (const auto& f : frames) stops += f.type == "source_timeline_stop";
        return stops >= 9 && std::chrono::steady_clock::now() - replay_start >
                                 std::chrono::duration<double>(replay_seconds);
      },
      std::chrono::seconds(std::lround(replay_seconds) + 60));
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  const std::vector<fakes::LinkFrame> frames = service.frames();
  std::string seen;
  for (const auto& f : frames)
    if (f.type.rfind("source_timeline_", 0) == 0 || f.type == "source_directive_status") seen += f.data + "\n";
  ASSERT_TRUE(ended) << seen;

  // The follower's answers: its connection is the one asked most often.
  const std::vector<fakes::FakeFppd::ServedStatus> served = fppd.served_status();
  std::map<std::size_t, std::size_t> per_connection;
  for (const auto& s : served) ++per_connection[s.connection];
  std::size_t follower_connection = 0;
  for (const auto& [connection, count] : per_connection)
    if (count > per_connection[follower_connection]) follower_connection = connection;
  std::vector<fakes::FakeFppd::ServedStatus> follower;
  for (const auto& s : served)
    if (s.connection == follower_connection) follower.push_back(s);
  ASSERT_GT(follower.size(), 100u);

  // The follower's first answer after the last one that showed the play
  // under way before `frame_at`.
  auto answer_that_ended = [&](std::chrono::steady_clock::time_point frame_at,
                               bool (*under_way)(const fakes::FppdStatusRow&)) -> const fakes::FakeFppd::ServedStatus* {
    const fakes::FakeFppd::ServedStatus* last = nullptr;
    for (std::size_t i = 0; i < follower.size() && follower[i].at <= frame_at; ++i) {
      if (under_way(follower[i].status) && i + 1 < follower.size()) last = &follower[i + 1];
    }
    return last;
  };

  // The follower polls four times a second, so fppd's change reaches it
  // within 250 ms; what it then takes to reach the service is a few
  // milliseconds of processing. Without the follower a stop came only with
  // the tracker's 3 s silence, which its own log line rules out below, so
  // the bound only says "promptly", with room for a loaded two-core
  // sanitizer run (1.6 s was seen on a busy eight-core machine).
  constexpr auto kDeliveredWithin = 2500ms;
  std::vector<std::string> story;
  std::set<std::string> instances;
  std::map<std::string, std::string> song_of;  // instance id: the media's file
  for (const auto& f : frames) {
    if (f.type.rfind("source_timeline_", 0) != 0) continue;
    const wire::Value json = e2e_frame_json(f);
    if (f.type == "source_timeline_stop") {
      story.push_back("stop");
      const auto* ended_by = answer_that_ended(f.at, e2e_engaged);
      ASSERT_NE(ended_by, nullptr) << f.data;
      EXPECT_FALSE(e2e_engaged(ended_by->status)) << f.data;
      EXPECT_LE(f.at - ended_by->at, kDeliveredWithin) << "stop " << f.data;
      continue;
    }
    const std::string reason = e2e_text(json, "reason");
    if (f.type == "source_timeline_update" && reason == "pause") {
      story.push_back("pause");
      const auto* paused_by = answer_that_ended(f.at, [](const fakes::FppdStatusRow& row) {
        return row.status_name == "playing" && !row.current_song.empty();
      });
      ASSERT_NE(paused_by, nullptr) << f.data;
      EXPECT_EQ(paused_by->status.status_name, "paused");
      EXPECT_LE(f.at - paused_by->at, kDeliveredWithin) << "pause " << f.data;
      continue;
    }
    const std::string instance = e2e_text(json, "source_timeline_instance_id");
    if (const wire::Value* media_json = json.find("media"); media_json != nullptr)
      song_of[instance] = name_of[e2e_text(*media_json, "media_id")];
    const std::string song = song_of[instance];
    ASSERT_FALSE(song.empty()) << f.data;
    if (f.type == "source_timeline_start" && instances.insert(instance).second) story.push_back("start " + song);
    if (e2e_number(json, "timeline_rate") != 1.0) continue;
    // A moving anchor: fppd's position at the same instant, from the answer
    // of that song served nearest to it.
    const double observed_ms = e2e_number(json, "source_observed_at_lumenweft_reference_time_ms");
    const fakes::FakeFppd::ServedStatus* nearest = nullptr;
    double nearest_gap = 0.0;
    for (const auto& s : served) {
      if (s.status.current_song != song || !s.status.milliseconds_elapsed || s.status.status_name != "playing")
        continue;
      const double served_ms = double(wall_minus_steady_ms) +
                               std::chrono::duration<double, std::milli>(s.at.time_since_epoch()).count();
      const double gap = observed_ms - served_ms;
      if (nearest == nullptr || std::abs(gap) < std::abs(nearest_gap)) {
        nearest = &s;
        nearest_gap = gap;
      }
    }
    ASSERT_NE(nearest, nullptr) << f.data;
    const double expected = *nearest->status.milliseconds_elapsed + nearest_gap;
    const double position = e2e_number(json, "timeline_position_ms");
    // The follower stamps an answer at the middle of its round trip; on a
    // quiet machine that is within a few ms of when the fake served it, well
    // inside 100 ms (the benchmark bench/lw-adapter-fpp reports the error
    // itself). A loaded machine can delay one leg of a trip by any amount,
    // which moves the stamp by half of it: then the anchor must still be
    // fppd's own position of an answer served for that song within the
    // delivery bound of the anchor's time, not an invented or stale one.
    if (std::abs(position - expected) <= 100.0) continue;
    const bool from_an_answer = std::ranges::any_of(served, [&](const fakes::FakeFppd::ServedStatus& s) {
      if (s.status.current_song != song || !s.status.milliseconds_elapsed) return false;
      const double served_ms = double(wall_minus_steady_ms) +
                               std::chrono::duration<double, std::milli>(s.at.time_since_epoch()).count();
      return std::abs(*s.status.milliseconds_elapsed - position) < 1.0 &&
             std::abs(observed_ms - served_ms) <= std::chrono::duration<double, std::milli>(kDeliveredWithin).count();
    });
    EXPECT_TRUE(from_an_answer) << "off by " << position - expected << " ms: " << f.data;
  }
  const std::vector<std::string> want = {
      "start Main Show.wav", "start Bravo.wav",       "stop",  "start Main Show.wav", "start Alpha Song.wav",
      "stop",                "start Main Show.wav",   "start Charlie.wav", "start Main Show.wav", "stop",
      "start Bravo.wav",     "stop",                  "start Main Show.wav", "stop", "start Main Show.wav",
      "stop",                "start Main Show.wav",   "pause", "stop", "start Alpha Song.wav",
      "stop",                "start Main Show.wav",   "start Bravo.wav", "stop"};
  EXPECT_EQ(story, want) << seen;
  // Every stop came from fppd's status, none from the silence.
  EXPECT_EQ(capture.count("timeline stop: no samples for this media"), 0u) << seen;

  // The directive aimed at the timeline got past its boundary check.
  bool planned = false;
  for (const auto& f : frames) {
    if (f.type != "source_directive_status") continue;
    const wire::Value json = e2e_frame_json(f);
    if (e2e_text(json, "directive_id") != "dir-b") continue;
    EXPECT_EQ(f.data.find("timeline_not_observed"), std::string::npos) << f.data;
    if (e2e_text(json, "state") != "accepted") planned = true;
  }
  EXPECT_TRUE(planned) << seen;
}

// The FPP start-up answered at once: the page is served from the start,
// whatever fppd does.
boost::asio::awaitable<FppExtras> e2e_fpp_started(FppExtrasInputs) { co_return FppExtras{}; }

// What the page's status says of fppd: "answering", or who does not answer.
std::string e2e_fppd_word(std::uint16_t page_port) {
  const wire::Value doc = test_rig::json_of(test_rig::request("GET", page_port, "/api/status").body);
  const wire::Value* answering = doc.find("fppd_answering");
  if (answering == nullptr || !answering->is_bool()) return "unknown";
  if (answering->as_bool()) return "answering";
  const wire::Value* silence = doc.find("fppd_silence");
  return silence != nullptr && silence->is_string() ? std::string(silence->as_string()) : "silent";
}

// With nothing on FPP's API port from the start, the page says that FPP's
// web server does not answer; once fppd answers, the page follows within a
// read or two of the adapter's (one a second while idle), far inside the
// player status's 30 s poll; a proxy error then names fppd.
TEST(RunEndToEnd, OnFppThePageFollowsWhetherFppdAnswers) {
  test_support::EnvGuard env_guard;
  env_guard.set("LW_WEB_BIND", "127.0.0.1");
  log::ScopedCapture capture;
  test_support::TempDir dir;
  fakes::ReservedPort fpp_port;
  config::ConnectorConfig conf;
  conf.player = "fpp";
  conf.state_dir = dir.path();
  conf.web_port = 0;
  conf.media_dir = dir.path() / "media";
  conf.lumen_socket = dir.path() / "LUMEN";
  conf.rf_log = dir.path() / "rf.log";
  std::filesystem::create_directories(*conf.media_dir);
  test_rig::point_services_at(conf, test_rig::kNowhere);
  conf.fpp_api_url = fpp_port.url("/api");
  RunEnvironment env;
  env.on_windows = false;
  env.fpp_plugin_dir = dir.path() / "plugin";
  env.fpp_handoff = e2e_fpp_started;
  TrayStatusHandle tray = new_tray_status();
  test_rig::RunThread run(conf, dir.path() / "plugin.fpp-lumenweft", tray, env);
  ASSERT_TRUE(test_rig::eventually([&] { return tray->page_port.load() != 0; }));
  const std::uint16_t page = tray->page_port.load();

  EXPECT_TRUE(test_rig::eventually([&] { return e2e_fppd_word(page) == "web_server"; }));
  {
    fakes::FakeFppd fppd(std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "api",
                         fakes::Server::Options{.reserved = &fpp_port});
    EXPECT_TRUE(test_rig::eventually([&] { return e2e_fppd_word(page) == "answering"; }));
    EXPECT_GE(fppd.count("GET", "/fppd/status"), 1u);
    fppd.set("GET", "/fppd/status", fakes::Answer{.status = 503, .body = "<html>Service Unavailable</html>"});
    EXPECT_TRUE(test_rig::eventually([&] { return e2e_fppd_word(page) == "fppd"; }));
  }
  tray->quit_token.cancel();
  EXPECT_EQ(run.join(), RunOutcome::Quit);
}

// A real FPP 9.5.3 master's packets through a play, a pause, a resume and a
// Stop Now, fed to the whole run on loopback. On the resume FPP sends the
// media's START at 0 and, 6 ms later, a SYNC at the resumed position: the
// service sees the timeline start there, once, and never from the top.
TEST(RunEndToEnd, AMastersResumeStartsAtTheResumedPositionAtTheService) {
  std::vector<multisync::testing::RecordedPacket> packets = multisync::testing::fpp_pause_resume_stop_packets();
  std::vector<std::optional<multisync::SyncPacket>> decoded;
  for (const auto& p : packets) {
    const multisync::DecodedPacket d = multisync::decode_sync_packet(p.bytes);
    const auto* packet = std::get_if<multisync::SyncPacket>(&d);
    decoded.push_back(packet ? std::optional(*packet) : std::nullopt);
  }
  auto media_packet = [&](std::size_t i, multisync::SyncAction action) {
    return decoded[i] && decoded[i]->file_type == multisync::SyncFileType::Media && decoded[i]->action == action;
  };
  // The resume: the first media START after a media STOP, and the media SYNC
  // that follows it.
  std::size_t pause = 0;
  while (pause < packets.size() && !media_packet(pause, multisync::SyncAction::Stop)) ++pause;
  std::size_t resume = pause;
  while (resume < packets.size() && !media_packet(resume, multisync::SyncAction::Start)) ++resume;
  std::size_t resumed_sync = resume;
  while (resumed_sync < packets.size() && !media_packet(resumed_sync, multisync::SyncAction::Sync)) ++resumed_sync;
  ASSERT_LT(resumed_sync, packets.size()) << "the capture pauses and resumes";
  const double resumed_ms = double(decoded[resumed_sync]->seconds) * 1000.0;
  ASSERT_GT(resumed_ms, 4000.0);
  // The pause's silence lasts 5 s in the capture, 1 s here (long past the
  // stop's quiet all the same). The resume's packets from its START to its
  // SYNC go out back to back: a loaded machine's late wake-up between them
  // would stretch the capture's 6 ms, and how long a START waits is the
  // adapter's tests' to pin on virtual time.
  std::size_t silence_end = pause + 1;
  while (silence_end < resume && packets[silence_end].at_s - packets[silence_end - 1].at_s < 1.0) ++silence_end;
  const double shortened = packets[silence_end].at_s - packets[silence_end - 1].at_s - 1.0;
  ASSERT_GT(shortened, 0.0);
  for (std::size_t i = silence_end; i < packets.size(); ++i) packets[i].at_s -= shortened;
  for (std::size_t i = resume + 1; i <= resumed_sync; ++i) packets[i].at_s = packets[resume].at_s;

  XscheduleShow show("Main Show.wav", "Main Show.fseq");
  show.serve_page_on_loopback();
  E2eRun run(show.conf, show.config_path, true);
  ASSERT_TRUE(show.declare_song_ready());
  ASSERT_TRUE(show.run_holds_song_ready(run));

  boost::asio::io_context io;
  boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
  const boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), show.multisync_port);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : packets) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(p.at_s));
    sender.send_to(boost::asio::buffer(p.bytes), target);
  }
  auto stops = [](const std::vector<fakes::LinkFrame>& frames) {
    return std::count_if(frames.begin(), frames.end(),
                         [](const fakes::LinkFrame& f) { return f.type == "source_timeline_stop"; });
  };
  const bool both_stopped = show.service.wait_for_frames([&](const auto& frames) { return stops(frames) >= 2; }, 10s);
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  ASSERT_TRUE(both_stopped);

  struct Report {
    std::string type;
    std::string instance;
    double position_ms;
  };
  std::vector<Report> timeline;
  std::string seen;  // each report's type, position, service time and arrival (s into the replay)
  for (const auto& f : show.service.frames()) {
    if (f.type.rfind("source_timeline_", 0) != 0) continue;
    const wire::Value json = e2e_frame_json(f);
    timeline.push_back(
        {f.type, e2e_text(json, "source_timeline_instance_id"), e2e_number(json, "timeline_position_ms")});
    const auto observed = std::int64_t(e2e_number(json, "source_observed_at_lumenweft_reference_time_ms"));
    const double arrived = std::chrono::duration<double>(f.at - start).count();
    seen += "\n" + f.type + " position " + std::to_string(timeline.back().position_ms) + " at " +
            std::to_string(observed) + ", arrived " + std::to_string(arrived);
  }
  // The play from the top, its stop at the pause; then one start at the
  // resumed position, of an instance of its own (the pause ended the first),
  // and the stop of the Stop Now, with only updates between.
  ASSERT_GE(timeline.size(), 4u) << seen;
  EXPECT_EQ(timeline[0].type, "source_timeline_start") << seen;
  EXPECT_EQ(timeline[0].position_ms, 0.0) << seen;
  const auto first_stop = std::find_if(timeline.begin(), timeline.end(),
                                       [](const Report& r) { return r.type == "source_timeline_stop"; });
  ASSERT_NE(first_stop + 1, timeline.end()) << seen;
  EXPECT_EQ(first_stop->instance, timeline[0].instance) << seen;
  const Report& resumed = *(first_stop + 1);
  EXPECT_EQ(resumed.type, "source_timeline_start") << seen;
  EXPECT_NEAR(resumed.position_ms, resumed_ms, 1.0) << seen;
  EXPECT_NE(resumed.instance, timeline[0].instance) << seen;
  EXPECT_EQ(timeline.back().type, "source_timeline_stop") << seen;
  EXPECT_EQ(timeline.back().instance, resumed.instance) << seen;
  for (auto r = first_stop + 2; r + 1 < timeline.end(); ++r) EXPECT_EQ(r->type, "source_timeline_update") << seen;
}

// "Play after this song" on FPP: a directive aimed at the running song's
// timeline and held until its playlist's end. fppd's status, replayed from a
// real fppd's 4 Hz series, plays "Main Show" (one 20 s entry) to its natural
// end; the follower ends the song's timeline there and the directive tick
// reads the end, in whichever order the two come. The directive is inserted
// at that end, not superseded, and the service hears it enacted once fppd
// plays it.
TEST(RunEndToEnd, OnFppPlayAfterThisSongIsEnactedAtThePlaylistsNaturalEnd) {
  log::ScopedCapture capture;
  FppShow show({"Main Show.wav", "song.mp3"}, R"(["Main Show","second","test"])");
  E2eRun run(show.conf, show.dir.path() / "plugin.fpp-lumenweft", false);
  ASSERT_TRUE(show.declared());

  // From the idle answers before "Main Show" starts (223.3 s) to after its
  // end: its last answer playing at 243.657 s, "playing" with no song at
  // 243.95 s, idle at 244.203 s.
  constexpr double kFrom = 223.3;
  std::vector<fakes::FppdStatusRow> replay;
  for (fakes::FppdStatusRow row : fakes::read_fppd_status_series(fakes::kLwFppdStatusSeries)) {
    if (row.t < kFrom || row.t > 247.0) continue;
    row.t -= kFrom;
    replay.push_back(std::move(row));
  }
  const auto replay_start = std::chrono::steady_clock::now();
  show.fppd.replay_status(replay, [] { return std::chrono::steady_clock::now(); }, replay_start);
  const std::optional<std::string> instance = show.first_timeline();
  ASSERT_TRUE(instance.has_value()) << show.seen(capture);
  show.send_held_directive("after-song", "Main Show", instance);

  // Inserted once the tick has read the end; a superseded directive never is.
  const bool inserted = show.service.wait_for_frames(
      [](const std::vector<fakes::LinkFrame>& frames) {
        const std::vector<std::string> states = e2e_directive_states(frames, "after-song");
        return std::ranges::find(states, "inserted") != states.end() ||
               std::ranges::find(states, "superseded") != states.end();
      },
      std::chrono::seconds(std::lround(replay.back().t) + 20));
  // fppd plays the inserted item.
  show.fppd.set("GET", "/fppd/status", show.fppd.fixture("status-second"));
  show.fppd.end_replay();
  const bool enacted = inserted && show.service.wait_for_frames(
                                       [](const std::vector<fakes::LinkFrame>& frames) {
                                         const auto states = e2e_directive_states(frames, "after-song");
                                         return std::ranges::find(states, "enacted") != states.end();
                                       },
                                       10s);
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  ASSERT_TRUE(inserted) << show.seen(capture);
  EXPECT_TRUE(enacted) << show.seen(capture);
  const std::vector<fakes::LinkFrame> frames = show.service.frames();
  EXPECT_EQ(e2e_directive_states(frames, "after-song"),
            (std::vector<std::string>{"held", "resident", "inserted", "enacted"}))
      << show.seen(capture);
  EXPECT_EQ(show.fppd.count("POST", "/command"), 1u);

  // The insert followed fppd's end as the replay served it, and the song's
  // timeline was stopped at that end too.
  std::optional<std::chrono::steady_clock::time_point> end_served;
  for (const auto& s : show.fppd.served_status()) {
    if (s.status.playlist.empty() && s.at - replay_start > 10s) {
      end_served = s.at;
      break;
    }
  }
  ASSERT_TRUE(end_served.has_value());
  std::optional<std::chrono::steady_clock::time_point> inserted_at, stopped_at;
  for (const auto& f : frames) {
    if (!inserted_at && f.type == "source_directive_status" && f.data.find(R"("state":"inserted")") != std::string::npos)
      inserted_at = f.at;
    if (!stopped_at && f.type == "source_timeline_stop") stopped_at = f.at;
  }
  ASSERT_TRUE(inserted_at.has_value());
  ASSERT_TRUE(stopped_at.has_value()) << show.seen(capture);
  EXPECT_GE(*inserted_at, *end_served);
  EXPECT_GE(*stopped_at, *end_served);
  std::cout << "[ figures  ] fppd's end first served " << std::chrono::duration<double>(*end_served - replay_start).count()
            << " s into the replay; timeline stop at +"
            << std::chrono::duration<double, std::milli>(*stopped_at - *end_served).count() << " ms; inserted at +"
            << std::chrono::duration<double, std::milli>(*inserted_at - *end_served).count() << " ms\n";
}

// Stop Now pressed eight times while an immediately inserted "LW Pool"
// plays, replayed from a real fppd's 20 Hz capture (fppd resumes "Main Show"
// each time): a directive held until the end of "LW Pool" is never released,
// since none of those stops is its natural end.
TEST(RunEndToEnd, OnFppStopNowInsideAnInsertReleasesNoHeldDirective) {
  log::ScopedCapture capture;
  FppShow show({"Main Show.wav", "Bravo.wav", "song.mp3"}, R"(["LW Pool","Main Show","second","test"])");
  E2eRun run(show.conf, show.dir.path() / "plugin.fpp-lumenweft", false);
  ASSERT_TRUE(show.declared());

  // Up to the last Stop Now inside an insert (37.574 s) and fppd's answers
  // after it, before "Main Show" itself ends at 38.204 s.
  constexpr double kUntil = 38.1;
  const std::map<std::string, double> lengths_ms{{"Main Show.fseq", 20000.0}, {"Bravo.fseq", 5000.0}};
  std::vector<fakes::FppdStatusRow> replay;
  for (const fakes::FppdStatusRow& row : fakes::read_fppd_status_series(fakes::kLwFppdStopInInsert))
    if (row.t <= kUntil) replay.push_back(fakes::with_one_entry_time_left(row, lengths_ms));
  const auto replay_start = std::chrono::steady_clock::now();
  show.fppd.replay_status(replay, [] { return std::chrono::steady_clock::now(); }, replay_start);
  ASSERT_TRUE(show.first_timeline().has_value()) << show.seen(capture);
  show.send_held_directive("pool-end", "LW Pool", std::nullopt);

  // The replay played out, and the shell saw "LW Pool" on its last entry
  // before some of the Stop Nows (a tick a second: not before every one).
  const auto cut_short = [&] {
    return capture.count("armed playlists dropped: ended before their last entry's time was up");
  };
  const bool played_out = test_rig::eventually(
      [&] {
        return std::chrono::steady_clock::now() - replay_start > std::chrono::duration<double>(kUntil + 1.0) &&
               cut_short() >= 3;
      },
      std::chrono::seconds(std::lround(kUntil) + 20));
  EXPECT_EQ(run.quit(), RunOutcome::Quit);
  EXPECT_TRUE(played_out) << cut_short() << " armed playlists cut short\n" << show.seen(capture);
  EXPECT_EQ(capture.count("playlists reached a natural end"), 0u) << show.seen(capture);
  EXPECT_EQ(e2e_directive_states(show.service.frames(), "pool-end"), (std::vector<std::string>{"held", "resident"}))
      << show.seen(capture);
  EXPECT_EQ(show.fppd.count("POST", "/command"), 0u);
}

}  // namespace
}  // namespace lw::app
