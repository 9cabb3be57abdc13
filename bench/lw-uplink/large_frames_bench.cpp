// What large inbound frames leave behind and how long they hold up the
// runtime: a live session on one runtime thread, as in the program, while a
// fake service sends
//   A. one text frame of 0.8 MiB that parses into about 100,000 values (a
//      message this build refuses, so it is read twice: as a message and as
//      a plain document for the warning's fields);
//   B. 20 more such frames, back to back;
//   C. 10 text frames of 16 MiB, over the inbound cap (read past in parts).
// After each step it sends a small source_config and waits until it has been
// applied (frames are handled in order), then reads VmRSS.
//
// Beside the session, a probe on the same runtime thread asks for a timer of
// 2 ms over and over and records how late it runs: a page request waits on
// that thread the same way, so the probe's worst lateness is the longest a
// page request would have waited for the runtime.
//
//   lw_uplink_large_frames_bench [frames in B] [frames in C]
//
// The fake service runs in a child process, so that this process's memory is
// the session's alone. Goals: RSS after each step within 5 MB of its level
// before step A (kRssGoalKb), and no stall of the runtime longer than 50 ms
// (kStallGoal). Exits 1 when one is missed or a step was not handled.
#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "child_service.hpp"
#include "live_session.hpp"
#include "lw/core/memory.hpp"
#include "lw/core/task.hpp"
#include "lw/log/capture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lw::bench::status_kb;
using lw::bench::wait_until;

constexpr long kRssGoalKb = 5 * 1024;
constexpr auto kStallGoal = 50ms;
constexpr std::string_view kApplied = "source_config applied";

// About 0.8 MiB: a message type this build does not know, with a list of
// 100,000 short texts.
std::string refused_frame() {
  std::string frame = R"({"type":"source_nothing","schema":1,"display_id":"d1","pad":[)";
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) frame += ',';
    frame += "\"m";
    frame += std::to_string(i % 10000);
    frame += '"';
  }
  frame += "]}";
  return frame;
}

// Waits on a timer of 2 ms again and again on the runtime thread, keeping the
// worst lateness since the last reset.
struct StallProbe {
  std::atomic<long> worst_us{0};
  std::atomic<bool> stop{false};

  boost::asio::awaitable<void> run() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stop.load()) {
      const auto due = Clock::now() + 2ms;
      timer.expires_at(due);
      co_await timer.async_wait(boost::asio::use_awaitable);
      const long late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
      long seen = worst_us.load();
      while (late > seen && !worst_us.compare_exchange_weak(seen, late)) {
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const int more = argc > 1 ? std::max(0, std::atoi(argv[1])) : 20;
  const int huge = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;

  // The child sends, for each byte: 'a' the 0.8 MiB frame, 'b' a frame of
  // 16 MiB of blanks, 'c' the small config.
  const std::string large = refused_frame();
  lw::bench::ChildService service([&](lw::fakes::LinkService& link, char c) {
    if (c == 'a') link.send_text(large);
    if (c == 'b') link.send_text(std::string(std::size_t{16} << 20, ' '));
    if (c == 'c') link.send_text(lw::bench::kConfigFrame);
  });
  const std::string url = service.url();

  bool ok = true;
  {
    lw::log::ScopedCapture capture;
    lw::bench::LiveSession session(url);
    if (!wait_until([&] { return session.state() == "active"; }, 10s)) {
      std::fprintf(stderr, "the session did not become active\n");
      ok = false;
    }
    StallProbe probe;
    lw::core::Task<void> probing = lw::core::spawn(session.io(), probe.run());
    std::this_thread::sleep_for(500ms);  // the opening burst ends
    const long rss_start = status_kb("VmRSS");
    // The allocator's view beside RSS: bytes in use and bytes it holds free.
    const auto heap = [] {
      const struct mallinfo2 m = ::mallinfo2();
      return std::pair<long, long>(static_cast<long>((m.uordblks + m.hblkhd) >> 10), static_cast<long>(m.fordblks >> 10));
    };
    std::printf("%-46s %8s %10s %14s %12s %12s\n", "step", "RSS kB", "vs start", "worst stall ms", "heap used kB",
                "heap free kB");
    std::printf("%-46s %8ld %10s %14s %12ld %12ld\n", "before", rss_start, "", "", heap().first, heap().second);

    std::size_t configs = 0;
    // Sends `count` frames of `kind` and one config, and waits for the config.
    const auto step = [&](const char* name, char kind, int count) {
      probe.worst_us.store(0);
      for (int i = 0; i < count; ++i) ok = service.send(kind) && ok;
      ok = service.send('c') && ok;
      ++configs;
      const bool handled = wait_until([&] { return capture.count(kApplied) >= configs; }, 120s);
      std::this_thread::sleep_for(200ms);
      const long rss = status_kb("VmRSS");
      const double stall_ms = static_cast<double>(probe.worst_us.load()) / 1000.0;
      std::printf("%-46s %8ld %+10ld %14.1f %12ld %12ld%s\n", name, rss, rss - rss_start, stall_ms, heap().first,
                  heap().second, handled ? "" : "  NOT HANDLED");
      ok = ok && handled && rss - rss_start <= kRssGoalKb && stall_ms <= std::chrono::duration<double, std::milli>(kStallGoal).count();
    };
    step("A. one 0.8 MiB frame (refused, 100k values)", 'a', 1);
    if (std::getenv("LW_BENCH_TRIM")) {
      ::malloc_trim(0);
      std::printf("%-46s %8ld %+10ld %14s %12ld %12ld\n", "   malloc_trim(0) from the bench", status_kb("VmRSS"),
                  status_kb("VmRSS") - rss_start, "", heap().first, heap().second);
    }
    const std::string b_name = "B. " + std::to_string(more) + " more 0.8 MiB frames";
    step(b_name.c_str(), 'a', more);
    const std::string c_name = "C. " + std::to_string(huge) + " frames of 16 MiB (over the cap)";
    step(c_name.c_str(), 'b', huge);
    std::printf("peak RSS (VmHWM)                               %8ld\n", status_kb("VmHWM"));
    std::printf("goals: RSS within %ld kB of before; no stall over %lld ms\n", kRssGoalKb,
                static_cast<long long>(kStallGoal.count()));
    if (session.state() != "active") ok = false;
    probe.stop.store(true);
    wait_until([&] { return probing.is_finished(); }, 5s);
  }
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
