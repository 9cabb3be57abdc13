#pragma once
// Timed probes: the wire formats, the reply decoder, the probe-id counter of
// a WebTransport session and one probe round over either transport.
//
// t1 and t4 are local wall-clock readings, t2 and t3 the service's clock, all
// signed nanoseconds since the Unix epoch. Derived values, in two's-complement
// 64-bit arithmetic: round trip = (t4 - t1) - (t3 - t2); offset =
// (t2 + t3 - t1 - t4) / 2 truncated: service minus local wall time, positive
// when the service clock is AHEAD.
//
// Wire: a probe is 8 bytes, big-endian t1 (on WebTransport the probe id,
// which is also t1). A reply is at least 28 bytes: t1 echo, t2, t3 (8 bytes
// big-endian each) and a 3-byte server tag; byte 27 and anything after are
// not read.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/timesync/transport/transport.hpp"

namespace lw::timesync {

inline constexpr std::size_t kProbeSize = 8;
inline constexpr std::size_t kReplyMinSize = 28;

using ServerTag = std::array<std::uint8_t, 3>;

struct ProbeReply {
  std::int64_t t1_echo = 0;
  std::int64_t t2 = 0;
  std::int64_t t3 = 0;
  ServerTag server_tag{};
  friend bool operator==(const ProbeReply&, const ProbeReply&) = default;
};

struct ProbeSample {
  std::int64_t t1 = 0;
  std::int64_t t2 = 0;
  std::int64_t t3 = 0;
  std::int64_t t4 = 0;
  ServerTag server_tag{};
  friend bool operator==(const ProbeSample&, const ProbeSample&) = default;
};

std::int64_t round_trip_ns(const ProbeSample& s) noexcept;
std::int64_t offset_ns(const ProbeSample& s) noexcept;

struct ProbeRound {
  std::vector<ProbeSample> samples;  // in arrival order
  std::uint64_t failed = 0;          // refused sends, bad replies, wrong kinds, transport errors, insane samples
  std::uint64_t timed_out = 0;       // unanswered at the deadline
};

// The 8-byte big-endian encoding of a probe.
std::string encode_probe(std::int64_t t1);
// nullopt when the payload is shorter than 28 bytes.
std::optional<ProbeReply> decode_probe_reply(std::string_view payload) noexcept;

// The next id of a WebTransport session: max(previous + 1 (saturating), now),
// taken by compare-and-swap so ids are unique and rising across threads.
std::int64_t next_probe_id(std::atomic<std::int64_t>& counter, std::int64_t now_wall_ns) noexcept;

// Removes samples with t3 < t2 or (t4 - t1) < (t3 - t2), keeping the order;
// adds their number to `failed` and returns it.
std::uint64_t drop_insane_samples(ProbeRound& round);

// Sends `count` probes back to back over `transport` and collects replies
// until `timeout` after the last send (monotonic, on `time`; wall readings
// from `time` too). Never fails: every loss is counted. Runs on the caller's
// executor; the caller must be the transport's only reader meanwhile.
// Cancellation: operation_aborted (thrown); outstanding probes are abandoned.
boost::asio::awaitable<ProbeRound> probe_round(SyncTransport& transport, std::uint64_t count,
                                               std::chrono::nanoseconds timeout, core::TimeSource& time);

}  // namespace lw::timesync
