#include "lw/app/port_probe.hpp"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <array>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#endif

#include "lw/net/url.hpp"

namespace lw::app {

PortProbe probe_loopback_port(LoopbackPort port) {
#ifndef _WIN32
  const int fd = ::socket(port.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortProbe::maybe_open;
  int connected = 0;
  if (port.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port.port);
    address.sin6_addr = in6addr_loopback;
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  int error = connected == 0 ? 0 : errno;
  if (error == EINPROGRESS) {
    // Linux answers a non-blocking connect with "in progress" even where
    // loopback has already refused it while the call ran: the refusal waits
    // as the socket's pending error.
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = EINPROGRESS;
  }
  ::close(fd);
  return error == ECONNREFUSED ? PortProbe::refused : PortProbe::maybe_open;
#else
  (void)port;
  return PortProbe::maybe_open;
#endif
}

#ifdef __linux__
namespace {

// Linux gives the loopback interface the number 1 in every namespace. A
// listener tied to it is found only when the lookup names it, as a connect
// through it would.
constexpr std::uint32_t kProbeLoopbackInterface = 1;

enum class ProbeListening { yes, no, unknown };

// Asks the kernel whether a TCP socket listens on the loopback port: the
// lookup a connect's SYN would make (local address and port, the remote
// side left empty so that only a listener matches), without the SYN.
ProbeListening ask_listening(int netlink, std::uint32_t sequence, LoopbackPort port) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  };
  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = port.ipv6 ? AF_INET6 : AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_LISTEN;
  request.body.id.idiag_sport = htons(port.port);
  if (port.ipv6) {
    static_assert(sizeof request.body.id.idiag_src == sizeof in6addr_loopback);
    std::memcpy(request.body.id.idiag_src, &in6addr_loopback, sizeof in6addr_loopback);
  } else {
    request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  }
  request.body.id.idiag_if = kProbeLoopbackInterface;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &request, sizeof request, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return ProbeListening::unknown;
  }
  // The kernel answers inside the send: the answer is queued already, and a
  // read that finds nothing is a failure, never a wait.
  for (;;) {
    alignas(nlmsghdr) std::array<unsigned char, 512> answer;
    const ssize_t got = ::recv(netlink, answer.data(), answer.size(), MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return ProbeListening::unknown;
    nlmsghdr header;
    std::memcpy(&header, answer.data(), sizeof header);
    if (header.nlmsg_seq != sequence) continue;  // left over from a lookup that failed
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) return ProbeListening::yes;
    if (header.nlmsg_type == NLMSG_ERROR && got >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
      nlmsgerr error;
      std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof error);
      return error.error == -ENOENT ? ProbeListening::no : ProbeListening::unknown;
    }
    return ProbeListening::unknown;
  }
}

// "Not found" is also the answer of a kernel without the TCP lookup: it is
// trusted only once the lookup has told a bound port from a listening one.
bool listener_lookup_works(int netlink, std::uint32_t& sequence) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool works = false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    const LoopbackPort own{ntohs(address.sin_port), false};
    works = ask_listening(netlink, ++sequence, own) == ProbeListening::no && ::listen(fd, 1) == 0 &&
            ask_listening(netlink, ++sequence, own) == ProbeListening::yes;
  }
  ::close(fd);
  return works;
}

}  // namespace
#endif

LoopbackProbe::~LoopbackProbe() {
#ifndef _WIN32
  if (socket_ >= 0) ::close(socket_);
#endif
}

PortProbe LoopbackProbe::probe(LoopbackPort port) {
#ifdef __linux__
  if (lookup_ == Lookup::unchecked) {
    socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    lookup_ = socket_ >= 0 && listener_lookup_works(socket_, sequence_) ? Lookup::usable : Lookup::unusable;
    if (lookup_ == Lookup::unusable && socket_ >= 0) {
      ::close(socket_);
      socket_ = -1;
    }
  }
  if (lookup_ == Lookup::usable) {
    switch (ask_listening(socket_, ++sequence_, port)) {
      case ProbeListening::yes: return PortProbe::maybe_open;
      case ProbeListening::no: return PortProbe::refused;
      case ProbeListening::unknown: break;
    }
  }
#endif
  return probe_loopback_port(port);
}

std::optional<LoopbackPort> loopback_port_of(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !net::host_is_loopback(*parsed))
    return std::nullopt;
  const std::optional<std::uint16_t> port = parsed->port_or_default();
  if (!port) return std::nullopt;
  return LoopbackPort{*port, parsed->host_is_ip && parsed->host.find(':') != std::string::npos};
}

}  // namespace lw::app
