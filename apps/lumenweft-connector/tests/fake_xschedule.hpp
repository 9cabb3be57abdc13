#pragma once
// A fake xSchedule web server: answers GET /xScheduleQuery?Query=GetPlayingStatus
// with what the test sets (JSON, a password refusal, a body that is not JSON,
// a foreign page, or a slow answer), and writes the show folder's
// xlights.xschedule with its port so the follower finds it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lw/fakes/server.hpp"

namespace lw::app::test_rig {

class FakeXschedule {
 public:
  FakeXschedule() {
    server_.handle("GET", "/xScheduleQuery", [this](const fakes::Request&) {
      std::lock_guard lock(mutex_);
      query_times_.push_back(std::chrono::steady_clock::now());
      return answer_;
    });
  }
  void answer(fakes::Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void answer_body(std::string body) { answer(fakes::Answer{.body = std::move(body)}); }
  std::uint16_t port() const { return server_.port(); }
  std::size_t requests() const { return server_.request_count(); }
  // When each status query arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> query_times() const {
    std::lock_guard lock(mutex_);
    return query_times_;
  }
  fakes::Server& server() { return server_; }

  // xlights.xschedule with the web port and `playlists` (PlayList elements).
  void write_show_file(const std::filesystem::path& folder, const std::string& playlists = "") const {
    std::ofstream(folder / "xlights.xschedule")
        << "<?xml version=\"1.0\"?>\n<xSchedule>\n<Options WebServerPort=\"" << port()
        << "\" WWWRoot=\"xScheduleWeb\"/>\n" << playlists << "</xSchedule>\n";
  }

 private:
  fakes::Server server_;
  mutable std::mutex mutex_;
  fakes::Answer answer_{.body = R"({"status":"idle"})"};
  std::vector<std::chrono::steady_clock::time_point> query_times_;
};

}  // namespace lw::app::test_rig
