/*
 * Measures the offset between the local wall clock and a server's by sending a batch of
 * timestamped probes and pairing each reply with its probe through the echoed t1. probe_round
 * picks the datagram or message path from the transport's dynamic type; both send the whole batch
 * first, then collect replies against one deadline and return samples with failure and timeout
 * counts. The caller then filters the round with drop_insane_samples and reads each sample through
 * round_trip_ns and offset_ns.
 */
#include "lw/timesync/sync/probe.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "lw/clock/time_base.hpp"

namespace lw::timesync {

namespace {

// Reads big-endian with no bounds check, so the caller must have at + 8 bytes. The cast to uint8_t
// keeps a byte such as 0xff from sign-extending and setting the higher bits already read.
std::int64_t read_be64(std::string_view p, std::size_t at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[at + i]);
  return static_cast<std::int64_t>(v);
}

std::int64_t wall_ns(const core::TimeSource& time) { return clock::wall_ns_since_epoch(time.wall_now()); }

core::SteadyTime deadline_after(const core::TimeSource& time, std::chrono::nanoseconds timeout) {
  return time.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(timeout);
}

boost::asio::awaitable<ProbeRound> datagram_round(DatagramTransport& t, std::uint64_t count,
                                                  std::chrono::nanoseconds timeout, core::TimeSource& time) {
  ProbeRound round;
  // The cap limits only the memory taken up front; a larger count still works, as the vector
  // grows.
  round.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 4096)));
  std::unordered_set<std::int64_t> outstanding;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The id doubles as t1, so the clock is read anew for each probe, while the transport's
    // counter keeps ids apart when the clock has not moved.
    const std::int64_t id = next_probe_id(t.probe_ids(), wall_ns(time));
    const std::string probe = encode_probe(id);
    if (t.try_send_datagram({reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()})) {
      outstanding.insert(id);
    } else {
      ++round.failed;
    }
  }
  // Taken before replies arrive, because each match shrinks outstanding. If no send succeeded it
  // is 0 and the wait is skipped.
  const std::size_t expected = outstanding.size();
  std::size_t answered = 0;
  const core::SteadyTime deadline = deadline_after(time, timeout);
  while (answered < expected) {
    // Duplicates and unknown echoes do not raise answered, so without this check a steady stream
    // of them could hold the round past its deadline.
    if (time.steady_now() >= deadline) {
      round.timed_out += outstanding.size();
      break;
    }
    DatagramTransport::Received got = co_await t.receive_datagram(time, deadline);
    if (got.status == DatagramTransport::Received::Status::timeout) {
      round.timed_out += outstanding.size();
      break;
    }
    if (got.status == DatagramTransport::Received::Status::lost) {
      round.failed += outstanding.size();
      break;
    }
    // Read before decoding, so that parsing time does not lengthen the measured round trip.
    const std::int64_t t4 = wall_ns(time);
    std::optional<ProbeReply> reply = decode_probe_reply(got.payload);
    if (!reply) {
      // A datagram that is no reply still counts as an answer: the round may
      // end with a probe unanswered and uncounted.
      ++round.failed;
      ++answered;
      continue;
    }
    if (outstanding.erase(reply->t1_echo) == 0) continue;  // duplicate, late or unknown
    round.samples.push_back(ProbeSample{reply->t1_echo, reply->t2, reply->t3, t4, reply->server_tag});
    ++answered;
  }
  co_return round;
}

// Here t1 is the plain wall reading, so two probes may carry the same value. The vector keeps both
// entries, and each reply removes one.
boost::asio::awaitable<ProbeRound> message_round(MessageTransport& t, std::uint64_t count,
                                                 std::chrono::nanoseconds timeout, core::TimeSource& time) {
  // Stale replies of an abandoned round must not be matched to this one.
  while (std::optional<WsIncoming> stale = t.try_receive()) {
    if (stale->kind == WsIncoming::Kind::end) break;
  }
  ProbeRound round;
  round.samples.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 4096)));
  std::vector<std::int64_t> sent;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::int64_t t1 = wall_ns(time);
    if (co_await t.send_binary(encode_probe(t1))) {
      sent.push_back(t1);
    } else {
      ++round.failed;
    }
  }
  const core::SteadyTime deadline = deadline_after(time, timeout);
  while (!sent.empty()) {
    if (time.steady_now() >= deadline) {
      round.timed_out += sent.size();
      break;
    }
    WsIncoming in = co_await t.receive(time, deadline);
    if (in.kind == WsIncoming::Kind::timeout) {
      round.timed_out += sent.size();
      break;
    }
    if (in.kind == WsIncoming::Kind::end) {
      round.failed += sent.size();
      break;
    }
    if (in.kind != WsIncoming::Kind::binary) {
      ++round.failed;
      continue;
    }
    const std::int64_t t4 = wall_ns(time);
    std::optional<ProbeReply> reply = decode_probe_reply(in.data);
    if (!reply) {
      ++round.failed;  // the probe it may have answered stays outstanding
      continue;
    }
    // The match is overwritten by the last entry, which is then popped: order does not matter
    // here, and nothing needs shifting.
    auto it = std::find(sent.begin(), sent.end(), reply->t1_echo);
    if (it == sent.end()) continue;
    *it = sent.back();
    sent.pop_back();
    round.samples.push_back(ProbeSample{reply->t1_echo, reply->t2, reply->t3, t4, reply->server_tag});
  }
  co_return round;
}

}  // namespace

// Time away minus the server's holding time, (t4 - t1) - (t3 - t2). With t1=100, t2=160, t3=165,
// t4=125 it is 25 - 5 = 20. Unsigned arithmetic makes extreme timestamps wrap instead of
// overflowing.
std::int64_t round_trip_ns(const ProbeSample& s) noexcept {
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  return static_cast<std::int64_t>(u(s.t2) + u(s.t4) - u(s.t1) - u(s.t3));
}

// Positive when the server is ahead: the same sample gives (160 + 165 - 100 - 125) / 2 = 50.
// Halving assumes equal travel time both ways. The cast back to signed must precede the division,
// or a negative offset would halve as a huge number.
std::int64_t offset_ns(const ProbeSample& s) noexcept {
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  return static_cast<std::int64_t>(u(s.t2) + u(s.t3) - u(s.t1) - u(s.t4)) / 2;
}

std::string encode_probe(std::int64_t t1) {
  std::string out(kProbeSize, '\0');
  const auto v = static_cast<std::uint64_t>(t1);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
  return out;
}

// Expects t1, t2 and t3 at bytes 0, 8 and 16 and the tag at 24 to 26; longer replies pass and
// their extra bytes are ignored.
std::optional<ProbeReply> decode_probe_reply(std::string_view p) noexcept {
  if (p.size() < kReplyMinSize) return std::nullopt;
  ProbeReply r;
  r.t1_echo = read_be64(p, 0);
  r.t2 = read_be64(p, 8);
  r.t3 = read_be64(p, 16);
  for (std::size_t i = 0; i < 3; ++i) r.server_tag[i] = static_cast<std::uint8_t>(p[24 + i]);
  return r;
}

// Returns the larger of the counter plus one and the clock: with the counter at 500, a clock of
// 480 gives 501 and one of 900 gives 900. At the largest int64 the value stays put rather than
// overflowing.
std::int64_t next_probe_id(std::atomic<std::int64_t>& counter, std::int64_t now_wall_ns) noexcept {
  std::int64_t prev = counter.load();
  for (;;) {
    const std::int64_t candidate = prev == std::numeric_limits<std::int64_t>::max() ? prev : prev + 1;
    const std::int64_t next = std::max(candidate, now_wall_ns);
    // A failed exchange reloads prev, so the next pass works from the value another caller stored.
    if (counter.compare_exchange_weak(prev, next)) return next;
  }
}

std::uint64_t drop_insane_samples(ProbeRound& round) {
  const auto sub = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
  };
  const auto before = round.samples.size();
  // The server cannot send before it received, nor hold a probe longer than the client waited. For
  // t1=100, t2=160, t3=165, t4=103, 3 >= 5 fails and the sample goes, counted as failed.
  std::erase_if(round.samples, [&](const ProbeSample& s) { return !(s.t3 >= s.t2 && sub(s.t4, s.t1) >= sub(s.t3, s.t2)); });
  const std::uint64_t removed = before - round.samples.size();
  round.failed += removed;
  return removed;
}

boost::asio::awaitable<ProbeRound> probe_round(SyncTransport& transport, std::uint64_t count,
                                               std::chrono::nanoseconds timeout, core::TimeSource& time) {
  // The pointer cast yields null for other transports; the reference cast below throws
  // std::bad_cast if the transport is no MessageTransport either.
  if (auto* d = dynamic_cast<DatagramTransport*>(&transport)) co_return co_await datagram_round(*d, count, timeout, time);
  co_return co_await message_round(dynamic_cast<MessageTransport&>(transport), count, timeout, time);
}

}  // namespace lw::timesync
