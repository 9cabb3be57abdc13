// The least a program can do per received datagram: what wake_floor.py
// measures as the floor under the connector's per-packet cost.
//
//   lw_wake_floor_receiver blocking|epoll|asio [<file>]
//
// Binds a UDP socket on 127.0.0.1 (a free port, printed on the first line of
// standard output), then receives until a datagram "end" comes. "blocking"
// waits in recv(); "epoll" waits in epoll_wait() on an edge-triggered
// registration and then reads until EAGAIN, the system calls a reactor such
// as the connector's makes for one datagram. "asio" receives in a coroutine
// on a strand of a one-thread io_context, as the connector's tasks run, and
// does nothing else: what the runtime alone adds to the epoll figure. With
// <file>, each datagram is followed by a stat() of that path, as the
// connector reads a sequence file's modification time for each sequence
// packet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

const char* stat_path = nullptr;

bool is_end(const char* data, ssize_t n) { return n == 3 && std::memcmp(data, "end", 3) == 0; }

void after_datagram() {
  struct stat st {};
  if (stat_path != nullptr) ::stat(stat_path, &st);
}

int receive_blocking(int fd) {
  std::array<char, 1500> buffer{};
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno != EINTR) return 1;
    if (is_end(buffer.data(), n)) return 0;
    if (n >= 0) after_datagram();
  }
}

int receive_epoll(int fd) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event registration{};
  registration.events = EPOLLIN | EPOLLET;
  if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &registration) != 0) return 1;
  std::array<char, 1500> buffer{};
  for (;;) {
    epoll_event ready{};
    if (::epoll_wait(ep, &ready, 1, -1) < 0 && errno != EINTR) return 1;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      if (is_end(buffer.data(), n)) return 0;
      after_datagram();
    }
  }
}

// 0 at the "end" datagram, 1 when a receive fails.
boost::asio::awaitable<int> receive_coroutine(boost::asio::ip::udp::socket socket) {
  std::array<char, 1500> buffer{};
  boost::asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(boost::asio::buffer(buffer), from,
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return 1;
    if (is_end(buffer.data(), static_cast<ssize_t>(n))) co_return 0;
    after_datagram();
  }
}

int receive_asio(int fd) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::udp::socket socket(io);
  socket.assign(boost::asio::ip::udp::v4(), fd, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return 1;
  int status = 1;
  boost::asio::co_spawn(boost::asio::make_strand(io), receive_coroutine(std::move(socket)),
                        [&status](const std::exception_ptr& error, int result) { status = error ? 1 : result; });
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "blocking" && mode != "epoll" && mode != "asio") {
    std::fprintf(stderr, "usage: lw_wake_floor_receiver blocking|epoll|asio [<file>]\n");
    return 2;
  }
  if (argc > 2) stat_path = argv[2];
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("lw_wake_floor_receiver");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  if (mode == "asio") return receive_asio(fd);
  return mode == "blocking" ? receive_blocking(fd) : receive_epoll(fd);
}
