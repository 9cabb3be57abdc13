// Peak memory of a live session while the service sends a stream of frames
// over the inbound cap (kInboundFrameCap, 1 MiB): 20 text frames of 17 MiB
// by default, back to back (two in flight at a time), then one small
// source_config to show that the connection still reads.
//
//   lw_uplink_oversized_bench [frames] [MiB per frame]
//
// The fake service runs in a child process, so that this process's peak RSS
// (VmHWM in /proc/self/status) is the session's alone: the frames it sends
// are held only on the child's side. Prints the peak RSS once the session is
// active and again after the stream, the frames dropped, the link's state and
// whether the last frame was applied.
//
// The bound it checks against, for frames of any size: the socket reads a
// frame in parts of net::kReadPart (64 KiB) and lets the buffer go as soon
// as the frame passes the cap, so one frame in reading holds at most the cap
// plus one part; a frame over the cap becomes a small `oversized` event. Of
// frames within the cap, the socket's inbox holds at most kInboundEvents (8),
// the session's channel one more and the session the one it handles:
// (kInboundEvents + 3) x 1 MiB + 64 KiB = 11.1 MiB of frame text, plus, while
// one frame is handled, its parse (under kControlFrameLimits, 2^18 values: 42
// MB at most, given back when the frame has been handled). A stream of
// oversized frames needs only one frame's reading buffer: measured, about
// 3 MiB above the active session's peak, the same after 20 or 60 frames of
// 17 MiB (the buffer grows by doubling, so while a frame passes the cap its
// 1 MiB of text is copied into a 2 MiB block and both are briefly held).
// Exits 1 when a frame was not dropped, the session left "active", the last
// frame was not applied, or the peak grew by more than the bound.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "live_session.hpp"
#include "lw/fakes/link_service.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/websocket.hpp"
#include "lw/uplink/inbound.hpp"
#include "lw/uplink/session.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDropped = "dropping an inbound frame over the size cap";
constexpr std::string_view kApplied = "source_config applied";
constexpr const char* kConfig =
    R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":{"freshness_slack_ms":250,)"
    R"("max_holdover_ms":5000,"heartbeat_interval_ms":2500}})";

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

bool write_byte(int fd) {
  const char c = '+';
  return ::write(fd, &c, 1) == 1;
}

// Waits for `done` up to `limit`, looking every few milliseconds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The child: a fake service on loopback. Writes its authority URL on `out`,
// then sends one frame for each byte read from `in`: `frames` frames of
// `size` spaces, then the small config; ends when `in` closes.
[[noreturn]] void serve(int in, int out, int frames, std::size_t size) {
  lw::fakes::LinkService service;
  const std::string url = service.authority_url() + "\n";
  if (::write(out, url.data(), url.size()) != static_cast<ssize_t>(url.size())) std::_Exit(2);
  char c = 0;
  for (int sent = 0; ::read(in, &c, 1) == 1; ++sent) {
    if (sent < frames) {
      service.send_text(std::string(size, ' '));
    } else if (sent == frames) {
      service.send_text(kConfig);
    }
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::size_t size = (argc > 2 ? static_cast<std::size_t>(std::max(2, std::atoi(argv[2]))) : 17) << 20;

  // Forked before this process starts any thread.
  int to_child[2];
  int to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    serve(to_child[0], to_parent[1], frames, size);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  std::string url;
  for (char c = 0; ::read(to_parent[0], &c, 1) == 1 && c != '\n';) url += c;

  bool ok = true;
  {
    lw::log::ScopedCapture capture;
    lw::bench::LiveSession session(url);
    if (!wait_until([&] { return session.state() == "active"; }, 10s)) {
      std::fprintf(stderr, "the session did not become active\n");
      ok = false;
    }
    const long hwm_before = status_kb("VmHWM");
    const long rss_before = status_kb("VmRSS");

    const auto started = Clock::now();
    int allowed = 0;  // frames the child was told to send
    const auto dropped = [&] { return static_cast<int>(capture.count(kDropped)); };
    while (ok && allowed < std::min(frames, 2)) ok = write_byte(to_child[1]) && ++allowed;
    const bool all_dropped = ok && wait_until(
                                       [&] {
                                         while (allowed < frames && allowed < dropped() + 2) {
                                           if (!write_byte(to_child[1])) return true;
                                           ++allowed;
                                         }
                                         return dropped() >= frames;
                                       },
                                       std::chrono::milliseconds(10'000 + frames * 5'000));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool applied =
        write_byte(to_child[1]) && wait_until([&] { return capture.count(kApplied) >= 1; }, 10s);
    const long hwm_after = status_kb("VmHWM");
    const long rss_after = status_kb("VmRSS");
    const std::string state = session.state();

    constexpr long kMiB = 1024;
    const long frame_bound_kb = static_cast<long>(lw::uplink::kInboundEvents + 3) * kMiB +
                                static_cast<long>(lw::net::kReadPart / 1024);
    std::printf("frames sent                 %d x %zu MiB in %.2f s (%.0f MB/s)\n", frames, size >> 20, seconds,
                static_cast<double>(size) * frames / seconds / 1e6);
    std::printf("frames dropped              %d\n", dropped());
    std::printf("session state after         %s\n", state.c_str());
    std::printf("small frame after applied   %s\n", applied ? "yes" : "no");
    std::printf("peak RSS (VmHWM) before     %ld kB\n", hwm_before);
    std::printf("peak RSS (VmHWM) after      %ld kB (+%ld kB)\n", hwm_after, hwm_after - hwm_before);
    std::printf("RSS (VmRSS) before / after  %ld kB / %ld kB\n", rss_before, rss_after);
    std::printf("bound on frame text held    %ld kB ((kInboundEvents + 3) MiB + kReadPart)\n", frame_bound_kb);
    ok = ok && all_dropped && dropped() == frames && state == "active" && applied &&
         hwm_after - hwm_before <= frame_bound_kb;
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
