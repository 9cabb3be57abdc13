// How the page answers while LAN clients press it with long or frequent
// requests: one GET /api/status after another, on a new connection each,
// timed from connect to the whole reply, in three phases of one run:
//
//   idle      nothing else: the reference the other phases compare with
//   uploads   140 clients post /api/upload-support in a loop to a support
//             service that reads every upload and never answers
//   saves     32 clients post /api/save-token in a loop; the log lines the
//             saves wrote into the day's log file are counted
//
// Goal: during the uploads every status answer comes within 1 s; for the
// saves the status p99 and the lines written are stated.
//
//   lw_webui_page_load_bench [--uploaders 140] [--savers 32] [--seconds 15]
//
// Prints the figures and exits 1 when a status answer during the uploads took
// 1 s or more, or failed. Everything runs on loopback: the server on a
// runtime thread of its own (as in the connector, one thread), the clients
// on another, the silent service on a third; logging is installed as in the
// connector (INFO, into a log folder of its own).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../machine_load.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/memory.hpp"
#include "lw/core/task.hpp"
#include "lw/log/buffer.hpp"
#include "lw/log/setup.hpp"
#include "lw/webui/router.hpp"
#include "lw/webui/server.hpp"
#include "status_probe.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRedirect = [](boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

// A support service that reads every upload and never answers; it closes
// every connection when it goes.
class SilentService {
 public:
  SilentService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accepting_ = lw::core::spawn(io_, accept());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentService() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& s : held_) s->close(ignored);
    });
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t uploads_received() const { return received_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(kRedirect(ec)));
      if (ec) co_return;
      held_.push_back(socket);
      received_.fetch_add(1);
      readers_.push_back(lw::core::spawn(io_, drain(socket)));
    }
  }
  static asio::awaitable<void> drain(std::shared_ptr<tcp::socket> socket) {
    std::vector<char> scratch(16384);
    for (;;) {
      boost::system::error_code ec;
      co_await socket->async_read_some(asio::buffer(scratch), kRedirect(ec));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::vector<lw::core::Task<void>> readers_;
  lw::core::Task<void> accepting_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

struct Tally {
  std::atomic<std::size_t> ok{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> other{0};
};

// One request on a new connection; the reply's status code (0 on failure).
asio::awaitable<unsigned> post_once(tcp::endpoint server, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  co_await socket.async_connect(server, kRedirect(ec));
  if (!ec) co_await asio::async_write(socket, asio::buffer(request), kRedirect(ec));
  if (ec) co_return 0;
  std::string reply;
  co_await asio::async_read(socket, asio::dynamic_buffer(reply), kRedirect(ec));
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ")) co_return 0;
  co_return static_cast<unsigned>(std::atoi(reply.c_str() + 9));
}

std::string json_post(std::string_view path, const std::string& body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that posts the same kind of request again and again while
// `running`, `pause` after each answer.
asio::awaitable<void> keep_posting(tcp::endpoint server, std::shared_ptr<std::atomic<bool>> running,
                                   std::shared_ptr<Tally> tally, std::string path, std::string tag,
                                   std::chrono::milliseconds pause) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (std::size_t n = 0; running->load(); ++n) {
    const std::string body = path == "/api/save-token" ? R"({"token":")" + tag + "-" + std::to_string(n) + R"("})"
                                                       : R"({"email":")" + tag + R"(@example.test"})";
    const unsigned status = co_await post_once(server, json_post(path, body));
    (status == 200 ? tally->ok : status == 429 ? tally->busy : tally->other).fetch_add(1);
    if (pause.count() > 0 && running->load()) {
      boost::system::error_code ec;
      timer.expires_after(pause);
      co_await timer.async_wait(kRedirect(ec));
    }
  }
}


struct Latency {
  std::vector<double> times;
  std::size_t failed = 0;
  double at(double q) const { return times.empty() ? 0.0 : times[std::size_t(q * double(times.size() - 1))]; }
  double max() const { return times.empty() ? 0.0 : times.back(); }
  void print(const char* phase) const {
    std::printf("  %-8s GET /api/status: %5zu answered, %zu failed; p50 %7.1f ms, p99 %7.1f ms, max %7.1f ms\n", phase,
                times.size(), failed, at(0.5) * 1e3, at(0.99) * 1e3, max() * 1e3);
  }
};

// Status requests one after another, 20 ms apart, for `seconds`.
Latency measure(const tcp::endpoint& server, int seconds) {
  Latency out;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const double t = lw::bench::timed_status(server);
    if (t < 0) {
      ++out.failed;
    } else {
      out.times.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(out.times.begin(), out.times.end());
  return out;
}

// Lines in every file of the log folder.
std::size_t log_lines(const std::filesystem::path& folder) {
  std::size_t lines = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    lines += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  return lines;
}

// Runs `clients` posting clients on a runtime thread of their own while the
// status is measured; returns the status figures.
Latency under_load(const tcp::endpoint& server, std::size_t clients, std::string_view path,
                   std::chrono::milliseconds pause, int seconds, Tally& tally_out) {
  asio::io_context io;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto tally = std::make_shared<Tally>();
  std::vector<lw::core::Task<void>> tasks;
  for (std::size_t i = 0; i < clients; ++i)
    tasks.push_back(lw::core::spawn(io, keep_posting(server, running, tally, std::string(path),
                                                     "c" + std::to_string(i), pause)));
  std::thread thread([&] { io.run(); });
  // Let the clients fill the page first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Latency latency = measure(server, seconds);
  running->store(false);
  thread.join();
  tally_out.ok = tally->ok.load();
  tally_out.busy = tally->busy.load();
  tally_out.other = tally->other.load();
  return latency;
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  std::size_t uploaders = 140;
  std::size_t savers = 32;
  int seconds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--uploaders") uploaders = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--savers") savers = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lw-webui-load-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  lw::log::LogBuffer buffer{lw::log::LogBuffer::default_capacity};
  lw::log::init_logging("INFO", buffer, dir, lw::log::LoggingOptions{.stdout_fd = -1});

  auto service = std::make_unique<SilentService>();
  lw::webui::WebState state;
  state.config_path = dir / "plugin.fpp-lumenweft";
  state.plugin_dir = dir / "plugin";
  state.restart_script = dir / "plugin" / "restart.sh";
  state.support_url = "http://127.0.0.1:" + std::to_string(service->port()) + "/support-upload";
  state.log_buffer = buffer;
  state.status_reader = [] {
    return lw::wire::Value(lw::wire::Object{{"service", lw::wire::Value("lumenweft-connector")}});
  };
  std::ofstream(state.config_path) << "Token = t0\nLogLevel = INFO\n";

  asio::io_context server_io;
  ::setenv("LW_WEB_BIND", "127.0.0.1", 1);
  auto listener = lw::webui::bind_web_listener(server_io.get_executor(), 0);
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().text.c_str());
    return 2;
  }
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), listener->local_port());
  lw::core::CancelToken stop;
  lw::core::Task<void> serving = lw::core::spawn(
      server_io, lw::webui::serve_web_ui(std::move(*listener), lw::webui::build_router(std::move(state)), stop));
  std::thread server_thread([&] { server_io.run(); });

  std::printf("page under load: %d s a phase, connection cap %zu, load average %.2f\n", seconds,
              lw::webui::page_connection_cap(0), lw::bench::load_average());
  const Latency idle = measure(server, std::max(2, seconds / 3));
  idle.print("idle");

  Tally uploads;
  Latency during_uploads;
  {
    asio::io_context io;
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto tally = std::make_shared<Tally>();
    std::vector<lw::core::Task<void>> tasks;
    for (std::size_t i = 0; i < uploaders; ++i)
      tasks.push_back(lw::core::spawn(io, keep_posting(server, running, tally, "/api/upload-support",
                                                       "u" + std::to_string(i), std::chrono::milliseconds(50))));
    std::thread thread([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    during_uploads = measure(server, seconds);
    running->store(false);
    // The silent service goes once the clients are told to stop, so that
    // the upload it holds ends, and its client with it.
    const std::size_t sent = service->uploads_received();
    service.reset();
    thread.join();
    uploads.ok = tally->ok.load();
    uploads.busy = tally->busy.load();
    uploads.other = tally->other.load();
    during_uploads.print("uploads");
    std::printf("           %zu upload clients: %zu answered busy (429), %zu other answers, %zu reached the service\n",
                uploaders, uploads.busy.load(), uploads.other.load(), sent);
  }

  const std::size_t lines_before = log_lines(lw::log::log_folder(dir));
  Tally saves;
  const Latency during_saves =
      under_load(server, savers, "/api/save-token", std::chrono::milliseconds(0), seconds, saves);
  const std::size_t lines_written = log_lines(lw::log::log_folder(dir)) - lines_before;
  during_saves.print("saves");
  std::printf("           %zu save clients: %zu saves answered 200, %zu other answers; %zu log lines written\n",
              savers, saves.ok.load(), saves.other.load(), lines_written);
  std::printf("  status p99 against idle: uploads %.1fx, saves %.1fx\n",
              idle.at(0.99) > 0 ? during_uploads.at(0.99) / idle.at(0.99) : 0.0,
              idle.at(0.99) > 0 ? during_saves.at(0.99) / idle.at(0.99) : 0.0);

  stop.cancel();
  server_thread.join();
  // The page's repeat gates write their counts when the page goes.
  std::printf("  log lines since the saves began, the page's counts included once it stopped: %zu\n",
              log_lines(lw::log::log_folder(dir)) - lines_before);
  lw::log::shutdown_logging();
  std::filesystem::remove_all(dir);

  const bool met = during_uploads.failed == 0 && !during_uploads.times.empty() && during_uploads.max() < 1.0;
  std::printf("goal (every status answer within 1 s during the uploads): %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
