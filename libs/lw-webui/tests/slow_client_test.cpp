// Clients that hold page connections: bodies that stall or trickle, the cap
// closing the connection idle longest whatever it waits for, and the one
// log line per episode. The server runs on the test's own io_context with
// virtual time; the clients are real loopback sockets.
#include "lw/webui/server.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/run_io.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::seconds;

constexpr std::string_view kShedLine =
    "web UI closing page connections that hold it (slow or idle clients); one line per episode";

// The server's end of a client's connection in this process, or -1 while
// the server has not accepted it.
int server_end_of(tcp::socket& client) {
  const tcp::endpoint mine = client.local_endpoint();
  const tcp::endpoint theirs = client.remote_endpoint();
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == client.native_handle()) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    if (ntohs(l->sin_port) == theirs.port() && ntohs(p->sin_port) == mine.port()) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// Whether the server has accepted the connection and read all it was sent.
bool server_read_all(tcp::socket& client) {
  const int fd = server_end_of(client);
  if (fd < 0) return false;
  int unread = -1;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// What the client has been sent so far, and whether the server closed.
struct ClientView {
  std::string received;
  bool closed = false;
};

// Reads what is there without waiting.
void take_available(tcp::socket& client, ClientView& view) {
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::recv(client.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      view.received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) view.closed = true;
    return;
  }
}

// The server on the test's io_context and virtual clock.
class VirtualServer {
 public:
  VirtualServer(WebState state, ServeLimits limits) {
    env_.set("LW_WEB_BIND", "127.0.0.1");
    auto listener = bind_web_listener(io_.get_executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().text);
    port_ = listener->local_port();
    task_ = core::spawn(io_, serve_web_ui(std::move(*listener), build_router(std::move(state)), stop_, limits, time_));
  }
  ~VirtualServer() {
    stop_.cancel();
    EXPECT_TRUE(test_support::run_io_until(io_, [&] { return task_.is_finished(); }));
    auto ended = task_.take_result();
    EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }
  // Sends `bytes` and runs the server until it has read them (and what
  // they make ready has run).
  void send(tcp::socket& client, std::string_view bytes) {
    asio::write(client, asio::buffer(bytes));
    ASSERT_TRUE(test_support::run_io_until(io_, [&] { return server_read_all(client); }));
    test_support::drain_io(io_);
  }
  // Runs the server until the client has been sent `until` or was closed.
  ClientView look(tcp::socket& client, std::string_view until = {}) {
    ClientView view;
    test_support::run_io_until(io_, [&] {
      take_available(client, view);
      return view.closed || (!until.empty() && view.received.find(until) != std::string::npos);
    }, std::chrono::milliseconds(until.empty() ? 200 : 10'000));
    return view;
  }
  // Runs the server until the client was closed; all it was sent.
  ClientView until_closed(tcp::socket& client) {
    ClientView view;
    EXPECT_TRUE(test_support::run_io_until(io_, [&] {
      take_available(client, view);
      return view.closed;
    }));
    return view;
  }
  void advance(core::SteadyClock::duration d) { time_.advance(io_, d); }

 private:
  test_support::EnvGuard env_;
  asio::io_context io_;
  asio::io_context client_io_;
  core::VirtualTime time_;
  core::CancelToken stop_;
  std::uint16_t port_ = 0;
  core::Task<void> task_;
};

class SlowClientTest : public ::testing::Test {
 protected:
  SlowClientTest() : state_(testing::state_in(dir_.path())) {}
  test_support::TempDir dir_;
  WebState state_;
};

const std::string kBodyHead =
    "POST /api/log-level HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 100\r\n\r\n";

TEST_F(SlowClientTest, BodyThatStopsMovingIsClosedAfterTheGap) {
  log::ScopedCapture capture;
  VirtualServer server(state_, {});
  tcp::socket client = server.connect();
  server.send(client, kBodyHead + "{\"logLevel\":");
  server.advance(seconds(9));
  EXPECT_FALSE(server.look(client).closed) << "closed before the 10 s gap";
  server.advance(seconds(2));
  const ClientView view = server.until_closed(client);
  EXPECT_TRUE(view.received.starts_with("HTTP/1.1 408 ")) << view.received;
  const auto lines = capture.with_message(kShedLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].field("reason"), "request body stalled");
}

TEST_F(SlowClientTest, BodyThatKeepsMovingGetsItsTotalAndNoMore) {
  log::ScopedCapture capture;
  VirtualServer server(state_, {});
  tcp::socket client = server.connect();
  server.send(client, kBodyHead);
  // A byte every 9 s: each read within the gap, for 54 s.
  for (int i = 0; i < 6; ++i) {
    server.advance(seconds(9));
    server.send(client, " ");
  }
  EXPECT_FALSE(server.look(client).closed) << "closed while the body kept moving";
  server.advance(seconds(5));
  server.send(client, " ");
  server.advance(seconds(2));  // 61 s since the headers
  const ClientView view = server.until_closed(client);
  EXPECT_TRUE(view.received.starts_with("HTTP/1.1 408 ")) << view.received;
  const auto lines = capture.with_message(kShedLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("reason"), "request body too slow");
}

TEST_F(SlowClientTest, BodyThatArrivesInTimeIsServed) {
  VirtualServer server(state_, {});
  tcp::socket client = server.connect();
  const std::string body = R"({"logLevel":"DEBUG"})";
  server.send(client, "POST /api/log-level HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  server.advance(seconds(8));
  server.send(client, body.substr(5));
  const ClientView view = server.until_closed(client);
  EXPECT_TRUE(view.received.starts_with("HTTP/1.1 200 OK\r\n")) << view.received;
}

// At the cap, the connection idle longest goes, whether it waits for its
// headers or for the rest of its body; a busy page still answers, and the
// whole wave is one log line.
TEST_F(SlowClientTest, AtTheCapTheConnectionIdleLongestIsClosedWhateverItWaitsFor) {
  log::ScopedCapture capture;
  VirtualServer server(state_, ServeLimits{.max_connections = 4});
  std::vector<tcp::socket> slow;
  for (int i = 0; i < 4; ++i) {  // bodies begun at 0, 1, 2 and 3 s
    slow.push_back(server.connect());
    server.send(slow.back(), kBodyHead + "{");
    server.advance(seconds(1));
  }
  // The first one moves again at 4 s: the second is now the idlest.
  server.send(slow[0], " ");
  server.advance(seconds(1));
  // Page requests on connections kept open, one a second: each finds the
  // cap reached and takes the place of the idlest connection.
  std::vector<tcp::socket> pages;
  for (int round = 0; round < 3; ++round) {
    pages.push_back(server.connect());
    server.send(pages.back(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const ClientView answer = server.look(pages.back(), "\r\n\r\n");
    EXPECT_TRUE(answer.received.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << answer.received;
    server.advance(seconds(1));
  }
  // The three idlest went, oldest first, although they were inside a body;
  // the one that moved and the pages stay.
  for (int i : {1, 2, 3}) EXPECT_TRUE(server.until_closed(slow[i]).closed) << i;
  EXPECT_FALSE(server.look(slow[0]).closed);
  for (tcp::socket& page : pages) EXPECT_FALSE(server.look(page).closed);
  const auto lines = capture.with_message(kShedLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("reason"), "connection cap reached");
  EXPECT_EQ(lines[0].field("cap"), "4");
}

TEST_F(SlowClientTest, ANewEpisodeAfterAQuietMinuteLogsAgainWithTheCountBefore) {
  log::ScopedCapture capture;
  VirtualServer server(state_, {});
  for (int i = 0; i < 3; ++i) {
    tcp::socket client = server.connect();
    server.send(client, kBodyHead);
    server.advance(seconds(11));
    EXPECT_TRUE(server.until_closed(client).closed);
  }
  ASSERT_EQ(capture.count(kShedLine), 1u);
  server.advance(seconds(60));
  tcp::socket late = server.connect();
  server.send(late, kBodyHead);
  server.advance(seconds(11));
  EXPECT_TRUE(server.until_closed(late).closed);
  const auto lines = capture.with_message(kShedLine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("previous_episode_closed"), "3");
}

TEST_F(SlowClientTest, SilentConnectionIsClosedAfterTheHeaderWait) {
  log::ScopedCapture capture;
  VirtualServer server(state_, {});
  tcp::socket client = server.connect();
  server.send(client, "GET /api/status HTTP/1.1\r\nHost: local");
  server.advance(seconds(9));
  EXPECT_FALSE(server.look(client).closed);
  server.advance(seconds(2));
  const ClientView view = server.until_closed(client);
  EXPECT_EQ(view.received, "");
  // An idle connection is the browser's ordinary way, not an episode.
  EXPECT_EQ(capture.count(kShedLine), 0u);
}

}  // namespace
}  // namespace lw::webui
