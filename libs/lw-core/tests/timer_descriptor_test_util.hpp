#pragma once
// What the kernel says about an io_context's timer descriptor: the time at
// which its reactor would wake an idle thread.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace lw::core::testing {

// The process's timer descriptors, by number.
inline std::set<int> timer_descriptors() {
  std::set<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && target.string() == "anon_inode:[timerfd]") found.insert(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// How long until the timer descriptor `fd` expires, as the kernel says;
// nothing when it is not set.
inline std::optional<std::chrono::nanoseconds> time_left(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    long long seconds = 0;
    long long nanoseconds = 0;
    if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &seconds, &nanoseconds) == 2) {
      if (seconds == 0 && nanoseconds == 0) return std::nullopt;
      return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
    }
  }
  ADD_FAILURE() << "no it_value line for timer descriptor " << fd;
  return std::nullopt;
}

// An io_context and the timer descriptor its reactor keeps.
struct Reactor {
  boost::asio::io_context io;
  int fd = -1;

  Reactor() {
    const std::set<int> before = timer_descriptors();
    boost::asio::steady_timer first(io);
    first.async_wait([](const boost::system::error_code&) {});  // makes the reactor
    first.cancel();
    io.run();
    io.restart();
    for (const int candidate : timer_descriptors()) {
      if (!before.contains(candidate)) fd = candidate;
    }
  }
};

}  // namespace lw::core::testing
