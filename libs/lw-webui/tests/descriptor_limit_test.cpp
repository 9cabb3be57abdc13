// The page at the process's descriptor limit: a flood of silent connections
// neither shuts the page out nor takes the descriptors the connector needs
// for its own work, and running out of descriptors is logged at a pace a
// person can read.
#include "lw/webui/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/timesync/transport/websocket.hpp"
#include "running_server.hpp"
#include "web_test_support.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace lw::webui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kOutOfDescriptors = "web UI out of file descriptors; pausing new page connections";
constexpr std::string_view kAcceptingAgain = "web UI accepting page connections again";
constexpr std::string_view kAcceptFailed = "web UI accept failed";

// The usual soft limit of a desktop session and of a service.
constexpr rlim_t kUsualDescriptorLimit = 1024;
// The page's cap at that limit: kMaxPageConnections, below a quarter of it.
constexpr std::size_t kCapAtUsualLimit = 128;
// Besides the page's connections the test process holds its own few
// descriptors (the runtime's, the listener, the log, the sanitizer's).
constexpr std::size_t kOwnDescriptorSlack = 24;

std::size_t exhaustion_lines(const log::ScopedCapture& capture) {
  return capture.count(kOutOfDescriptors) + capture.count(kAcceptingAgain) + capture.count(kAcceptFailed);
}

// Entries of /proc/self/fd (the listing's own descriptor included, the same
// in every count).
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Lowers (or raises, up to the hard limit) the process's descriptor soft
// limit for one test and restores it.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedDescriptorLimit() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

// A helper process that holds idle connections to the page: each connects
// and sends nothing. Its sockets do not count against the test process's
// lowered limit, as an attacker's would not. It is forked before the server
// starts, so it holds no copy of the server's sockets, and it makes only
// system calls (the test process has threads). The test ends it by its
// process id whatever the outcome.
class IdleClientProcess {
 public:
  struct Command {
    enum Op : std::uint32_t { connect, tally } op;
    std::uint32_t port;
    std::uint32_t count;
  };
  // After `connect`: the connections made so far and the attempts that
  // failed. After `tally`: how the connections made so far stand now.
  struct Reply {
    std::uint32_t first;   // connected | closed by the server without a word
    std::uint32_t second;  // failed    | answered (bytes waiting)
    std::uint32_t third;   // 0         | still open and silent
  };

  explicit IdleClientProcess(std::size_t most) : fds_(most, -1) {
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pair[0]);
      serve(pair[1]);
    }
    ::close(pair[1]);
    if (pid_ < 0) {
      ::close(pair[0]);
      return;
    }
    channel_ = pair[0];
  }
  ~IdleClientProcess() {
    if (channel_ >= 0) ::close(channel_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  IdleClientProcess(const IdleClientProcess&) = delete;
  IdleClientProcess& operator=(const IdleClientProcess&) = delete;

  bool started() const { return channel_ >= 0; }
  bool ask(Command command) { return write_all(channel_, &command, sizeof command); }
  // True once the reply to the last command has arrived (without taking it).
  bool replied() const {
    pollfd p{channel_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The reply, waiting up to `limit` for it.
  std::optional<Reply> reply(std::chrono::milliseconds limit = 60s) {
    pollfd p{channel_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
    Reply r{};
    if (!read_all(channel_, &r, sizeof r)) return std::nullopt;
    return r;
  }
  std::optional<Reply> tally() {
    if (!ask({Command::tally, 0, 0})) return std::nullopt;
    return reply();
  }

 private:
  // The child's loop. It raises its own soft limit to hold every socket.
  [[noreturn]] void serve(int channel) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t need = rlim_t(fds_.size()) + 64;
    if (limit.rlim_cur < need) {
      limit.rlim_cur = std::min(need, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::uint32_t connected = 0;
    std::uint32_t failed = 0;
    for (;;) {
      Command command{};
      if (!read_all(channel, &command, sizeof command)) ::_exit(0);
      Reply reply{};
      if (command.op == Command::connect) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(command.port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::uint32_t i = 0; i < command.count; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          // A connect the listener's full queue keeps waiting gives up
          // after 30 s instead of hanging the test.
          const timeval bound{30, 0};
          if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
          if (fd >= 0 && connected < fds_.size() &&
              ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            fds_[connected++] = fd;
          } else {
            ++failed;
            if (fd >= 0) ::close(fd);
          }
        }
        reply = {connected, failed, 0};
      } else {
        for (std::uint32_t i = 0; i < connected; ++i) {
          char byte = 0;
          const ssize_t n = ::recv(fds_[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) {
            ++reply.second;
          } else if (n == 0 || errno != EAGAIN) {
            ++reply.first;
          } else {
            ++reply.third;
          }
        }
      }
      if (!write_all(channel, &reply, sizeof reply)) ::_exit(0);
    }
  }

  std::vector<int> fds_;  // allocated before the fork: the child allocates nothing
  pid_t pid_ = -1;
  int channel_ = -1;
};

// The connector's own work holding descriptors: takes every descriptor the
// process has left and gives them back when it goes.
class DescriptorFiller {
 public:
  DescriptorFiller() {
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    fds_.push_back(base);
    for (;;) {
      const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~DescriptorFiller() { release(); }
  DescriptorFiller(const DescriptorFiller&) = delete;
  DescriptorFiller& operator=(const DescriptorFiller&) = delete;

  bool full() const { return full_; }
  std::size_t held() const { return fds_.size(); }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  bool full_ = false;
};

// A client socket whose reads give up after 10 s.
int bounded_client_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval bound{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

bool connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// The longest wait of the page's accept loop on the clock (its back-off's
// cap); a connection's header wait is far longer.
constexpr auto kAcceptLoopWaits = std::chrono::seconds(1);

constexpr std::string_view kStatusRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Reads what has arrived on `fd` without waiting; true once the server
// closed the connection (or reset it).
bool read_arrived(int fd, std::string& into) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer.data(), std::size_t(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

// GET /api/status over a new connection, as the page polls it; everything
// the server sent until it closed (reads bounded to 10 s each).
std::string status_over_new_connection(std::uint16_t port) {
  const int fd = bounded_client_socket();
  std::string reply;
  if (fd >= 0 && connect_loopback(fd, port) && write_all(fd, kStatusRequest.data(), kStatusRequest.size())) {
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buffer.data(), std::size_t(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

// Opens the clock sync's WebSocket transport to `server` as the sync
// engine does; empty when it opened, else the error.
std::string clock_sync_open_error(const fakes::Server& server) {
  asio::io_context io;
  core::Task<std::expected<timesync::TransportPtr, timesync::SyncTransportError>> opening =
      core::spawn(io, timesync::open_websocket(server.ws_url("/sync"), 5s, core::real_time()));
  if (!test_support::run_io_until(io, [&] { return opening.is_finished(); })) return "the opening never ended";
  auto joined = opening.take_result();
  if (!joined) return joined.error().to_string();
  if (!*joined) return joined->error().display();
  joined->value().reset();  // closes the connection while its runtime lives
  return {};
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The helper holds more than the test lowers its own limit to.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kIdleConnections + 64)
      GTEST_SKIP() << "the descriptor hard limit (" << limit.rlim_max << ") is too low for the helper's "
                   << kIdleConnections << " connections";
  }

  static constexpr std::uint32_t kIdleConnections = 1100;
  test_support::EnvGuard env_;
  test_support::TempDir dir_;
};

TEST_F(DescriptorLimitTest, ThousandSilentConnectionsLeaveThePageAndTheConnectorsOwnWorkServed) {
  // The program's own listener: dual-stack, with its queue of 1,024 (the
  // helper connects over IPv4 loopback only).
  env_.unset("LW_WEB_BIND");
  const std::size_t before = open_descriptor_count();
  {
    IdleClientProcess clients(kIdleConnections);
    ASSERT_TRUE(clients.started());
    const ScopedDescriptorLimit limit(kUsualDescriptorLimit);
    ASSERT_TRUE(limit.set());
    ASSERT_EQ(page_connection_cap(0), kCapAtUsualLimit);
    const std::size_t baseline = open_descriptor_count();
    log::ScopedCapture capture;
    const auto started = std::chrono::steady_clock::now();
    testing::RunningServer server(testing::state_in(dir_.path()), 0);

    ASSERT_TRUE(clients.ask({IdleClientProcess::Command::connect, server.port(), kIdleConnections}));
    const auto held = clients.reply();
    ASSERT_TRUE(held.has_value()) << "the helper never finished connecting";
    EXPECT_EQ(held->first, kIdleConnections);
    EXPECT_EQ(held->second, 0u);
    // The page keeps at most its cap of them: the oldest silent ones were
    // closed to make room for the newer.
    std::optional<IdleClientProcess::Reply> standing;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          standing = clients.tally();
          return standing && standing->third <= kCapAtUsualLimit;
        },
        30s))
        << (standing ? standing->third : 0) << " idle connections still open";
    EXPECT_LE(open_descriptor_count(), baseline + kCapAtUsualLimit + kOwnDescriptorSlack);

    // While they are held, the page answers its poll.
    const auto asked = std::chrono::steady_clock::now();
    const std::string status = status_over_new_connection(server.port());
    const auto answer_time = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;

    // The connector's own work still gets descriptors: the clock sync's
    // connection opens over loopback, and a new file opens.
    fakes::Server sync_service;
    sync_service.ws_script("/sync", {.steps = {}, .on_message = {}});
    EXPECT_EQ(clock_sync_open_error(sync_service), "");
    const auto note = dir_.path() / "own-work.txt";
    testing::write_file(note, "written while the page was flooded");
    EXPECT_EQ(testing::read_file(note), "written while the page was flooded");

    // The cap kept the process far from its limit: nothing to report.
    EXPECT_EQ(exhaustion_lines(capture), 0u);
    const auto tally = clients.tally();
    ASSERT_TRUE(tally.has_value());
    EXPECT_EQ(tally->first + tally->second + tally->third, kIdleConnections);
    EXPECT_EQ(tally->second, 0u) << "a silent connection was answered";
    std::cout << "[figures] idle connections held by the helper: " << held->first << " (failed " << held->second
              << "); closed by the page: " << tally->first << ", still open: " << tally->third
              << "; process descriptors: " << open_descriptor_count() << " (baseline " << baseline
              << "); status answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answer_time).count()
              << " ms; exhaustion lines: " << exhaustion_lines(capture) << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
  }
  // Nothing of the test stays open for the tests after it.
  EXPECT_EQ(open_descriptor_count(), before);
}

// The page served on a runtime the test drives, on virtual time.
class VirtualTimePage {
 public:
  VirtualTimePage(WebState state, core::VirtualTime& time, ServeLimits limits) : time_(time) {
    auto listener = bind_web_listener(io_.get_executor(), 0);
    if (!listener) throw std::runtime_error(listener.error().text);
    port_ = listener->local_port();
    task_ = core::spawn(io_, serve_web_ui(std::move(*listener), build_router(std::move(state)), stop_, limits, time));
  }
  ~VirtualTimePage() {
    stop_.cancel();
    // A pause of the accept loop ends on the clock.
    for (int i = 0; i < 100 && !task_.is_finished(); ++i) {
      test_support::run_io_until(io_, [&] { return task_.is_finished(); }, 1s);
      time_.advance(io_, 1s);
    }
    EXPECT_TRUE(task_.is_finished());
  }
  VirtualTimePage(const VirtualTimePage&) = delete;
  VirtualTimePage& operator=(const VirtualTimePage&) = delete;

  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }

 private:
  core::VirtualTime& time_;
  asio::io_context io_;
  core::CancelToken stop_;
  std::uint16_t port_ = 0;
  core::Task<void> task_;
};

// ThreadSanitizer matches its suppressions by function name, so it must
// symbolize a report; it opens what it needs for that on first use. Used
// once while descriptors are free, it keeps them, and a report from the
// process out of descriptors is still matched (not printed as bare
// addresses that no suppression names).
void start_sanitizer_symbolizer() {
#if defined(__SANITIZE_THREAD__)
  char text[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&start_sanitizer_symbolizer), "%F %L", text, sizeof text);
#endif
}

// GET /api/status to a page whose runtime the test drives.
std::string status_on_driven_page(asio::io_context& io, std::uint16_t port) {
  const int fd = bounded_client_socket();
  std::string reply;
  if (fd >= 0 && connect_loopback(fd, port) && write_all(fd, kStatusRequest.data(), kStatusRequest.size()))
    test_support::run_io_until(io, [&] { return read_arrived(fd, reply); });
  if (fd >= 0) ::close(fd);
  return reply;
}

TEST_F(DescriptorLimitTest, OutOfDescriptorsThePageTradesItsSilentConnectionsAndLogsAtMostALineASecond) {
#ifdef LW_UBSAN_VPTR
  GTEST_SKIP() << "UBSan's vptr check cannot read memory in a process out of descriptors (it opens a pipe to "
                  "test it); this test runs in the release, ASan-only and TSan builds";
#endif
  start_sanitizer_symbolizer();
  constexpr std::uint32_t kQueued = 100;  // within the listener's queue of 128
  env_.set("LW_WEB_BIND", "127.0.0.1");
  const std::size_t before = open_descriptor_count();
  {
    IdleClientProcess clients(kCapAtUsualLimit + kQueued + 2);
    ASSERT_TRUE(clients.started());
    const ScopedDescriptorLimit limit(kUsualDescriptorLimit);
    ASSERT_TRUE(limit.set());
    core::VirtualTime time;
    log::ScopedCapture capture;
    // Silent connections stay until they are closed to make room.
    VirtualTimePage page(testing::state_in(dir_.path()), time, ServeLimits{.header_wait = 10min});
    asio::io_context& io = page.io();

    // The page holds its cap of silent connections.
    const std::size_t baseline = open_descriptor_count();
    ASSERT_TRUE(clients.ask({IdleClientProcess::Command::connect, page.port(), kCapAtUsualLimit}));
    ASSERT_TRUE(test_support::run_io_until(io, [&] { return clients.replied(); }, 60s));
    ASSERT_EQ(clients.reply()->first, kCapAtUsualLimit);
    ASSERT_TRUE(test_support::run_io_until(
        io, [&] { return open_descriptor_count() >= baseline + kCapAtUsualLimit; }));

    // The connector's own work takes every descriptor left; the page's poll
    // has its socket from before.
    const int poll_fd = bounded_client_socket();
    ASSERT_GE(poll_fd, 0);
    DescriptorFiller filler;
    ASSERT_TRUE(filler.full());
    // More silent connections queue up, the page's poll behind them.
    ASSERT_TRUE(clients.ask({IdleClientProcess::Command::connect, page.port(), kQueued}));
    const auto queued = clients.reply();
    ASSERT_TRUE(queued.has_value());
    ASSERT_EQ(queued->first, kCapAtUsualLimit + kQueued);
    ASSERT_TRUE(connect_loopback(poll_fd, page.port()));
    ASSERT_TRUE(write_all(poll_fd, kStatusRequest.data(), kStatusRequest.size()));

    // The page works through the queue, closing a silent connection for
    // each one it takes, until it reaches the poll and answers it.
    const core::SteadyTime start = time.steady_now();
    std::string status;
    bool closed = false;
    const auto real_give_up = std::chrono::steady_clock::now() + 60s;
    while (!closed && time.steady_now() - start < 60s && std::chrono::steady_clock::now() < real_give_up) {
      test_support::drain_io(io);
      closed = read_arrived(poll_fd, status);
      if (closed) break;
      // The clock moves only to where the accept loop waits on it: a
      // back-off pause (50 ms to 1 s) or the short wait for a closed
      // connection's task. The silent connections' header waits lie ten
      // minutes ahead and never count. Until such a wait is due, the page
      // works on real I/O, which is waited for, not stepped through: a
      // step per pass of this loop would count the loop's own speed.
      const std::optional<core::SteadyTime> next = time.next_deadline();
      if (next && *next - time.steady_now() <= kAcceptLoopWaits) {
        time.advance(io, std::max<core::SteadyClock::duration>(*next - time.steady_now(), 0ms));
      } else {
        test_support::run_io_until(io, [&] {
          if (read_arrived(poll_fd, status)) return true;
          const std::optional<core::SteadyTime> due = time.next_deadline();
          return due && *due - time.steady_now() <= kAcceptLoopWaits;
        });
      }
      closed = closed || read_arrived(poll_fd, status);
    }
    ::close(poll_fd);
    const auto answered_after = time.steady_now() - start;
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
    // Taking the queue costs no pauses: each descriptor comes back as soon
    // as the silent connection it belonged to is closed.
    EXPECT_LT(answered_after, 1s);
    // One warning for the whole episode, however many accepts failed.
    EXPECT_EQ(capture.count(kOutOfDescriptors), 1u);
    EXPECT_EQ(capture.count(kAcceptingAgain), 0u);

    // The connector's work ends and gives its descriptors back; a second
    // later the page says it accepts again, once.
    const std::size_t filled = filler.held();
    filler.release();
    time.advance(io, 1s);
    const std::string again = status_on_driven_page(io, page.port());
    EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK\r\n")) << again;
    EXPECT_EQ(capture.count(kOutOfDescriptors), 1u);
    const auto recovered = capture.with_message(kAcceptingAgain);
    ASSERT_EQ(recovered.size(), 1u);
    // Each connection taken from the queue, the poll's too, failed once and
    // cost a silent connection; so did the accept after the last, since a
    // full table fails an accept even with nothing waiting.
    const std::string failed_accepts = recovered[0].field("failed_accepts").value_or("0");
    EXPECT_EQ(failed_accepts, std::to_string(kQueued + 2));
    EXPECT_EQ(capture.count(kAcceptFailed), 0u);
    const auto tally = clients.tally();
    ASSERT_TRUE(tally.has_value());
    EXPECT_EQ(tally->first, kQueued + 2);
    EXPECT_EQ(tally->third, kCapAtUsualLimit - 2);
    EXPECT_EQ(tally->second, 0u);
    std::cout << "[figures] silent connections: " << kCapAtUsualLimit << " held, " << kQueued
              << " queued behind them; the connector's own work took " << filled
              << " descriptors; status answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered_after).count()
              << " ms of virtual time; failed accepts " << failed_accepts << ", exhaustion lines "
              << exhaustion_lines(capture) << "; closed by the page " << tally->first << ", still open "
              << tally->third << "\n";

    // Out of descriptors again within the second after that line: the page
    // goes on trading its silent connections without a word, and warns once
    // the second has passed. Each connection taken at a full table costs two
    // silent ones (its own accept's and the next's).
    const auto trade_one = [&](std::uint32_t closed_before) {
      if (!clients.ask({IdleClientProcess::Command::connect, page.port(), 1}) || !clients.reply()) return false;
      return test_support::run_io_until(io, [&] {
        const auto now = clients.tally();
        return now && now->first >= closed_before + 2;
      });
    };
    DescriptorFiller full_again;
    ASSERT_TRUE(full_again.full());
    ASSERT_TRUE(trade_one(kQueued + 2));
    EXPECT_EQ(capture.count(kOutOfDescriptors), 1u);
    DescriptorFiller last_one;  // what the second failed accept gave back
    ASSERT_TRUE(last_one.full());
    time.advance(io, 1s);
    ASSERT_TRUE(trade_one(kQueued + 4));
    EXPECT_EQ(capture.count(kOutOfDescriptors), 2u);
    EXPECT_EQ(capture.count(kAcceptingAgain), 1u);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace lw::webui
