#include "child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lw/core/io_thread.hpp"

namespace lw::platform::detail {
namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

void collect(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One thread polls a descriptor per child (a pidfd, readable once the child
// has ended) and an eventfd that brings new children and the stop. A kernel
// without pidfds gets its children looked at once a second instead. The
// destructor, at the process's exit, stops and joins the thread; children
// still running then are left to the system, as any orphan.
class ChildReaper {
 public:
  ChildReaper() = default;
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  ~ChildReaper() {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    signal();
    thread_.join();
    ::close(wake_fd_);
  }

  bool adopt(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return false;
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        ::close(wake_fd_);
        wake_fd_ = -1;
        return false;
      }
    }
    incoming_.push_back(pid);
    signal();
    return true;
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1: looked at by the second
  };

  void signal() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    core::name_this_thread("lw-child-reaper");
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        for (pid_t pid : incoming_) children.push_back(Child{pid, open_pidfd(pid)});
        incoming_.clear();
      }
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      bool any_polled = false;
      for (const Child& child : children) {
        fds.push_back(pollfd{child.pidfd, POLLIN, 0});
        any_polled = any_polled || child.pidfd < 0;
      }
      if (::poll(fds.data(), fds.size(), any_polled ? 1000 : -1) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      std::vector<Child> still_running;
      for (std::size_t i = 0; i < children.size(); ++i) {
        const Child& child = children[i];
        if (child.pidfd < 0) {
          int status = 0;
          if (::waitpid(child.pid, &status, WNOHANG) == 0) still_running.push_back(child);
        } else if (fds[1 + i].revents == 0) {
          still_running.push_back(child);
        } else {
          collect(child.pid);  // it has ended: returns at once
          ::close(child.pidfd);
        }
      }
      children.swap(still_running);
    }
    for (const Child& child : children) {
      if (child.pidfd >= 0) ::close(child.pidfd);
    }
  }

  std::mutex mutex_;
  std::vector<pid_t> incoming_;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace

bool reap_when_ended(pid_t pid) {
  static ChildReaper reaper;
  return reaper.adopt(pid);
}

}  // namespace lw::platform::detail
