#include "lw/webui/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lw/config/config.hpp"
#include "lw/config/reload.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/task.hpp"
#include "lw/core/watch.hpp"
#include "lw/fakes/server.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/core/unicode.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "running_server.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sets LW_WEB_BIND for one test (unset with nullopt) and restores it.
class ScopedWebBind {
 public:
  explicit ScopedWebBind(std::optional<std::string> value) {
    if (const char* old = std::getenv("LW_WEB_BIND")) old_ = old;
    if (value) {
      ::setenv("LW_WEB_BIND", value->c_str(), 1);
    } else {
      ::unsetenv("LW_WEB_BIND");
    }
  }
  ~ScopedWebBind() {
    if (old_) {
      ::setenv("LW_WEB_BIND", old_->c_str(), 1);
    } else {
      ::unsetenv("LW_WEB_BIND");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A port that was free a moment ago (the kernel's choice).
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One request over a fresh connection; returns everything the server sent
// until it closed the connection.
std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

// A client connection whose reads give up after 10 s, so that a server
// that never answers fails the test instead of hanging it.
tcp::socket connect_bounded(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

// Everything the server sends on `socket` until it closes it (or 10 s pass
// without a byte).
std::string read_to_close(tcp::socket& socket) {
  std::string out;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  return out;
}

// exchange() with the 10 s bound on every read.
std::string bounded_exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket = connect_bounded(io, port);
  asio::write(socket, asio::buffer(request));
  return read_to_close(socket);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : state_(testing::state_in(dir_.path())) {
    state_.context.emplace();
    state_.context->restart_hook = [this] { ++restarts_; };
  }
  test_support::TempDir dir_;
  WebState state_;
  std::atomic<int> restarts_{0};
};

TEST_F(ServerTest, ServesPageAndGuardsOverLoopback) {
  ScopedWebBind bind("127.0.0.1");
  testing::RunningServer server(state_, 0);
  const std::string page = exchange(server.port(), "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(page.find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(page.find("Access-Control"), std::string::npos);

  const std::string refused = exchange(server.port(),
                                       "POST /api/restart HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:9\r\n"
                                       "Sec-Fetch-Site: same-site\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_TRUE(refused.ends_with(R"({"error":"cross_site_request"})"));
  EXPECT_EQ(restarts_.load(), 0);

  // Two requests on one kept-alive connection, the second a guarded POST.
  const std::string both = exchange(server.port(),
                                    "GET /api/get-logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    "POST /api/restart HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\n")) << both;
  EXPECT_NE(both.find("HTTP/1.1 202 Accepted\r\n"), std::string::npos) << both;
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(ServerTest, BodyOverTheLimitIs413) {
  ScopedWebBind bind("127.0.0.1");
  testing::RunningServer server(state_, 0);
  const std::string reply = exchange(server.port(), "POST /api/config HTTP/1.1\r\nHost: localhost\r\n"
                                                    "Content-Type: application/json\r\nContent-Length: " +
                                                        std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
  EXPECT_TRUE(reply.ends_with("Failed to buffer the request body: length limit exceeded"));
}

TEST_F(ServerTest, MalformedRequestClosesOnlyItsConnection) {
  ScopedWebBind bind("127.0.0.1");
  testing::RunningServer server(state_, 0);
  EXPECT_EQ(exchange(server.port(), "NOT HTTP AT ALL\r\n\r\n"), "");
  EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"), "");
  const std::string reply =
      exchange(server.port(), "GET /api/get-logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.ends_with(R"({"logs":""})")) << reply;
}

TEST_F(ServerTest, RebindsRightAfterAClientClosed) {
  ScopedWebBind bind(std::nullopt);  // the default path: probe, then the dual-stack socket
  std::uint16_t port = 0;
  {
    testing::RunningServer server(state_, 0);
    port = server.port();
    // The server closes first ("Connection: close"), so its side of the
    // connection waits in TIME_WAIT on the listening port.
    const std::string reply =
        exchange(port, "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  }
  asio::io_context io;
  auto again = bind_web_listener(io.get_executor(), port);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->address(), (SocketAddress{"::", port}));
  EXPECT_EQ(again->local_port(), port);
}

TEST_F(ServerTest, StopLetsARequestBeingHandledFinish) {
  ScopedWebBind bind("127.0.0.1");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  state_.context->restart_hook = [&] {
    entered.set_value();
    released.wait();
  };
  auto server = std::make_unique<testing::RunningServer>(state_, 0);
  auto reply = std::async(std::launch::async, [port = server->port()] {
    return exchange(port, "POST /api/restart HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\n\r\n{}");
  });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  // The stop waits for the request being handled.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  const std::string text = reply.get();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 202 Accepted\r\n")) << text;
  EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
}

// ---- load and attack ----

// An upload to the support endpoint, closing its connection after the answer.
constexpr std::string_view kSupportUploadRequest =
    "POST /api/upload-support HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Connection: close\r\nContent-Length: 17\r\n\r\n{\"email\":\"a@b.c\"}";

TEST_F(ServerTest, PendingSupportUploadLeavesThePageAndTheConnectorsFileWorkFree) {
  ScopedWebBind bind("127.0.0.1");
  // The support endpoint reads each upload and never answers.
  fakes::Server support;
  support.handle("POST", "/support-upload", [](const fakes::Request&) { return fakes::Answer{.hang = true}; });
  state_.support_url = support.url("/support-upload");
  testing::write_file(state_.config_path, "LogLevel=INFO\n");

  // The connector's own file work: the hot reload on a pool of the usual
  // four threads, on a runtime of its own.
  asio::io_context connector_io;
  auto connector_work = asio::make_work_guard(connector_io);
  core::BlockingPool connector_pool(4);
  auto watch = core::Watch<config::ConnectorConfig>::make(*config::read_config(state_.config_path));
  config::ConfigReceiver log_level = watch.receiver;
  core::CancelToken reload_stop;
  core::Task<void> reload = config::spawn_config_watcher(connector_io.get_executor(), state_.config_path,
                                                         std::move(watch.sender), reload_stop, core::real_time(),
                                                         connector_pool);
  std::thread connector_thread([&] { connector_io.run(); });

  testing::RunningServer server(state_, 0);
  asio::io_context io;
  tcp::socket upload = connect_bounded(io, server.port());
  asio::write(upload, asio::buffer(kSupportUploadRequest));
  ASSERT_TRUE(support.wait_for_requests(1, std::chrono::seconds(10))) << support.request_count();

  // The page answers while the upload is still waiting for the endpoint.
  const std::string status =
      bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
  // A hand edit of the log level is published by the hot reload meanwhile.
  testing::write_file(state_.config_path, "LogLevel=DEBUG\n");
  EXPECT_TRUE(test_support::eventually([&] { return log_level.get().LogLevel == "DEBUG"; }));
  EXPECT_EQ(upload.available(), 0u) << "the upload was answered before the endpoint";

  // The endpoint goes away: the upload ends with its failure.
  support.stop();
  const std::string reply = read_to_close(upload);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  reload_stop.cancel();
  EXPECT_TRUE(test_support::eventually([&] { return reload.is_finished(); }));
  connector_work.reset();
  connector_thread.join();
}

// More uploads at once than the page has connections, to an endpoint that
// never answers: one is sent, every other one is told at once that one
// runs, and the page keeps answering. Once the running upload has ended,
// the next one is sent again.
TEST_F(ServerTest, SupportUploadsBeyondTheOneRunningAreBusyAndThePageAnswers) {
  ScopedWebBind bind("127.0.0.1");
  fakes::Server support;
  support.handle("POST", "/support-upload", [](const fakes::Request&) { return fakes::Answer{.hang = true}; });
  state_.support_url = support.url("/support-upload");
  log::ScopedCapture capture;
  testing::RunningServer server(state_, 0);
  constexpr std::size_t kUploads = 140;
  asio::io_context io;
  tcp::socket running = connect_bounded(io, server.port());
  asio::write(running, asio::buffer(kSupportUploadRequest));
  ASSERT_TRUE(support.wait_for_requests(1, std::chrono::seconds(10)));
  std::vector<tcp::socket> uploads;
  for (std::size_t i = 1; i < kUploads; ++i) {
    uploads.push_back(connect_bounded(io, server.port()));
    asio::write(uploads.back(), asio::buffer(kSupportUploadRequest));
  }
  // Each is answered busy, or (on a machine too slow to answer before the
  // connections pile up to the cap) closed unanswered to make room; never
  // sent, never held.
  std::size_t busy = 0;
  for (tcp::socket& s : uploads) {
    const std::string reply = read_to_close(s);
    if (reply.empty()) continue;
    ++busy;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 ")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"message":"a support upload is already running; try again once it has finished"})"))
        << reply;
  }
  EXPECT_GE(busy, 1u);
  EXPECT_EQ(support.request_count(), 1u);
  EXPECT_EQ(running.available(), 0u) << "the upload was answered before the endpoint";
  const std::string status =
      bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
  // The refusals are logged a few times, not once each.
  EXPECT_LE(capture.count("page request refused: its route is busy"), 5u);
  EXPECT_GE(capture.count("page request refused: its route is busy"), 1u);

  // The endpoint goes away: the running upload ends, and the next one is
  // sent (and fails on the closed port) instead of being told to wait.
  support.stop();
  const std::string ended = read_to_close(running);
  EXPECT_TRUE(ended.starts_with("HTTP/1.1 500 ")) << ended;
  const std::string next = bounded_exchange(server.port(), std::string(kSupportUploadRequest));
  EXPECT_TRUE(next.starts_with("HTTP/1.1 500 ")) << next;
}

TEST_F(ServerTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  ScopedWebBind bind("127.0.0.1");
  testing::RunningServer server(state_, 0, ServeLimits{.max_connections = 8});
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connect_bounded(io, server.port()));
  const std::string reply =
      bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // The first silent connection was closed for it, without a word.
  EXPECT_EQ(read_to_close(silent.front()), "");
  boost::system::error_code ec;
  std::array<char, 1> byte{};
  silent.front().receive(asio::buffer(byte), 0, ec);
  EXPECT_EQ(ec, asio::error::eof);
  // The others are still open: a request on the last one is answered.
  asio::write(silent.back(), asio::buffer(std::string_view("GET /api/get-logs HTTP/1.1\r\nHost: localhost\r\n"
                                                          "Connection: close\r\n\r\n")));
  EXPECT_TRUE(read_to_close(silent.back()).ends_with(R"({"logs":""})"));
}

TEST_F(ServerTest, AtTheCapWithEveryConnectionBusyANewOneGets503) {
  ScopedWebBind bind("127.0.0.1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  state_.context->restart_hook = [&] {
    ++entered;
    released.wait();
  };
  testing::RunningServer server(state_, 0, ServeLimits{.max_connections = 2});
  const std::string restart = "POST /api/restart HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  auto first = std::async(std::launch::async, [&] { return bounded_exchange(server.port(), restart); });
  auto second = std::async(std::launch::async, [&] { return bounded_exchange(server.port(), restart); });
  ASSERT_TRUE(test_support::eventually([&] { return entered.load() == 2; }));
  const std::string refused =
      bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  release.set_value();
  EXPECT_TRUE(first.get().starts_with("HTTP/1.1 202 "));
  EXPECT_TRUE(second.get().starts_with("HTTP/1.1 202 "));
}

TEST_F(ServerTest, ConnectionThatDoesNotFinishItsHeadersIsClosed) {
  ScopedWebBind bind("127.0.0.1");
  // A short limit for the test; the real one is 10 s.
  testing::RunningServer server(state_, 0, ServeLimits{.header_wait = std::chrono::milliseconds(200)});
  asio::io_context io;
  tcp::socket slow = connect_bounded(io, server.port());
  asio::write(slow, asio::buffer(std::string_view("GET /api/status HTTP/1.1\r\nHost: local")));
  EXPECT_EQ(read_to_close(slow), "");
  boost::system::error_code ec;
  std::array<char, 1> byte{};
  slow.receive(asio::buffer(byte), 0, ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(ServerTest, HeaderOverEightKilobytesIs431) {
  ScopedWebBind bind("127.0.0.1");
  testing::RunningServer server(state_, 0);
  const std::string reply = bounded_exchange(
      server.port(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(kMaxHeaderBytes, 'a') +
                         "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply.substr(0, 200);
  const std::string fits = bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Filler: " +
                                                               std::string(kMaxHeaderBytes - 200, 'a') +
                                                               "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fits.starts_with("HTTP/1.1 200 OK\r\n")) << fits.substr(0, 200);
}

// A chunked request whose trailer fields are larger than Beast's fields
// can hold (64 KiB in one field) must not reach them: the trailer is capped
// like the head, the request refused, and the page goes on.
struct TrailerCase {
  const char* name;
  std::string trailer;  // the fields after the last chunk, each with its CRLF
};
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

std::string trailer_fields(std::size_t count, std::size_t value_bytes) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X-Trailer-" + std::to_string(i) + ": " + std::string(value_bytes, 'a') + "\r\n";
  return out;
}

class OversizedTrailerTest : public ServerTest, public ::testing::WithParamInterface<TrailerCase> {};

TEST_P(OversizedTrailerTest, IsRefusedAndThePageGoesOn) {
  ScopedWebBind bind("127.0.0.1");
  log::ScopedCapture capture;
  testing::RunningServer server(state_, 0);
  asio::io_context io;
  tcp::socket client = connect_bounded(io, server.port());
  const std::string request = "POST /api/restart HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
                              GetParam().trailer + "\r\n";
  boost::system::error_code write_ec;
  asio::write(client, asio::buffer(request), write_ec);  // the server may close before it took all
  const std::string reply = read_to_close(client);
  EXPECT_TRUE(reply.empty() || reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 200);
  EXPECT_EQ(restarts_.load(), 0);
  // The page still answers, on a new connection and on a kept-alive one.
  const std::string status =
      bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                      "GET /api/get-logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
  EXPECT_NE(status.find("\"logs\""), std::string::npos) << status;
  server.stop();  // the server task ended cleanly (checked by stop)
}

INSTANTIATE_TEST_SUITE_P(Server, OversizedTrailerTest,
                         ::testing::Values(TrailerCase{"OneFieldOf64KiB", trailer_fields(1, 64 * 1024)},
                                           TrailerCase{"OneFieldOf70KiB", trailer_fields(1, 70 * 1024)},
                                           TrailerCase{"OneMiBOfSmallFields", trailer_fields(1024, 1000)},
                                           TrailerCase{"NineThousandBytes", trailer_fields(1, 9000)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, TrailerFieldsAreNotRequestHeaders) {
  ScopedWebBind bind("127.0.0.1");
  testing::RunningServer server(state_, 0);
  // A Host in the trailer would make two for the guard; it is not one.
  const std::string reply = bounded_exchange(
      server.port(), "POST /api/restart HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n"
                     "Host: attacker.example\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 202 ")) << reply;
  EXPECT_EQ(restarts_.load(), 1);
}

// A route's fault (here a status reader and a supplied route that throw)
// ends its request with 500 and one ERROR line naming the route; the
// connection closes and the page answers the next request.
TEST_F(ServerTest, FaultInARouteEndsOnlyItsRequest) {
  ScopedWebBind bind("127.0.0.1");
  log::ScopedCapture capture;
  state_.status_reader = []() -> wire::Value { throw std::logic_error("status reader bug"); };
  state_.rollback = [](Request, core::BlockingPool&) -> asio::awaitable<Response> {
    throw std::logic_error("rollback bug");
    co_return Response{};
  };
  testing::RunningServer server(state_, 0);
  const std::string status = bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << status;
  const std::string rollback = bounded_exchange(
      server.port(), "POST /api/rollback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(rollback.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << rollback;
  const std::string logs =
      bounded_exchange(server.port(), "GET /api/get-logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(logs.starts_with("HTTP/1.1 200 OK\r\n")) << logs;
  const auto lines = capture.with_message("page request failed; its connection is closed, the page and the connector go on");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].field("route"), "/api/status");
  EXPECT_EQ(lines[0].field("error"), "status reader bug");
  EXPECT_EQ(lines[1].field("route"), "/api/rollback");
  EXPECT_EQ(lines[1].field("status"), "500");
  server.stop();
}

TEST_F(ServerTest, FifoAtTheConfigurationPathFailsItsRoutesAndThePageStaysUp) {
  ScopedWebBind bind("127.0.0.1");
  ASSERT_EQ(::mkfifo(state_.config_path.c_str(), 0600), 0);
  testing::RunningServer server(state_, 0);
  const std::string saved = bounded_exchange(
      server.port(), "POST /api/log-level HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                     "Content-Length: 20\r\nConnection: close\r\n\r\n{\"logLevel\":\"DEBUG\"}");
  EXPECT_TRUE(saved.starts_with("HTTP/1.1 500 ")) << saved;
  EXPECT_TRUE(saved.ends_with(R"({"message":"failed to read config: not a regular file"})")) << saved;
  const std::string status =
      bounded_exchange(server.port(), "GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
}

// ---- bind rules ----

struct WebBindCase {
  const char* name;
  std::optional<std::string> value;
  const char* ip;
  bool error_logged;
};
void PrintTo(const WebBindCase& c, std::ostream* os) { *os << c.name; }
class ParseWebBindTest : public ::testing::TestWithParam<WebBindCase> {};

TEST_P(ParseWebBindTest, Address) {
  const WebBindCase& c = GetParam();
  log::ScopedCapture capture;
  EXPECT_EQ(parse_web_bind(c.value, 8089), (SocketAddress{c.ip, 8089}));
  auto errors = capture.with_message("LW_WEB_BIND is not a bare IP address; binding loopback");
  EXPECT_EQ(errors.size(), c.error_logged ? 1u : 0u);
  if (c.error_logged) {
    EXPECT_EQ(errors[0].field("value"), core::trim_white_space(*c.value));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bind, ParseWebBindTest,
    ::testing::Values(WebBindCase{"Unset", std::nullopt, "0.0.0.0", false},
                      WebBindCase{"Blank", " \t", "0.0.0.0", false},
                      WebBindCase{"Loopback", " 127.0.0.1 ", "127.0.0.1", false},
                      WebBindCase{"Ipv6Loopback", "::1", "::1", false},
                      WebBindCase{"HostName", "localhost", "127.0.0.1", true},
                      WebBindCase{"WithPort", "0.0.0.0:8089", "127.0.0.1", true},
                      WebBindCase{"Bracketed", "[::1]", "127.0.0.1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebListenerBind, EnvironmentNarrowsTheAddress) {
  asio::io_context io;
  {
    ScopedWebBind bind("  127.0.0.1 ");
    auto listener = bind_web_listener(io.get_executor(), 0);
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(listener->address().ip, "127.0.0.1");
  }
  {
    ScopedWebBind bind("localhost");
    log::ScopedCapture capture;
    auto listener = bind_web_listener(io.get_executor(), 0);
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(listener->address().ip, "127.0.0.1");
    EXPECT_EQ(capture.count("LW_WEB_BIND is not a bare IP address; binding loopback"), 1u);
  }
  {
    ScopedWebBind bind("::1");
    auto listener = bind_web_listener(io.get_executor(), 0);
    if (listener) {  // hosts without IPv6 cannot bind it
      EXPECT_EQ(listener->address().to_string(), "[::1]:0");
      EXPECT_NE(listener->local_port(), 0);
    }
  }
  ScopedWebBind bind("   ");
  EXPECT_EQ(web_bind_addr(8089).to_string(), "0.0.0.0:8089");
}

TEST(WebPortProbe, ProgramOnLoopbackOnlyMakesThePortTaken) {
  ScopedWebBind bind(std::nullopt);
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = other.local_endpoint().port();
  auto error = probe_web_port(port);
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->address_in_use());
  // Linux already refuses 0.0.0.0 beside it; other systems refuse 127.0.0.1.
  EXPECT_TRUE(error->text.starts_with("port " + std::to_string(port) + " is in use on ")) << error->text;
  EXPECT_FALSE(web_port_available(port));
  auto listener = bind_web_listener(io.get_executor(), port);
  ASSERT_FALSE(listener.has_value());
  EXPECT_TRUE(listener.error().address_in_use());
  other.close();
  EXPECT_FALSE(probe_web_port(port).has_value());
  EXPECT_TRUE(web_port_available(port));
}

// ---- start-up: retries and the fallback port ----

struct FallbackCase {
  const char* name;
  bool occupied;
  bool default_port;               // the asked port is the default one
  std::optional<std::uint16_t> configured;  // 0: the asked port itself
  bool last_listened;              // the process listened on it before
  bool want_fallback;
  bool want_listening;
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, StartUp) {
  const FallbackCase& c = GetParam();
  ScopedWebBind bind(std::nullopt);
  test_support::TempDir dir;
  const auto config_path = dir.path() / "config.ini";
  testing::write_file(config_path, "LogLevel=INFO\n");
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = other.local_endpoint().port();
  if (!c.occupied) other.close();
  const std::uint16_t fallback = free_port();
  WebStartOptions options{.port = port,
                          .configured_port = c.configured ? std::optional(*c.configured == 0 ? port : *c.configured)
                                                          : std::nullopt,
                          .config_path = config_path,
                          .default_port = c.default_port ? port : std::uint16_t(port == 1 ? 2 : 1),
                          .fallback_port = fallback};
  std::atomic<std::uint16_t> last{c.last_listened ? port : std::uint16_t(0)};
  core::VirtualTime time;
  log::ScopedCapture capture;
  auto task = core::spawn(io, start_web_listener(options, &time, &last));
  io.poll();
  // Four attempts 500 ms apart: nothing ends before 1.5 s have passed.
  for (int i = 0; i < 3 && !task.is_finished(); ++i) {
    EXPECT_TRUE(c.occupied);
    time.advance(io, std::chrono::milliseconds(499));
    io.poll();
    EXPECT_FALSE(task.is_finished());
    time.advance(io, std::chrono::milliseconds(1));
    io.poll();
  }
  io.restart();
  io.poll();
  ASSERT_TRUE(task.is_finished());
  auto result = task.take_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->has_value(), c.want_listening);
  const auto config = config::read_config(config_path);
  ASSERT_TRUE(config.has_value());
  if (c.want_fallback) {
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->local_port(), fallback);
    EXPECT_EQ(config->web_port, fallback);
    EXPECT_EQ(last.load(), fallback);
    auto warned = capture.records();
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const log::Record& r) {
      return r.level == log::Level::warn && r.message.starts_with("web UI port " + std::to_string(port) +
                                                                  " is not available") &&
             r.field("port") == std::to_string(fallback);
    }));
  } else {
    EXPECT_FALSE(config->web_port.has_value());
  }
  if (c.want_listening && !c.want_fallback) {
    EXPECT_EQ((*result)->local_port(), port);
    EXPECT_EQ(last.load(), port);
  }
  if (!c.want_listening) {
    auto failed = capture.records();
    EXPECT_TRUE(std::any_of(failed.begin(), failed.end(), [&](const log::Record& r) {
      return r.level == log::Level::error &&
             r.message == "web UI bind failed: is another program using port " + std::to_string(port) +
                              "? Set another port as [v2] web_port";
    }));
  } else {
    EXPECT_EQ(capture.count("web UI listening"), 1u);
  }
}

// Another program holds the default port and the fallback port too: the
// error names both, and nothing is saved.
TEST(WebStartFallback, BothPortsTakenGiveOneErrorNamingBoth) {
  ScopedWebBind bind(std::nullopt);
  test_support::TempDir dir;
  const auto config_path = dir.path() / "config.ini";
  testing::write_file(config_path, "LogLevel=INFO\n");
  asio::io_context io;
  tcp::acceptor first(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor second(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = first.local_endpoint().port();
  const std::uint16_t fallback = second.local_endpoint().port();
  const std::string port_taken = probe_web_port(port).value().text;
  const std::string fallback_taken = probe_web_port(fallback).value().text;
  WebStartOptions options{.port = port, .config_path = config_path, .default_port = port, .fallback_port = fallback};
  std::atomic<std::uint16_t> last{0};
  core::VirtualTime time;
  log::ScopedCapture capture;
  auto task = core::spawn(io, start_web_listener(options, &time, &last));
  io.poll();
  for (int i = 0; i < 3 && !task.is_finished(); ++i) {
    time.advance(io, std::chrono::milliseconds(500));
    io.poll();
  }
  io.restart();
  io.poll();
  ASSERT_TRUE(task.is_finished());
  auto result = task.take_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  const auto failed = capture.with_message("web UI bind failed: is another program using port " +
                                           std::to_string(port) + "? Set another port as [v2] web_port");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("error"), port_taken + "; the fallback port " + std::to_string(fallback) +
                                          " is not available either: " + fallback_taken);
  EXPECT_EQ(capture.count("web UI listening"), 0u);
  EXPECT_FALSE(config::read_config(config_path)->web_port.has_value());
  EXPECT_EQ(last.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, FallbackTest,
    ::testing::Values(FallbackCase{"FreePort", false, true, std::nullopt, false, false, true},
                      FallbackCase{"TakenDefaultMoves", true, true, std::nullopt, false, true, true},
                      FallbackCase{"TakenDefaultAlsoConfiguredMoves", true, true, 0, false, true, true},
                      FallbackCase{"TakenOtherPortStays", true, false, std::nullopt, false, false, false},
                      FallbackCase{"TakenConfiguredElsewhereStays", true, true, 1, false, false, false},
                      FallbackCase{"OwnOldListenerStays", true, true, std::nullopt, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::webui
