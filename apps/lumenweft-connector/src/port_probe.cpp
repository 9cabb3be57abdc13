#include "lw/app/port_probe.hpp"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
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

std::optional<LoopbackPort> loopback_port_of(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !net::host_is_loopback(*parsed))
    return std::nullopt;
  const std::optional<std::uint16_t> port = parsed->port_or_default();
  if (!port) return std::nullopt;
  return LoopbackPort{*port, parsed->host_is_ip && parsed->host.find(':') != std::string::npos};
}

}  // namespace lw::app
