#pragma once
// A fake sync endpoint for the fake server's WebSocket routes: it answers
// every 8-byte binary probe with t1 echoed, then its receive and transmit
// times (8 bytes each, big-endian) read from a clock `offset` ahead of the
// real wall clock, then the tag "lw1" and one padding byte. Other messages go
// unanswered. With `text_noise` a text message precedes every answer.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lw/clock/time_base.hpp"
#include "lw/core/time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/timesync/sync/probe.hpp"

namespace lw::timesync::peers {

inline fakes::WsHandler sync_endpoint(std::chrono::nanoseconds offset, bool text_noise = false) {
  return [offset, text_noise](const fakes::WsMessage& m) -> std::vector<fakes::WsMessage> {
    if (!m.binary || m.data.size() != kProbeSize) return {};
    const std::int64_t t2 = clock::wall_ns_since_epoch(core::real_time().wall_now()) + offset.count();
    const std::int64_t t3 = clock::wall_ns_since_epoch(core::real_time().wall_now()) + offset.count();
    std::vector<fakes::WsMessage> out;
    if (text_noise) out.push_back({false, "noise"});
    out.push_back({true, m.data + encode_probe(t2) + encode_probe(t3) + std::string("lw1\0", 4)});
    return out;
  };
}

// A live round of `count` probes against a peer `offset` ahead, tagged `tag`:
// every probe answered, each sample's offset within 100 ms.
inline void expect_live_round(const ProbeRound& round, std::size_t count, std::chrono::nanoseconds offset,
                              ServerTag tag) {
  ASSERT_EQ(round.samples.size(), count);
  EXPECT_EQ(round.failed, 0u);
  EXPECT_EQ(round.timed_out, 0u);
  for (const ProbeSample& s : round.samples) {
    EXPECT_NEAR(double(offset_ns(s)), double(offset.count()), 100e6);
    EXPECT_GE(round_trip_ns(s), 0);
    EXPECT_EQ(s.server_tag, tag);
  }
}

}  // namespace lw::timesync::peers
