// How many log lines a flood of refused frames writes: a live session with
// the program's logging installed (info level, the daily file only) while a
// fake service on loopback sends 50,000 frames the connector refuses, in
// turn an unreadable text, a play directive (this connector has no
// interactive pool) and a resync request with a reason it does not know,
// then one source_config. Once the config has been applied (so every
// refused frame has been handled) the session ends, which writes the counts
// still held, and the log file's lines are counted.
//
//   lw_uplink_refused_bench [frames]
//
// Goal: at most a few hundred lines (kLineGoal) for the 50,000 frames; each
// kind is written once as it is, then once a minute as a count. Before the
// counts, one line was written per frame. Exits 1 past the goal, or when
// the config was not applied.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "child_service.hpp"
#include "live_session.hpp"
#include "lw/core/memory.hpp"
#include "lw/fakes/link_service.hpp"
#include "lw/log/setup.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lw::bench::wait_until;

constexpr long kLineGoal = 300;

const std::string kUnreadable = "{not json";
const std::string kPlay =
    R"({"type":"source_play_directive","schema":1,"display_id":"d1","action":"play","directive_id":"x",)"
    R"("media_id":"m","source_item_id":"i","expected_sequence_name":"S",)"
    R"("sequence_ref":{"playlist_name":"P","playlist_revision":3,"index":1},)"
    R"("enact":"after_current","expires_at_lw_ms":1700000000000,"reason":"jukebox_request","origin_ref":"o"})";
const std::string kResync = R"({"type":"source_resync_request","schema":1,"display_id":"d1","reason":"Recovery"})";

struct LogFigures {
  long lines = 0;
  long bytes = 0;
  long warn_or_error = 0;
  long summaries = 0;
  bool applied = false;
};

LogFigures read_logs(const std::filesystem::path& folder) {
  LogFigures figures;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      ++figures.lines;
      figures.bytes += static_cast<long>(line.size()) + 1;
      if (line.find(" WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos) ++figures.warn_or_error;
      if (line.find(": repeated message=") != std::string::npos) ++figures.summaries;
      if (line.find("source_config applied") != std::string::npos) figures.applied = true;
    }
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const int frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 50'000;
  char dir_template[] = "/tmp/lw-refused-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  const std::filesystem::path dir(dir_template);
  const std::filesystem::path logs = lw::log::log_folder(dir);

  bool ok = true;
  double seconds = 0;
  {
    lw::log::ScopedLogging logging("INFO", lw::log::new_log_buffer(), dir, {.stdout_fd = -1});
    lw::fakes::LinkService service;
    {
      lw::bench::LiveSession session(service.authority_url());
      if (!wait_until([&] { return session.state() == "active"; }, 10s)) {
        std::fprintf(stderr, "the session did not become active\n");
        return 1;
      }
      const LogFigures before = read_logs(logs);
      const auto started = Clock::now();
      for (int i = 0; i < frames; ++i) {
        switch (i % 3) {
          case 0: service.send_text(kUnreadable); break;
          case 1: service.send_text(kPlay); break;
          default: service.send_text(kResync); break;
        }
      }
      service.send_text(lw::bench::kConfigFrame);
      ok = wait_until([&] { return read_logs(logs).applied; }, 300s);
      seconds = std::chrono::duration<double>(Clock::now() - started).count();
      std::printf("log lines before the flood   %ld\n", before.lines);
      if (session.state() != "active") ok = false;
    }  // the connection ends: the counts still held are written
  }
  const LogFigures after = read_logs(logs);
  std::printf("refused frames sent          %d (and one source_config) in %.2f s\n", frames, seconds);
  std::printf("log lines written in all     %ld (%ld bytes), %ld at WARN or ERROR, %ld of them counts\n",
              after.lines, after.bytes, after.warn_or_error, after.summaries);
  std::printf("source_config applied after  %s\n", after.applied ? "yes" : "no");
  std::printf("goal                         at most %ld lines for %d frames (one line a frame before)\n", kLineGoal,
              frames);
  ok = ok && after.applied && after.lines <= kLineGoal;
  std::filesystem::remove_all(dir);
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
