// The network watch on Linux: a NETLINK_ROUTE socket subscribed to link,
// address and route changes that nobody waits on. The kernel queues a
// message for each change; a look drains them without blocking. A queue
// that overflowed (ENOBUFS) lost messages, which says a change too.
#include "network_changes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <tuple>

namespace lw::net::detail {

namespace {

// What identifies one version of the resolver's configuration file.
using ResolverStamp = std::optional<std::tuple<dev_t, ino_t, off_t, std::int64_t, long>>;

ResolverStamp resolver_stamp() {
  struct stat st {};
  if (::stat("/etc/resolv.conf", &st) != 0) return std::nullopt;
  return std::tuple(st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

class RouteWatch {
 public:
  RouteWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RouteWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  bool valid() const { return fd_ >= 0; }

  bool changed() {
    bool changed = first_;
    first_ = false;
    std::array<char, 8192> buffer;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    const ResolverStamp now = resolver_stamp();
    if (now != resolver_) changed = true;
    resolver_ = now;
    return changed;
  }

 private:
  int fd_ = -1;
  bool first_ = true;
  ResolverStamp resolver_;
};

}  // namespace

std::function<bool()> system_network_changes() {
  auto watch = std::make_shared<RouteWatch>();
  if (!watch->valid()) return {};
  return [watch] { return watch->changed(); };
}

}  // namespace lw::net::detail
