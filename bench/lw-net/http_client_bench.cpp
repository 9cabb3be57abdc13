// Sequential small GETs to a keep-alive server on loopback: our client
// against the curl command line fetching the same URLs in one invocation
// (which keeps its one connection too). Both run in the same process run,
// alternately, a few rounds; each round prints requests per second, the
// connections the server accepted, and our rate over curl's.
//
//   lw_net_bench [requests per round, default 1000] [rounds, default 5]
//
// curl's figure includes starting the curl process (a few milliseconds).
// Nothing leaves 127.0.0.1; proxies are off on both sides.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lw/core/memory.hpp"
#include "lw/fakes/server.hpp"
#include "lw/net/http_client.hpp"

// Each round sends the same URLs first through one client that lives for the whole run, then
// through a newly spawned curl, and turns both timings into a Rate. Connection counts are
// differences of the server's running counter, so the two sides must run one after the other. A
// round in which either side fails adds to neither rate vector, which keeps the two paired and
// equal in length. The summary is taken from these vectors after the last round, and any failed
// round makes the exit status 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Rate {
  double per_second = 0;
  // Increase of the server's count over one run; 0 when every request went over a connection
  // opened earlier.
  std::size_t connections = 0;
};

// The same count and round give the same list, which is how both sides get equal work. Round 2,
// index 5 gives /b?r=2&i=5.
std::vector<std::string> urls(const lw::fakes::Server& server, int count, int round) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    out.push_back(server.url("/b?r=" + std::to_string(round) + "&i=" + std::to_string(i)));
  return out;
}

// Sorts its own copy, so the caller keeps its round order. Needs at least one value: with none, n
// / 2 - 1 would wrap around. 900, 1300, 1000, 1100 gives (1000 + 1100) / 2 = 1050.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The conversion to double keeps fractions of a second: 1000 requests in 250 ms give 4000 per
// second.
double per_second(std::size_t count, Clock::duration took) {
  return static_cast<double>(count) / std::chrono::duration<double>(took).count();
}

// Returns a negative rate when a request failed.
Rate ours(const lw::net::HttpClient& client, const lw::fakes::Server& server, const std::vector<std::string>& list) {
  const std::size_t before = server.connection_count();
  lw::net::HttpRequest request;
  const auto started = Clock::now();
  for (const std::string& url : list) {
    request.url = url;
    const auto result = client.send(request);
    if (!result || result->status != 200) {
      std::fprintf(stderr, "our request failed: %s\n", result ? "status" : result.error().message.c_str());
      return {-1, 0};
    }
  }
  const auto took = Clock::now() - started;
  return {per_second(list.size(), took), server.connection_count() - before};
}

Rate curl(const lw::fakes::Server& server, const std::vector<std::string>& list, const std::filesystem::path& folder) {
  const std::filesystem::path config = folder / "urls.curlrc";
  {
    // The inner scope closes the stream, so the list is flushed to disk before curl opens it.
    std::ofstream out(config, std::ios::trunc);
    // curl pairs each output with one URL, so the line is repeated; a single one would leave the
    // other bodies going to standard output.
    for (const std::string& url : list) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  const std::size_t before = server.connection_count();
  const std::string config_arg = config.string();
  // The array points into config_arg, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv{const_cast<char*>("curl"),       const_cast<char*>("-s"),
                          const_cast<char*>("--fail"),     const_cast<char*>("--noproxy"),
                          const_cast<char*>("*"),          const_cast<char*>("-K"),
                          const_cast<char*>(config_arg.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto started = Clock::now();
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start curl\n");
    return {-1, 0};
  }
  int status = 0;
  // Waiting inside the timed span makes the figure cover the whole process, and also reaps the
  // child.
  waitpid(pid, &status, 0);
  const auto took = Clock::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    return {-1, 0};
  }
  return {per_second(list.size(), took), server.connection_count() - before};
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  // atoi gives 0 for text that is no number; raising it to 1 keeps the URL list from being empty.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  lw::fakes::Server server({.tls = lw::fakes::Tls::none, .when_empty = lw::fakes::WhenEmpty::repeat_last});
  server.script("GET", "/b", {.body = "{\"ok\":true}"});
  // The process id keeps runs at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lw-net-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  auto built = lw::net::http_client_builder().no_proxy().timeout(std::chrono::seconds(10)).build();
  if (!built) {
    std::fprintf(stderr, "no client: %s\n", built.error().message.c_str());
    return 1;
  }
  const lw::net::HttpClientPtr client = *built;
  // One request first, so that neither side pays for the server's first accept alone.
  if (ours(*client, server, urls(server, 1, -1)).per_second < 0) return 1;

  std::printf("%d sequential GETs per round to %s\n", count, server.url("/b").c_str());
  std::vector<double> rates_ours, rates_curl;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    const Rate a = ours(*client, server, urls(server, count, round));
    const Rate b = curl(server, urls(server, count, round), folder);
    if (a.per_second < 0 || b.per_second < 0) {
      ++failed;
      continue;
    }
    rates_ours.push_back(a.per_second);
    rates_curl.push_back(b.per_second);
    std::printf("round %d: ours %.0f req/s (%zu new connections), curl %.0f req/s (%zu new connections), ratio %.2f\n",
                round + 1, a.per_second, a.connections, b.per_second, b.connections, a.per_second / b.per_second);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Must come before the summary: max_element on an empty vector returns end, which may not be
  // dereferenced.
  if (failed == rounds) return 1;
  const double best_ours = *std::max_element(rates_ours.begin(), rates_ours.end());
  const double best_curl = *std::max_element(rates_curl.begin(), rates_curl.end());
  // This is the ratio of the medians, not the median of the round ratios: 100, 200, 300 against
  // 100, 400, 500 gives 0.50, while the rounds' own median is 0.60.
  std::printf("median: ours %.0f req/s, curl %.0f req/s, ratio %.2f\n", median(rates_ours), median(rates_curl),
              median(rates_ours) / median(rates_curl));
  // The two best rates may come from different rounds.
  std::printf("best: ours %.0f req/s, curl %.0f req/s, ratio %.2f\n", best_ours, best_curl, best_ours / best_curl);
  return failed == 0 ? 0 : 1;
}
