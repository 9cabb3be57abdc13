/*
 * Puts a coroutine executor under a test's hand control: config() gives it the rig's own board,
 * job queue, event channel, clock, random source and pool, and start() spawns it on io. Its
 * coroutine moves on when drive_until(), or a helper built on it, turns the loop. Work enters
 * through jobs and results come back through events. stop() cancels the token and keeps turning
 * the loop until the task has ended, which has to happen while the members the executor points to
 * still live.
 */
#pragma once
// An upload executor on virtual time against the fake upload endpoints, with
// media files in a temp folder. Virtual time moves only while the fake is not
// serving a request, so retry sleeps and stall limits pass in steps while
// real bytes move on loopback.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/upload_server.hpp"
#include "lw/log/capture.hpp"
#include "lw/media/hash.hpp"
#include "lw/media/upload.hpp"
#include "media_test_util.hpp"

namespace lw::media::testing {

using namespace std::chrono_literals;

// One linear congruential step per byte, wrapping modulo 2^64: the same size and seed give the
// same bytes on each run.
inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (auto& c : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat after short cycles.
    c = char(x >> 56);
  }
  return out;
}

// A hashing failure holds another alternative, so std::get throws and the test fails there.
inline std::string file_sha(const fs::path& path) { return std::get<Hashed>(sha256_file(path, {})).hex; }

struct UploadRig {
  boost::asio::io_context io;
  core::VirtualTime time;
  core::SeededRandom random{42};
  core::BlockingPool pool{4};
  fakes::UploadServer server;
  TempDir dir;
  UploadBoardHandle board = new_upload_board();
  UploadQueue<UploadJob> jobs;
  core::Channel<UploadEvent> events = core::Channel<UploadEvent>::bounded(8);
  core::CancelToken token;
  std::optional<core::Task<void>> task;
  log::ScopedCapture capture;

  explicit UploadRig(fakes::UploadServer::Options options = {}) : server(options) {}
  ~UploadRig() { stop(); }

  fs::path state_dir() const { return dir.path() / "state"; }

  UploadExecutorConfig config() {
    return UploadExecutorConfig{.state_dir = state_dir(),
                                .send_stall_limit = 1h,
                                .answer_stall_limit = 1h,
                                .retry_base = 2s,
                                .board = board,
                                .jobs = jobs,
                                .events = events.sender,
                                .max_attempts = 6,
                                .time = &time,
                                .random = &random,
                                .pool = &pool};
  }

  // A fresh token is needed because one cancelled by stop() stays cancelled. Call stop() before
  // starting again, since the assignment replaces the held task.
  void start(UploadExecutorConfig c) {
    token = core::CancelToken();
    task = spawn_upload_executor(io.get_executor(), std::move(c), token);
  }
  void start() { start(config()); }

  // Writes a media file and makes its protocol job (or a plain one).
  UploadJob job(std::string media_id, std::size_t size, std::optional<std::uint64_t> part,
                std::optional<std::string> protocol = std::string(kUploadProtocolV1), unsigned seed = 1) {
    const fs::path path = dir.path() / "media" / (media_id + "-" + std::to_string(seed) + ".bin");
    write_file(path, pattern_bytes(size, seed));
    const std::string hash = file_sha(path);
    return UploadJob{.part_size_bytes = part,
                     .media_id = std::move(media_id),
                     .path = path,
                     .upload_url = server.base_url(hash) + "?sig=secret-signature",
                     .source_content_hash = hash,
                     .upload_protocol = std::move(protocol),
                     .size_bytes = size,
                     .expires_at_ms = 1};
  }

  template <class Pred>
  bool drive_until(Pred pred, core::SteadyClock::duration step = 1s, int loops = 30000) {
    for (int i = 0; i < loops; ++i) {
      if (pred()) return true;
      // run_for() leaves the context stopped once it runs out of work, and a stopped context runs
      // nothing until restarted.
      io.restart();
      io.run_for(1ms);
      // Checked again before the clock moves, so a condition met by real work does not cost a step
      // of virtual time.
      if (pred()) return true;
      if (server.busy() == 0 && time.sleepers() > 0) time.advance(io, step);
    }
    return pred();
  }

  // The predicate takes the event out of the channel; drive_until() returns at its first true, so
  // one call consumes at most one event.
  std::optional<UploadEvent> next_event(core::SteadyClock::duration step = 1s) {
    std::optional<UploadEvent> event;
    drive_until([&] { return (event = events.receiver.try_recv()).has_value(); }, step);
    return event;
  }

  // Enqueues the job and expects its Completed event and the file on the fake.
  void expect_uploaded(const UploadJob& job) {
    jobs.enqueue_upload(job);
    std::optional<UploadEvent> event = next_event();
    ASSERT_TRUE(event);
    // Another kind of event makes std::get throw, which also fails the test.
    EXPECT_EQ(std::get<UploadCompleted>(*event),
              (UploadCompleted{job.media_id, job.source_content_hash, job.size_bytes}));
    EXPECT_TRUE(server.has_object(job.source_content_hash));
  }

  void stop() {
    if (!task) return;
    token.cancel();
    drive_until([&] { return task->is_finished(); });
    task.reset();
  }

  std::vector<log::Record> lines(std::string_view message) const { return capture.with_message(message); }
};

}  // namespace lw::media::testing
