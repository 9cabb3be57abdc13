// Peak memory of a live session while the service sends a stream of frames
// over the inbound cap (kInboundFrameCap, 1 MiB): 20 text frames of 17 MiB
// by default, back to back, then one small source_config to show that the
// connection still reads (handled in order, it also tells that every frame
// before it has been).
//
//   lw_uplink_oversized_bench [frames] [MiB per frame]
//
// The fake service runs in a child process, so that this process's peak RSS
// (VmHWM in /proc/self/status) is the session's alone: the frames it sends
// are held only on the child's side. Prints the peak RSS once the session is
// active and again after the stream, the frames dropped (the first drop's
// line and the count of the rest, written when the session ends), the link's
// state and whether the last frame was applied.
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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "child_service.hpp"
#include "live_session.hpp"
#include "lw/core/memory.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/repeat.hpp"
#include "lw/net/websocket.hpp"
#include "lw/uplink/inbound.hpp"
#include "lw/uplink/session.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lw::bench::status_kb;
using lw::bench::wait_until;

constexpr std::string_view kDropped = "dropping an inbound frame over the size cap";
constexpr std::string_view kApplied = "source_config applied";

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::size_t size = (argc > 2 ? static_cast<std::size_t>(std::max(2, std::atoi(argv[2]))) : 17) << 20;

  // The child sends `frames` frames of `size` blanks, then the config.
  int sent = 0;
  lw::bench::ChildService service([&](lw::fakes::LinkService& link, char) {
    if (sent < frames) link.send_text(std::string(size, ' '));
    if (sent == frames) link.send_text(lw::bench::kConfigFrame);
    ++sent;
  });
  const std::string url = service.url();

  bool ok = true;
  {
    lw::log::ScopedCapture capture;
    auto session = std::make_optional<lw::bench::LiveSession>(url);
    if (!wait_until([&] { return session->state() == "active"; }, 10s)) {
      std::fprintf(stderr, "the session did not become active\n");
      ok = false;
    }
    const long hwm_before = status_kb("VmHWM");
    const long rss_before = status_kb("VmRSS");

    const auto started = Clock::now();
    bool sent_all = true;
    for (int i = 0; i <= frames; ++i) sent_all = service.send('+') && sent_all;
    const bool applied = sent_all && wait_until([&] { return capture.count(kApplied) >= 1; },
                                                std::chrono::milliseconds(10'000 + frames * 5'000));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const long hwm_after = status_kb("VmHWM");
    const long rss_after = status_kb("VmRSS");
    const std::string state = session->state();
    session.reset();  // the connection ends: the count of drops still held is written
    int dropped = static_cast<int>(capture.count(kDropped));
    for (const lw::log::Record& r : capture.with_message(lw::log::kRepeatedMessage)) {
      if (r.field("message") == kDropped) dropped += std::atoi(r.field("count").value_or("0").c_str());
    }

    constexpr long kMiB = 1024;
    const long frame_bound_kb = static_cast<long>(lw::uplink::kInboundEvents + 3) * kMiB +
                                static_cast<long>(lw::net::kReadPart / 1024);
    std::printf("frames sent                 %d x %zu MiB in %.2f s (%.0f MB/s)\n", frames, size >> 20, seconds,
                static_cast<double>(size) * frames / seconds / 1e6);
    std::printf("frames dropped              %d\n", dropped);
    std::printf("session state after         %s\n", state.c_str());
    std::printf("small frame after applied   %s\n", applied ? "yes" : "no");
    std::printf("peak RSS (VmHWM) before     %ld kB\n", hwm_before);
    std::printf("peak RSS (VmHWM) after      %ld kB (+%ld kB)\n", hwm_after, hwm_after - hwm_before);
    std::printf("RSS (VmRSS) before / after  %ld kB / %ld kB\n", rss_before, rss_after);
    std::printf("bound on frame text held    %ld kB ((kInboundEvents + 3) MiB + kReadPart)\n", frame_bound_kb);
    ok = ok && dropped == frames && state == "active" && applied &&
         hwm_after - hwm_before <= frame_bound_kb;
  }
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
