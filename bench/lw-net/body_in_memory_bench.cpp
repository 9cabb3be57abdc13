// One large GET whose body the client keeps in memory (HttpResponse::body),
// against the curl command line writing the same URL to a file on tmpfs
// (/dev/shm), alternately in the same run, from one loopback server that
// outruns both: a plain blocking server of this program that sends the
// answer from memory in 1 MiB writes. Its own rate, a raw socket reading the
// body into one reused buffer, is printed beside the clients' so that the
// figures are known to be the clients' cost, not the server's. A third
// figure is our client handing the body to a sink that drops it (on_body),
// which tells the cost of keeping the body apart from the cost of the
// transfer.
//
//   lw_net_body_bench [MiB, default 100] [rounds, default 5]
//
// Prints per round the times and the in-memory time over curl's, then the
// medians (goal: in memory within 1.5x curl to tmpfs) and the machine's load.
// curl's figure includes starting the curl process (a few milliseconds).
// Nothing leaves 127.0.0.1; proxies are off on both sides.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../machine_load.hpp"
#include "lw/core/memory.hpp"
#include "lw/net/http_client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// A keep-alive HTTP/1.1 server answering every request with `size` bytes of
// 'x', written from one 1 MiB block; a thread per connection (joined when
// the server goes), since our client keeps its connection open while curl
// and the raw reader come with their own.
class FastServer {
 public:
  explicit FastServer(std::size_t size) : size_(size), block_(1 << 20, 'x') {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("server socket");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FastServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { answer(fd); });
    }
  }
  void answer(int fd) {
    {
      std::string request;
      char buffer[4096];
      for (;;) {
        const std::size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) {
          const ssize_t got = ::read(fd, buffer, sizeof buffer);
          if (got <= 0) break;
          request.append(buffer, std::size_t(got));
          continue;
        }
        const bool last = request.substr(0, end).find("Connection: close") != std::string::npos;
        request.erase(0, end + 4);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(size_) + "\r\n\r\n";
        if (!send_all(fd, head.data(), head.size())) break;
        std::size_t left = size_;
        bool sent = true;
        while (left > 0 && sent) {
          const std::size_t n = std::min(left, block_.size());
          sent = send_all(fd, block_.data(), n);
          left -= n;
        }
        if (!sent || last) break;
      }
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }
  static bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      data += put;
      n -= std::size_t(put);
    }
    return true;
  }

  std::size_t size_;
  std::string block_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;  // connections still served
  std::vector<std::thread> connections_;
};

// The server's own rate: one GET on a raw socket, the body read into one
// reused 1 MiB buffer and dropped. Seconds, or negative on failure.
double raw_read(std::uint16_t port, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto started = Clock::now();
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return -1;
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += std::size_t(got);
  const double took = seconds_since(started);
  ::close(fd);
  return total > size ? took : -1;
}

// Seconds for one GET, the body kept in memory (or dropped by a sink);
// negative when the request failed or the body came back short.
double ours(const lw::net::HttpClient& client, const std::string& url, std::size_t expected, bool keep) {
  lw::net::HttpRequest request;
  request.url = url;
  std::size_t sunk = 0;
  if (!keep) request.on_body = [&](std::string_view part) {
    sunk += part.size();
    return true;
  };
  const auto started = Clock::now();
  const auto result = client.send(request);
  const double took = seconds_since(started);
  const std::size_t got = keep && result ? result->body.size() : sunk;
  if (!result || result->status != 200 || got != expected) {
    std::fprintf(stderr, "our request failed: %s (%zu bytes)\n",
                 result ? "status or length" : result.error().message.c_str(), got);
    return -1;
  }
  return took;
}

double curl(const std::string& url, const std::string& file) {
  std::vector<std::string> args{"curl", "-s", "--fail", "--noproxy", "*", "-o", file, url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start curl\n");
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(started);
  ::unlink(file.c_str());  // a fresh file each round, as the client gets fresh memory
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::size_t size = mib << 20;
  const std::string file = "/dev/shm/lw-net-body-bench-" + std::to_string(::getpid());

  FastServer server(size);
  const std::string url = server.url();

  // The cap a caller keeping a body in memory states: here just above the body.
  auto built =
      lw::net::http_client_builder().no_proxy().timeout(std::chrono::seconds(60)).max_response_bytes(size + 1).build();
  if (!built) {
    std::fprintf(stderr, "no client: %s\n", built.error().message.c_str());
    return 1;
  }
  const lw::net::HttpClientPtr client = *built;
  // One request first, so that neither side pays for the first connection alone.
  if (ours(*client, url, size, false) < 0) return 1;

  std::printf("GET of %zu MiB from %s, %d rounds, load average %.2f on %ld cores\n", mib, url.c_str(), rounds,
              lw::bench::load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<double> kept, sunk, reference, raw;
  for (int round = 0; round < rounds; ++round) {
    const double s = raw_read(server.port(), size);
    const double a = ours(*client, url, size, true);
    const double b = ours(*client, url, size, false);
    const double c = curl(url, file);
    if (s < 0 || a < 0 || b < 0 || c < 0) return 1;
    raw.push_back(s);
    kept.push_back(a);
    sunk.push_back(b);
    reference.push_back(c);
    std::printf("round %d: server's own rate %.0f MiB/s; ours in memory %.1f ms, ours to a sink %.1f ms, "
                "curl -o tmpfs %.1f ms, ratio %.2f\n",
                round + 1, double(mib) / s, a * 1e3, b * 1e3, c * 1e3, a / c);
  }
  const double ratio = median(kept) / median(reference);
  std::printf("median: server's own rate %.0f MiB/s; ours in memory %.1f ms (%.0f MiB/s), ours to a sink %.1f ms "
              "(%.0f MiB/s), curl -o tmpfs %.1f ms (%.0f MiB/s); ratio in memory / curl %.2f (goal <= 1.5: %s)\n",
              double(mib) / median(raw), median(kept) * 1e3, double(mib) / median(kept), median(sunk) * 1e3,
              double(mib) / median(sunk), median(reference) * 1e3, double(mib) / median(reference), ratio,
              ratio <= 1.5 ? "met" : "not met");
  std::printf("load average %.2f\n", lw::bench::load_average());
  return 0;
}
