#pragma once
// Whether a player's web port on this computer is open, learnt on the
// calling thread: while the player is closed, a status poll costs this check
// and no request through the HTTP client (no hop to its driver thread, no
// transfer set up and torn down). LoopbackProbe, which a poll keeps, asks
// the kernel whether anything listens there (one lookup through a socket it
// keeps open) instead of connecting; where it cannot, and with
// probe_loopback_port, one non-blocking connect, which loopback refuses
// within the call. The lookup spares each idle poll a socket, a SYN and its
// reset through the network stack: about a quarter of the connect's cost on
// a machine whose caches the poll finds cold.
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

// The probe a poll keeps from one poll to the next. `refused` when nothing
// listens on the port at an address that takes loopback connections (so a
// connect would be refused), `maybe_open` otherwise, as above. On Linux it
// asks the kernel's socket lookup (sock_diag) through a socket it keeps
// open, once the lookup has found a listener of its own and no listener on
// a port bound without one (checked at the first probe); elsewhere, or when
// that check or a lookup fails, the probe connects (probe_loopback_port).
// Not thread-safe: one poll uses it at a time.
class LoopbackProbe {
 public:
  LoopbackProbe() = default;
  ~LoopbackProbe();
  LoopbackProbe(const LoopbackProbe&) = delete;
  LoopbackProbe& operator=(const LoopbackProbe&) = delete;

  PortProbe probe(LoopbackPort port);

  // True once the first probe found the kernel's lookup usable (it is then
  // what every probe asks first).
  bool looks_up_listeners() const { return lookup_ == Lookup::usable; }

 private:
  enum class Lookup { unchecked, usable, unusable };
  Lookup lookup_ = Lookup::unchecked;
  int socket_ = -1;
  std::uint32_t sequence_ = 0;
};

// The loopback port an http(s) URL names, when its host is an IPv4 literal in
// 127.0.0.0/8 (probed on 127.0.0.1), the literal ::1, or "localhost" (probed
// on 127.0.0.1, where a player's web server listens); nullopt for any other
// host, scheme or text, which is then never probed.
std::optional<LoopbackPort> loopback_port_of(std::string_view url);

}  // namespace lw::app
