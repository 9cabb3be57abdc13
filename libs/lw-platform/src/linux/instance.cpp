#include "lw/platform/instance.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lw/log/log.hpp"

namespace lw::platform {
namespace {

constexpr std::string_view instance_log_target = "lw_platform::instance";

std::error_code last_error() { return {errno, std::generic_category()}; }

std::filesystem::path socket_file(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(name) + ".OpenPage.sock");
}

// The socket address for `path`; fails when the path does not fit (a Unix
// socket path is limited to about a hundred bytes).
std::expected<sockaddr_un, std::error_code> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---- InstanceLock ----

InstanceLock InstanceLock::acquire(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path path = dir / (std::string(name) + ".lock");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return InstanceLock(State::failed, ec, std::move(path), -1);

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceLock(State::failed, last_error(), std::move(path), -1);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return InstanceLock(State::other_instance, {}, std::move(path), -1);
    return InstanceLock(State::failed, {err, std::generic_category()}, std::move(path), -1);
  }
  return InstanceLock(State::held, {}, std::move(path), fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), error_(other.error_), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    state_ = other.state_;
    error_ = other.error_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The lock file itself stays: removing it would let a third instance lock a
// new file while the second still holds the old one.
InstanceLock::~InstanceLock() { close_fd(fd_); }

// ---- OpenPageListener ----

struct OpenPageListener::Impl {
  std::filesystem::path path;
  int socket_fd = -1;
  int stop_fd = -1;  // eventfd, readable once stop() was called

  ~Impl() {
    if (socket_fd >= 0) {
      // Never remove what is no socket: something else took the name.
      struct stat by_path {};
      if (::lstat(path.c_str(), &by_path) == 0 && S_ISSOCK(by_path.st_mode)) ::unlink(path.c_str());
    }
    close_fd(socket_fd);
    close_fd(stop_fd);
  }

  // Takes every datagram already queued: they all count as one signal.
  void drain() const {
    char byte[64];
    while (::recv(socket_fd, byte, sizeof byte, MSG_DONTWAIT) >= 0 || errno == EINTR) {
    }
  }

  Wake wait(int timeout_ms) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {socket_fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;  // a signal handler ran; keep the full wait simple
      if (n < 0) {
        lw::log::warn(instance_log_target, "open-page wait failed", {{"error", last_error().message()}});
        return Wake::stopped;
      }
      if (fds[0].revents != 0) return Wake::stopped;
      if (fds[1].revents != 0) {
        drain();
        return Wake::signalled;
      }
      return Wake::timed_out;
    }
  }
};

std::expected<OpenPageListener, std::error_code> OpenPageListener::create(const std::filesystem::path& dir,
                                                                          std::string_view name) {
  auto impl = std::make_unique<Impl>();
  impl->path = socket_file(dir, name);
  auto address = socket_address(impl->path);
  if (!address) return std::unexpected(address.error());

  struct stat existing {};
  if (::lstat(impl->path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return std::unexpected(std::make_error_code(std::errc::file_exists));
    // Left by an instance that ended without cleaning up: the caller holds the
    // instance lock, so nobody listens on it any more.
    if (::unlink(impl->path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }

  impl->socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->socket_fd < 0) return std::unexpected(last_error());
  // Only this user may signal. The mode is set on the socket before bind, so
  // the file never exists with a wider one.
  if (::fchmod(impl->socket_fd, 0600) != 0) return std::unexpected(last_error());
  if (::bind(impl->socket_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    const std::error_code ec = last_error();
    close_fd(impl->socket_fd);  // nothing of ours to unlink
    return std::unexpected(ec);
  }
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return std::unexpected(last_error());
  return OpenPageListener(std::move(impl));
}

OpenPageListener::OpenPageListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpenPageListener::OpenPageListener(OpenPageListener&&) noexcept = default;
OpenPageListener& OpenPageListener::operator=(OpenPageListener&&) noexcept = default;
OpenPageListener::~OpenPageListener() = default;

OpenPageListener::Wake OpenPageListener::wait() { return impl_->wait(-1); }

OpenPageListener::Wake OpenPageListener::wait_for(std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(0, timeout.count());
  return impl_->wait(static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms, 0x7fffffff)));
}

void OpenPageListener::stop() {
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, and it is already readable then.
  [[maybe_unused]] const auto written = ::write(impl_->stop_fd, &one, sizeof one);
}

const std::filesystem::path& OpenPageListener::socket_path() const { return impl_->path; }

// ---- signal_open_page ----

std::expected<void, std::error_code> signal_open_page(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path path = socket_file(dir, name);
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  const char byte = 1;
  ssize_t sent;
  do {
    // MSG_DONTWAIT: a listener that stopped reading has a full queue, and a
    // signal is pending there already.
    sent = ::sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*address),
                    sizeof(sockaddr_un));
  } while (sent < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (sent == 1) return {};
  if (err == EAGAIN || err == EWOULDBLOCK) return {};
  return std::unexpected(std::error_code(err, std::generic_category()));
}

}  // namespace lw::platform
