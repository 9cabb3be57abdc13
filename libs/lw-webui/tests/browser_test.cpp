// A real browser against the server: a page on another port of the same host
// (same site, other origin) tries every way a page can send a request, and
// the settings, the restart and the rollback stay untouched. Skipped when
// Debian's chromium is not installed (scripts/install-deps.sh installs it).
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/config/config.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/webui/server.hpp"
#include "running_server.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kChromium = "/usr/bin/chromium";

// The other site's page: fetches without and with CORS, and a form post,
// against the web UI's state-changing routes; it marks the DOM when done.
std::string attacker_page(std::uint16_t ui_port) {
  const std::string ui = "http://127.0.0.1:" + std::to_string(ui_port);
  return R"(<!doctype html><html><body><p id="out">running</p>
<iframe name="sink"></iframe>
<form id="f" method="POST" target="sink" enctype="text/plain" action=")" + ui + R"(/api/restart">
<input name='{"a":"' value='"}'></form>
<script>
const ui = ")" + ui + R"(";
const body = JSON.stringify({log_level: "DEBUG"});
const tries = [
  fetch(ui + "/api/config", {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body}),
  fetch(ui + "/api/config", {method: "POST", mode: "cors", headers: {"Content-Type": "application/json"}, body}),
  fetch(ui + "/api/restart", {method: "POST", mode: "no-cors", body: "{}"}),
  fetch(ui + "/api/rollback", {method: "POST", mode: "no-cors", body: "{}"}),
  fetch(ui + "/api/log-level", {method: "POST", mode: "no-cors", body: '{"logLevel":"DEBUG"}'}),
];
document.getElementById("f").submit();
Promise.allSettled(tries).then(() => setTimeout(() => {
  document.getElementById("out").textContent = "attack finished";
}, 500));
</script></body></html>)";
}

// A one-page HTTP server on a loopback port of its own.
class PageServer {
 public:
  explicit PageServer(std::string page)
      : page_(std::move(page)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::string request;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(page_.size()) + "\r\n\r\n" + page_;
      asio::write(socket, asio::buffer(reply), ec);
    }
  }

  std::string page_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The DOM after the page's scripts ran (chromium's virtual time lets the
// page's timers and requests finish without the test waiting on a clock).
// Its temporary folder is the profile's, which the test removes: Chromium
// leaves its singleton socket's folder behind in the system's.
std::string dump_dom(const std::string& url, const std::filesystem::path& profile) {
  std::filesystem::create_directories(profile);
  const std::string command = "TMPDIR=" + profile.string() + " timeout 60 " + kChromium +
                              " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                              profile.string() + " --virtual-time-budget=10000 --dump-dom " + url + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  return out;
}

// The rollback route of these tests: only counts.
asio::awaitable<Response> count_rollback(std::atomic<int>* rollbacks) {
  ++*rollbacks;
  co_return success_response();
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed; skipping the browser test";
    ::setenv("LW_WEB_BIND", "127.0.0.1", 1);
    state_ = testing::state_in(dir_.path());
    testing::write_file(state_.config_path, "LogLevel=INFO\n");
    state_.context.emplace();
    state_.context->restart_hook = [this] { ++restarts_; };
    state_.rollback = [this](Request, core::BlockingPool&) { return count_rollback(&rollbacks_); };
    state_.assets = assets_;
    state_.status_reader = [this] {
      ++status_reads_;
      return object({{"service", wire::Value("lumenweft-connector")}});
    };
    server_ = std::make_unique<testing::RunningServer>(state_, 0);
    ui_port_ = server_->port();
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("LW_WEB_BIND");
  }

  test_support::TempDir dir_;
  WebState state_;
  std::atomic<int> restarts_{0};
  std::atomic<int> rollbacks_{0};
  std::atomic<int> status_reads_{0};
  std::span<const Asset> assets_ = embedded_assets();
  std::unique_ptr<testing::RunningServer> server_;
  std::uint16_t ui_port_ = 0;
};

TEST_F(BrowserTest, PageOnAnotherPortCannotChangeAnything) {
  PageServer attacker(attacker_page(ui_port_));
  log::ScopedCapture capture;
  const std::string dom = dump_dom("http://127.0.0.1:" + std::to_string(attacker.port()) + "/", dir_.path() / "profile");
  ASSERT_NE(dom.find("attack finished"), std::string::npos) << dom;
  EXPECT_EQ(testing::read_file(state_.config_path), "LogLevel=INFO\n");
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(rollbacks_.load(), 0);
  // The browser did send the simple requests; the server refused them.
  EXPECT_GE(capture.count("refused: cross-site request"), 3u);
}

// A page like the real one: relative addresses, a state-changing request.
constexpr std::string_view kSavingPage = R"(<!doctype html><html><body><p id="out">saving</p><script>
fetch("api/log-level", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: JSON.stringify({logLevel: "WARN"})})
  .then(r => r.json()).then(j => { document.getElementById("out").textContent = "saved: " + j.status; })
  .catch(e => { document.getElementById("out").textContent = "failed: " + e; });
</script></body></html>)";
constexpr Asset kSavingTable[] = {{"index.html", kSavingPage, "", std::nullopt, std::nullopt}};

TEST_F(BrowserTest, EmbeddedPageLoadsAndReadsItsStatus) {
  const std::string dom = dump_dom("http://127.0.0.1:" + std::to_string(ui_port_) + "/", dir_.path() / "profile");
  EXPECT_NE(dom.find("<title>Lumenweft Connector</title>"), std::string::npos) << dom;
  EXPECT_GE(status_reads_.load(), 1);
}

class FramedBrowserTest : public BrowserTest {
 protected:
  void SetUp() override {
    assets_ = kSavingTable;
    BrowserTest::SetUp();
  }
};

TEST_F(FramedBrowserTest, PageSavesAlsoInsideAnotherSitesFrame) {
  // Another site (a different host name, as an FPP box's own page frames it)
  // shows the page in a frame; the page's own requests are same-origin.
  PageServer framing("<!doctype html><iframe src=\"http://localhost:" + std::to_string(ui_port_) + "/\"></iframe>");
  log::ScopedCapture capture;
  dump_dom("http://127.0.0.1:" + std::to_string(framing.port()) + "/", dir_.path() / "profile");
  EXPECT_EQ(capture.count("refused: cross-site request"), 0u);
  auto config = config::read_config(state_.config_path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->LogLevel, "WARN");
}

// The real server on a loopback port, with a state like a run's for the
// page behind a proxy (linked, its settings file known: a refusal names it).
class ProxiedBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed; skipping the browser test";
    env_.set("LW_WEB_BIND", "127.0.0.1");
    state_ = testing::state_in(dir_.path());
    testing::write_file(state_.config_path, "LogLevel=INFO\n");
    state_.allowed_hosts.set_settings_file(state_.config_path.string());
    state_.context.emplace();
    state_.status_reader = [] {
      return object({{"service", wire::Value("lumenweft-connector")},
                     {"tokenSet", wire::Value(true)},
                     {"provisioned", wire::Value(true)},
                     {"logLevel", wire::Value("INFO")},
                     {"connectorType", wire::Value("xSchedule")}});
    };
    server_ = std::make_unique<testing::RunningServer>(state_, 0);
  }

  // Runs browser/proxied_page.mjs against the server (`mode` as the script
  // takes it, empty for its default); its output, or a skip when it skipped.
  std::string run_script(const std::string& mode) {
    const std::filesystem::path script =
        std::filesystem::path(LW_TEST_DATA_DIR).parent_path() / "browser" / "proxied_page.mjs";
    const std::string command = "timeout 120 node " + script.string() + " http://127.0.0.1:" +
                                std::to_string(server_->port()) + "/ " + mode + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
      ADD_FAILURE() << "could not start " << command;
      return {};
    }
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    const int status = ::pclose(pipe.release());
    skipped_ = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    passed_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
  }

  test_support::EnvGuard env_;
  test_support::TempDir dir_;
  WebState state_;
  std::unique_ptr<testing::RunningServer> server_;
  bool skipped_ = false;
  bool passed_ = false;
};

// The page as FPP's plugin page shows it: through a proxy on another port,
// below a path prefix, with the Host rewritten to the connector's address and
// the browser's Origin kept (browser/proxied_page.mjs); the user sets the log
// level with the page's own control.
TEST_F(ProxiedBrowser, PageBelowAPathPrefixOnAnotherPortSavesASetting) {
  log::ScopedCapture capture;
  const std::string out = run_script("");
  if (skipped_) GTEST_SKIP() << out;
  EXPECT_TRUE(passed_) << out;
  auto config = config::read_config(state_.config_path);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->LogLevel, "DEBUG") << out;
  EXPECT_EQ(capture.count("refused: cross-site request"), 0u);
  EXPECT_EQ(capture.count("refused: unknown host"), 0u);
}

// The names the connector does not answer to, in a real browser against the
// real guard: the page opened by one says which name it refused and where to
// open it instead; the page behind the proxy opened by a name with a final
// dot reads, and its change is refused naming the host and web_hosts.
TEST_F(ProxiedBrowser, RefusedNamesAreNamedBackToThePage) {
  log::ScopedCapture capture;
  const std::string out = run_script("refused-names");
  if (skipped_) GTEST_SKIP() << out;
  EXPECT_TRUE(passed_) << out;
  EXPECT_EQ(testing::read_file(state_.config_path), "LogLevel=INFO\n") << "the refused change changed nothing";
  const auto refused = capture.with_message("refused: cross-site request");
  ASSERT_EQ(refused.size(), 1u) << out;
  EXPECT_EQ(refused[0].field("host"), "fpp.fritz.box");
  bool named = false;
  for (const auto& line : capture.with_message("refused: unknown host")) named |= line.field("host") == "show.example.com";
  EXPECT_TRUE(named) << "the Host refusal's line names the host";
}

}  // namespace
}  // namespace lw::webui
