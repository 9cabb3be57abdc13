#pragma once
// Whether a player's web port on this computer is open, learnt from one
// non-blocking connect on the calling thread: while the player is closed,
// loopback refuses the connect within the call, so a status poll costs one
// socket and no request through the HTTP client (no hop to its driver
// thread, no transfer set up and torn down).
#include <cstdint>
#include <optional>
#include <string_view>

namespace lw::app {

enum class PortProbe { refused, maybe_open };

// A TCP port of this computer's loopback: 127.0.0.1, or ::1 with `ipv6`.
struct LoopbackPort {
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool operator==(const LoopbackPort&) const = default;
};

// `refused` only when the connect was refused outright; anything else
// (connected, still in progress, an unexpected error, no sockets left) is
// `maybe_open`, and the caller's request decides within its own time limit.
// Never blocks; the socket is closed before it returns.
PortProbe probe_loopback_port(LoopbackPort port);

// The loopback port an http(s) URL names, when its host is an IPv4 literal in
// 127.0.0.0/8 (probed on 127.0.0.1), the literal ::1, or "localhost" (probed
// on 127.0.0.1, where a player's web server listens); nullopt for any other
// host, scheme or text, which is then never probed.
std::optional<LoopbackPort> loopback_port_of(std::string_view url);

}  // namespace lw::app
