// Interoperability with QUIC, HTTP/3 and WebTransport implementations no one
// here wrote, all on loopback:
// - headless Chromium's WebTransport client against the test server (our
//   QUIC server role, HTTP/3 layer and session handling), with the
//   certificate pinned by hash;
// - Debian's ngtcp2 example server `gtlsserver` (nghttp3 inside) against our
//   QUIC client and HTTP/3 layer: handshake, SETTINGS both ways, a GET.
// Each test is skipped, saying why, when its peer is not on this machine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "lw/fakes/browser_certificate.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/quic_webtransport_server.hpp"
#include "lw/net/h3.hpp"
#include "lw/net/quic.hpp"
#include "lw/net/webtransport.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/test_task.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace h3 = lw::net::h3;
namespace quic = lw::net::quic;
using namespace std::chrono_literals;

// A program started by a test, its output in files; stopped (SIGTERM, then
// SIGKILL) and reaped when the object goes.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const fs::path& output_folder)
      : out_(output_folder / "stdout.txt"), err_(output_folder / "stderr.txt") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 40 && running(); ++i) ::usleep(50'000);
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return !status_;
  }
  std::optional<int> exit_status() {
    running();
    return status_;
  }
  std::string output() const { return read(out_); }
  std::string errors() const { return read(err_); }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

TEST(ChromiumInterop, WebTransportSessionEchoesAChromiumDatagram) {
  // Chromium is an optional foreign peer (README.md); node, which drives
  // it, is a required tool.
  if (!on_path("chromium")) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh); skipping the Chromium interop test";
  }
  const auto node = on_path("node");
  ASSERT_TRUE(node) << "node is not installed: scripts/install-deps.sh installs it";
  lw::test_support::TempDir dir;
  auto certificate = lw::fakes::make_browser_certificate(dir.path());
  ASSERT_TRUE(certificate.has_value()) << certificate.error();

  asio::io_context io;
  lw::fakes::WebTransportServer server(io.get_executor(), {.quic = {.certificate = certificate->files}});
  Child browser(
      *node, {LW_NET_BROWSER_DIR "/webtransport_echo.mjs", server.url("/interop?c=chromium"), certificate->sha256_hex},
      dir.path());
  ASSERT_TRUE(browser.started());
  ASSERT_TRUE(lw::test_support::run_io_until(
      io, [&] { return !browser.running(); }, 30s))
      << "Chromium did not finish within 30 s";
  if (browser.exit_status() == 77) GTEST_SKIP() << "Chromium could not be found by the script";
  ASSERT_EQ(browser.exit_status(), 0) << browser.output() << browser.errors();

  // The page printed the first datagram it got back: the echoed probe, the
  // server's two timestamps and the tag.
  boost::system::error_code parse_error;
  const boost::json::value result = boost::json::parse(browser.output(), parse_error);
  ASSERT_FALSE(parse_error) << browser.output();
  const boost::json::value* bytes = result.find_pointer("/reply", parse_error);
  ASSERT_TRUE(bytes != nullptr && bytes->is_array()) << browser.output();
  std::string reply;
  for (const auto& b : bytes->get_array()) reply.push_back(static_cast<char>(b.to_number<int>()));
  ASSERT_EQ(reply.size(), 28u);
  EXPECT_EQ(reply.substr(0, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(reply.substr(24), std::string("wtf\0", 4));
  EXPECT_EQ(server.sessions(), 1u);
  EXPECT_GE(server.probes(), 1u);
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/interop?c=chromium"});
  // The page closed its session before the browser ended.
  EXPECT_TRUE(lw::test_support::run_io_until(
      io, [&] { return server.client_closes() >= 1; }, 5s))
      << browser.output();
}

// Where scripts/fetch-gtlsserver.sh unpacked Debian's ngtcp2-server.
fs::path gtlsserver_root() {
  if (const char* root = std::getenv("LW_GTLSSERVER_ROOT")) return root;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    return fs::path(cache) / "lumenweft/ngtcp2-server";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/nonexistent") / ".cache/lumenweft/ngtcp2-server";
}

// A free UDP port on 127.0.0.1 for a server that wants its port named.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// The HTTP/3 client side of one GET, on our QUIC connection.
struct H3Get : std::enable_shared_from_this<H3Get> {
  std::map<std::int64_t, std::string> streams;
  std::map<std::int64_t, bool> finished;
  std::optional<h3::Settings> peer_settings;
  std::optional<h3::Fields> response;
  std::string body;
  std::string failure;

  void on_handshake() {}
  void on_datagram(std::span<const std::uint8_t>) {}
  void on_closed(const std::string& reason) { failure = "closed: " + reason; }
  void on_stream(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
    auto& buffer = streams[id];
    buffer.append(reinterpret_cast<const char*>(data.data()), data.size());
    finished[id] = finished[id] || fin;
    if ((id & 0x3) == 0x3) {
      read_control(buffer);
    }
  }
  void read_control(std::string& buffer) {
    if (peer_settings) return;
    const auto type = h3::read_varint(std::string_view(buffer));
    if (!type || type->first != h3::stream_type_control) return;  // QPACK streams
    std::string frames = buffer.substr(type->second);
    auto frame = h3::take_tlv(frames, 64 * 1024);
    if (!frame) {
      failure = frame.error();
    } else if (*frame && (*frame)->type == h3::frame_settings) {
      auto settings = h3::decode_settings((*frame)->payload);
      if (settings) {
        peer_settings = *settings;
      } else {
        failure = settings.error();
      }
    }
  }
  // Reads the request stream once it has ended: HEADERS, then DATA.
  void read_response(std::int64_t id) {
    std::string buffer = streams[id];
    for (;;) {
      auto frame = h3::take_tlv(buffer, 1 << 20);
      if (!frame) {
        failure = frame.error();
        return;
      }
      if (!*frame) return;
      if ((*frame)->type == h3::frame_headers && !response) {
        auto fields = h3::decode_fields((*frame)->payload);
        if (!fields) {
          failure = fields.error();
          return;
        }
        response = *fields;
      } else if ((*frame)->type == h3::frame_data) {
        body += (*frame)->payload;
      }
    }
  }
};

// Debian's gtlsserver on a free loopback port, serving a temporary folder,
// reached once by our QUIC client (which also tells that it is up).
class GtlsserverInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path program = gtlsserver_root() / "gtlsserver";
    if (::access(program.c_str(), X_OK) != 0) {
      GTEST_SKIP() << program << " is missing: run scripts/fetch-gtlsserver.sh (scripts/install-deps.sh does) to "
                   << "unpack Debian's ngtcp2-server; skipping the gtlsserver interop test";
    }
    fs::create_directory(dir_.path() / "htdocs");
    std::ofstream(dir_.path() / "htdocs/hello.txt") << "hello from gtlsserver\n";
    const auto files = lw::fakes::trusted_server_files();
    // The server binds its port a moment after it starts; until then a
    // connect is refused at once (ICMP), so a few tries cover the start.
    for (int attempt = 0; attempt < 3 && !(connected_ && *connected_); ++attempt) {
      port_ = free_udp_port();
      server_ = std::make_unique<Child>(
          program.string(),
          server_arguments(files.private_key, files.certificate), dir_.path());
      ASSERT_TRUE(server_->started());
      for (int tries = 0; tries < 20 && !(connected_ && *connected_) && server_->running(); ++tries) {
        connected_.reset();
        quic::TlsClientOptions tls;
        tls.server_name = "localhost";
        tls.roots_pem = lw::fakes::pem_text(lw::fakes::test_ca_file());
        lw::test_support::TestTask connecting(
            io_,
            [this, tls]() -> asio::awaitable<void> {
              auto& time = lw::core::real_time();
              auto r = co_await quic::connect_quic("127.0.0.1", port_, tls, {}, time, time.steady_now() + 3s);
              connected_ = std::move(r);
            });
        ASSERT_TRUE(lw::test_support::run_io_until(io_, [&] { return connected_.has_value(); }));
        if (!*connected_) ::usleep(100'000);
      }
    }
    ASSERT_TRUE(connected_ && *connected_) << (connected_ ? connected_->error() : "no attempt") << "\n"
                                           << server_->errors();
  }

  // The key exchange groups the server takes, in GnuTLS's priority form;
  // empty: its default (X25519 first).
  virtual std::string groups() const { return {}; }

  std::vector<std::string> server_arguments(const std::string& key, const std::string& certificate) const {
    std::vector<std::string> arguments{"--quiet", "-d", (dir_.path() / "htdocs").string()};
    if (const std::string only = groups(); !only.empty()) arguments.push_back("--groups=" + only);
    for (std::string rest : {std::string("127.0.0.1"), std::to_string(port_), key, certificate}) {
      arguments.push_back(std::move(rest));
    }
    return arguments;
  }

  lw::test_support::TempDir dir_;
  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> server_;
  std::optional<std::expected<std::unique_ptr<quic::Client>, std::string>> connected_;
};

TEST_F(GtlsserverInterop, QuicClientCompletesHttp3GetAgainstNgtcp2Server) {
  auto& conn = (**connected_)->connection();
  EXPECT_EQ(conn.selected_alpn(), "h3");

  auto get = std::make_shared<H3Get>();
  conn.set_events(quic::forward_events(get));
  auto control = conn.open_uni_stream();
  ASSERT_TRUE(control.has_value()) << control.error();
  std::string control_bytes;
  h3::put_varint(control_bytes, h3::stream_type_control);
  control_bytes +=
      h3::encode_settings({{h3::setting_qpack_max_table_capacity, 0}, {h3::setting_qpack_blocked_streams, 0}});
  ASSERT_TRUE(conn.write_stream(*control, as_bytes(control_bytes)));

  auto request = conn.open_bidi_stream();
  ASSERT_TRUE(request.has_value()) << request.error();
  const h3::Fields fields{{":method", "GET"},
                          {":scheme", "https"},
                          {":authority", "localhost:" + std::to_string(port_)},
                          {":path", "/hello.txt"}};
  ASSERT_TRUE(
      conn.write_stream(*request, as_bytes(h3::encode_tlv(h3::frame_headers, h3::encode_fields(fields))), true));
  ASSERT_TRUE(lw::test_support::run_io_until(io_, [&] {
    return (get->peer_settings && get->finished[*request]) || !get->failure.empty();
  })) << server_->errors();
  ASSERT_EQ(get->failure, "");
  get->read_response(*request);
  ASSERT_EQ(get->failure, "");
  ASSERT_TRUE(get->response.has_value());
  EXPECT_EQ(h3::field(*get->response, ":status"), "200");
  EXPECT_EQ(get->body, "hello from gtlsserver\n");
  EXPECT_FALSE(get->peer_settings->empty()) << "the server's SETTINGS arrived on its control stream";
}

// Our client offers a key share for X25519 alone. A server that takes only
// P-256 asks for that share in a retry request, and the handshake (done in
// SetUp) still completes.
class GtlsserverP256Only : public GtlsserverInterop {
 protected:
  std::string groups() const override { return "-GROUP-ALL:+GROUP-SECP256R1"; }
};

TEST_F(GtlsserverP256Only, QuicClientSendsTheShareTheServerAsksFor) {
  EXPECT_EQ((**connected_)->connection().selected_alpn(), "h3");
}

// Our WebTransport client against an HTTP/3 server without WebTransport:
// the server's SETTINGS (sent with its handshake) are read and the session
// is refused for what they lack, not left to the time limit.
TEST_F(GtlsserverInterop, WebTransportClientReadsTheServersSettingsAndDeclines) {
  lw::net::WebTransportOptions options;
  options.roots_pem = lw::fakes::pem_text(lw::fakes::test_ca_file());
  std::optional<std::expected<std::unique_ptr<lw::net::WebTransportSession>, std::string>> opened;
  const std::string url = "https://localhost:" + std::to_string(port_) + "/sync";
  lw::test_support::TestTask opening(
      io_,
      [&opened, url, options]() -> asio::awaitable<void> {
        auto r = co_await lw::net::open_webtransport(url, 5s, lw::core::real_time(), options);
        opened = std::move(r);
      });
  ASSERT_TRUE(lw::test_support::run_io_until(io_, [&] { return opened.has_value(); }));
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error(), "the server does not offer WebTransport with datagrams");
}

}  // namespace
