#pragma once
// What the uplink's memory benchmarks share: a fake service in a child
// process (so that the benchmark's own RSS is the session's alone: the
// frames the service sends are held only on the child's side), the figures
// of /proc/self/status, and a wait on a condition.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lw/fakes/link_service.hpp"

namespace lw::bench {

// A small source_config: the benchmarks send it after the frames they
// measure and wait until it is applied (frames are handled in order).
inline constexpr const char* kConfigFrame =
    R"({"type":"source_config","schema":1,"display_id":"d1","timeline_policy":{"freshness_slack_ms":250,)"
    R"("max_holdover_ms":5000,"heartbeat_interval_ms":2500}})";

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), or -1.
inline long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Waits for `done` up to `limit`, looking every few milliseconds.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fake service (fakes::LinkService) on loopback in a forked child. Each
// byte given to send() is handed, in the child, to `on_byte` with the
// service. Construct it before the process starts any thread.
class ChildService {
 public:
  using OnByte = std::function<void(fakes::LinkService&, char)>;

  explicit ChildService(const OnByte& on_byte) {
    int to_child[2];
    int to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::_Exit(2);
    child_ = ::fork();
    if (child_ < 0) std::_Exit(2);
    if (child_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      serve(to_child[0], to_parent[1], on_byte);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    to_child_ = to_child[1];
    for (char c = 0; ::read(to_parent[0], &c, 1) == 1 && c != '\n';) url_ += c;
    ::close(to_parent[0]);
  }

  ~ChildService() {
    ::close(to_child_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  // The service's authority URL.
  const std::string& url() const { return url_; }
  bool send(char c) { return ::write(to_child_, &c, 1) == 1; }

 private:
  [[noreturn]] static void serve(int in, int out, const OnByte& on_byte) {
    fakes::LinkService service;
    const std::string url = service.authority_url() + "\n";
    if (::write(out, url.data(), url.size()) != static_cast<ssize_t>(url.size())) std::_Exit(2);
    for (char c = 0; ::read(in, &c, 1) == 1;) on_byte(service, c);
    std::_Exit(0);
  }

  pid_t child_ = -1;
  int to_child_ = -1;
  std::string url_;
};

}  // namespace lw::bench
