#include "lw/webui/server.hpp"

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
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
