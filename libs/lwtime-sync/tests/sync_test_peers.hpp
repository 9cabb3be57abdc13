#pragma once
// Scripted sync peers for the engine's tests, on virtual time: a WebSocket
// peer whose clock runs a chosen offset ahead of the true time, and a
// WebTransport session that never answers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/clock/time_base.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/timesync/service_hosts.hpp"
#include "lw/timesync/sync/probe.hpp"
#include "lw/timesync/transport/transport.hpp"
#include "sync_test_support.hpp"

namespace lw::timesync::peers {

namespace asio = boost::asio;

using test_support::kHosts;

enum class Answer { reply, drop, insane, refuse };

// One probe's way through the network: to the peer, then back.
struct Path {
  std::chrono::nanoseconds out{0};
  std::chrono::nanoseconds back{0};
};

// A WebSocket peer with a clock `offset_ns` ahead of the true time; the true
// time is the wall clock as it was before any step. Replies travel the
// scripted `path` (at once unless scripted) and arrive in the order they
// become due.
class FakePeer final : public MessageTransport {
 public:
  explicit FakePeer(core::VirtualTime& time) : time_(time), wall0_(clock::wall_ns_since_epoch(time.wall_now())),
                                      steady0_(time.steady_now()) {}
  // Closing a connection destroys its transport: tests watch for that here.
  ~FakePeer() override { on_close(); }

  std::uint64_t per_round = 2;
  std::function<Answer(std::size_t round, std::size_t probe)> script = [](std::size_t, std::size_t) {
    return Answer::reply;
  };
  std::function<std::int64_t(std::size_t send)> offset_ns = [](std::size_t) { return 5'000'000; };
  std::function<Path(std::size_t send)> path = [](std::size_t) { return Path{}; };
  std::function<void(std::size_t send)> on_send = [](std::size_t) {};
  // Runs when the peer is destroyed; the send times are still readable then.
  std::function<void()> on_close = [] {};
  std::vector<core::SteadyTime> send_times;

  // When the round with this index started.
  core::SteadyTime round_start(std::size_t round) const {
    return send_times.at(static_cast<std::size_t>(round * per_round));
  }

  asio::awaitable<bool> send_binary(std::string probe) override {
    const std::size_t n = send_times.size();
    send_times.push_back(time_.steady_now());
    on_send(n);
    // Both at most n, a size_t.
    const Answer a = script(static_cast<std::size_t>(n / per_round), static_cast<std::size_t>(n % per_round));
    if (a == Answer::refuse) co_return false;
    if (a == Answer::drop) co_return true;
    const Path way = path(n);
    const std::int64_t truth = wall0_ + (time_.steady_now() - steady0_ + way.out).count();
    const std::int64_t t2 = truth + offset_ns(n);
    const std::int64_t t3 = a == Answer::insane ? t2 - 1 : t2;
    inbox_.push_back(Reply{time_.steady_now() + way.out + way.back,
                           std::string(probe.substr(0, 8)) + encode_probe(t2) + encode_probe(t3) + "lw1" +
                               std::string(1, '\0')});
    co_return true;
  }
  std::optional<WsIncoming> try_receive() override {
    auto next = std::min_element(inbox_.begin(), inbox_.end(),
                                 [](const Reply& x, const Reply& y) { return x.due < y.due; });
    if (next == inbox_.end() || next->due > time_.steady_now()) return std::nullopt;
    WsIncoming in{WsIncoming::Kind::binary, std::move(next->text)};
    inbox_.erase(next);
    return in;
  }
  asio::awaitable<WsIncoming> receive(core::TimeSource& time, core::SteadyTime deadline) override {
    for (;;) {
      if (std::optional<WsIncoming> in = try_receive()) co_return std::move(*in);
      core::SteadyTime wake = deadline;
      for (const Reply& r : inbox_) wake = std::min(wake, r.due);
      if (time.steady_now() >= deadline) co_return WsIncoming{WsIncoming::Kind::timeout, {}};
      co_await time.sleep_until(wake);
    }
  }

 private:
  core::VirtualTime& time_;
  std::int64_t wall0_;
  core::SteadyTime steady0_;
  struct Reply {
    core::SteadyTime due;
    std::string text;
  };
  std::deque<Reply> inbox_;
};

// A WebTransport session that never answers.
class SilentSession final : public DatagramTransport {
 public:
  ~SilentSession() override { on_close(); }
  std::function<void()> on_send = [] {};
  std::function<void()> on_close = [] {};
  std::size_t sent = 0;
  bool try_send_datagram(std::span<const std::uint8_t>) override {
    ++sent;
    on_send();
    return true;
  }
  asio::awaitable<Received> receive_datagram(core::TimeSource& time, core::SteadyTime deadline) override {
    co_await time.sleep_until(deadline);
    co_return Received{Received::Status::timeout, {}};
  }
};

}  // namespace lw::timesync::peers
