// One large GET whose body the client keeps in memory (HttpResponse::body),
// against the curl command line fetching the same URL into /dev/null, from
// the same loopback server, alternately in the same run. A third figure is
// our client handing the body to a sink that drops it (on_body), which tells
// the cost of keeping the body apart from the cost of the transfer.
//
//   lw_net_body_bench [MiB, default 100] [rounds, default 5]
//
// Prints per round the three times and the in-memory time over curl's, then
// the medians. curl's figure includes starting the curl process (a few
// milliseconds). Nothing leaves 127.0.0.1; proxies are off on both sides.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lw/fakes/server.hpp"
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

double curl(const std::string& url) {
  std::vector<char*> argv{const_cast<char*>("curl"), const_cast<char*>("-s"),  const_cast<char*>("--fail"),
                          const_cast<char*>("--noproxy"), const_cast<char*>("*"), const_cast<char*>("-o"),
                          const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start curl\n");
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(started);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::size_t size = mib << 20;

  lw::fakes::Server server({.tls = lw::fakes::Tls::none, .when_empty = lw::fakes::WhenEmpty::repeat_last});
  server.script("GET", "/big", {.body = std::string(size, 'x')});
  const std::string url = server.url("/big");

  // The cap a caller keeping a body in memory states: here just above the body.
  auto built =
      lw::net::http_client_builder().no_proxy().timeout(std::chrono::seconds(60)).max_response_bytes(size + 1).build();
  if (!built) {
    std::fprintf(stderr, "no client: %s\n", built.error().message.c_str());
    return 1;
  }
  const lw::net::HttpClientPtr client = *built;
  // One request first, so that neither side pays for the server's first accept alone.
  if (ours(*client, url, size, false) < 0) return 1;

  std::printf("GET of %zu MiB from %s, %d rounds\n", mib, url.c_str(), rounds);
  std::vector<double> kept, sunk, reference;
  for (int round = 0; round < rounds; ++round) {
    const double a = ours(*client, url, size, true);
    const double b = ours(*client, url, size, false);
    const double c = curl(url);
    if (a < 0 || b < 0 || c < 0) return 1;
    kept.push_back(a);
    sunk.push_back(b);
    reference.push_back(c);
    std::printf("round %d: ours in memory %.1f ms, ours to a sink %.1f ms, curl -o /dev/null %.1f ms, ratio %.2f\n",
                round + 1, a * 1e3, b * 1e3, c * 1e3, a / c);
  }
  std::printf("median: ours in memory %.1f ms (%.0f MiB/s), ours to a sink %.1f ms, curl %.1f ms (%.0f MiB/s), "
              "ratio in memory / curl %.2f\n",
              median(kept) * 1e3, double(mib) / median(kept), median(sunk) * 1e3, median(reference) * 1e3,
              double(mib) / median(reference), median(kept) / median(reference));
  return 0;
}
