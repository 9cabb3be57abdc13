/*
 * Follows a growing log file and turns each line that announces a queued sequence into a Queued
 * event. A coroutine wakes on a time grid and hands its reader to a blocking-pool job, which opens
 * the file if needed, checks that the path still names it, and reads the complete lines. The job
 * returns the reader with the names found, and the coroutine sends them in file order. Reading
 * starts at the end of the file at every open, so older lines give no events.
 */
#include "lw/fpp_adapter/rf_tailer.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <expected>
#include <system_error>
#include <utility>

#include "lw/core/interval.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/log/log.hpp"

namespace lw::fpp_adapter {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRfTailerTarget = "lw_adapter_fpp::rf_tailer";
// The read size of one pread: the plugin appends a few short lines at a time.
constexpr std::size_t kRfReadChunk = 8192;

// Without a file the task goes back to its open attempts; the next successful open sets a new
// position.
void drop_reader(RfLogReader& reader) {
  reader.file.reset();
  reader.skipping = false;
}

void log_read_error(std::string_view error) {
  log::debug(kRfTailerTarget, "RF log read error; reopening", {{"error", error}});
}

// What one pass does with an open file, after the length check.
std::vector<std::string> read_complete_lines(RfLogReader& reader, const RfTailerSettings& settings) {
  std::vector<std::string> names;
  std::string line;  // the line gathered so far; it starts at reader.position
  unsigned char chunk_bytes[kRfReadChunk];
  // This runs ahead of reader.position, which moves only past finished or skipped text. From
  // position 100, a read of 30 bytes with a newline as the 20th leaves the position at 120, and
  // the next pass reads the last 10 bytes again.
  std::uint64_t at = reader.position;
  for (;;) {
    const auto got = reader.file->read_at(at, chunk_bytes, sizeof chunk_bytes);
    if (!got) {
      log_read_error(got.error().text);
      drop_reader(reader);
      return names;
    }
    if (*got == 0) return names;  // what is left in `line` waits for its "\n"
    at += *got;
    std::string_view chunk(reinterpret_cast<const char*>(chunk_bytes), *got);
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const bool ends_line = newline != std::string_view::npos;
      const std::string_view piece = chunk.substr(0, ends_line ? newline + 1 : chunk.size());
      chunk.remove_prefix(piece.size());
      // The rest of an overlong line is counted as it is dropped, so no later pass reads it again.
      if (reader.skipping) {
        reader.position += piece.size();
        if (ends_line) reader.skipping = false;
        continue;
      }
      line.append(piece);
      // The newline counts towards the limit. If this piece already ends the line, the next one is
      // read normally; otherwise skipping lasts until a newline, even across passes.
      if (line.size() > settings.max_line_bytes) {
        log::debug(kRfTailerTarget, "RF log line too long; skipped", {{"limit", settings.max_line_bytes}});
        reader.position += line.size();
        line.clear();
        reader.skipping = !ends_line;
        continue;
      }
      if (!ends_line) continue;
      // Checked on whole lines only, since a chunk may end inside a multibyte character. Names
      // found earlier in the pass are still returned.
      if (!core::is_valid_utf8(line)) {
        log_read_error("stream did not contain valid UTF-8");
        drop_reader(reader);
        return names;
      }
      reader.position += line.size();
      if (auto name = queued_sequence(line)) {
        log::debug(kRfTailerTarget, "RF queued sequence", {{"sequence", *name}});
        names.push_back(std::move(*name));
      }
      line.clear();
    }
  }
}

struct RfPassResult {
  RfLogReader reader;
  std::vector<std::string> names;
};

// The blocking part of one pass: the open (when asked), the check and the read.
struct RfPassJob {
  // The job owns its reader, path and settings, so the pool thread shares none of them with the
  // waiting task.
  RfLogReader reader;
  fs::path path;
  RfTailerSettings settings;
  bool open_first;

  RfPassResult operator()() {
    if (open_first) open_rf_reader(reader, path);
    std::vector<std::string> names;
    if (reader.file) names = read_rf_log_pass(reader, path, settings);
    return RfPassResult{std::move(reader), std::move(names)};
  }
};

}  // namespace

// Returns null and leaves the position untouched when the open fails.
std::unique_ptr<core::ReadOnlyFile> open_rf_log(const fs::path& path, std::uint64_t& position) {
  auto file = core::ReadOnlyFile::open(path);
  if (!file) return nullptr;
  position = file->size();
  return std::make_unique<core::ReadOnlyFile>(std::move(*file));
}

// The device and inode recorded here are what later passes compare with the path to notice a
// replaced file.
void open_rf_reader(RfLogReader& reader, const fs::path& path) {
  reader.skipping = false;
  reader.file = open_rf_log(path, reader.position);
  struct stat opened {};
  if (reader.file && ::stat(path.c_str(), &opened) == 0) {
    reader.device = std::uint64_t(opened.st_dev);
    reader.inode = std::uint64_t(opened.st_ino);
  }
}

std::optional<std::string> queued_sequence(std::string_view line) {
  // Compiled once, on first use. The lazy group ends at the first " at index": "Queuing winning
  // sequence a.fseq at index 2" gives "a.fseq".
  static const RE2 pattern("Queuing (winning|requested) sequence (.+?) at index");
  std::string kind, name;
  if (!RE2::PartialMatch(line, pattern, &kind, &name)) return std::nullopt;
  return name;
}

// The path is examined afresh because an open file stays readable after it is renamed or deleted.
// A pass that reopens returns no names; reading goes on in the next one.
std::vector<std::string> read_rf_log_pass(RfLogReader& reader, const fs::path& path,
                                          const RfTailerSettings& settings) {
  if (!reader.file) return {};
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    drop_reader(reader);
    return {};
  }
  // A size equal to the position is no truncation, only nothing new to read.
  if (std::uint64_t(now.st_size) < reader.position) {
    log::debug(kRfTailerTarget, "RF log truncated; reopening", {{"log", path.string()}});
    open_rf_reader(reader, path);
    return {};
  }
  if (std::uint64_t(now.st_dev) != reader.device || std::uint64_t(now.st_ino) != reader.inode) {
    log::debug(kRfTailerTarget, "RF log replaced; reopening", {{"log", path.string()}});
    open_rf_reader(reader, path);
    return {};
  }
  return read_complete_lines(reader, settings);
}

boost::asio::awaitable<void> run_rf_tailer(fs::path log_path, AdapterEventSender events, core::CancelToken stop,
                                           core::BlockingPool* pool, core::TimeSource* time,
                                           RfTailerSettings settings) {
  RfLogReader reader;
  // Backdated by a whole interval, so that the first pass may open the log at once.
  core::SteadyTime last_open_attempt = time->steady_now() - settings.reopen_interval;
  for (;;) {
    core::SteadyTime next_pass = core::next_grid_tick(time->steady_now(), settings.pass_interval);
    if (!reader.file) {
      // Without a log the passes between two open attempts would find
      // nothing to do: sleep through them, to the first pass of the grid at
      // which the next attempt is due.
      const core::SteadyTime attempt_due = last_open_attempt + settings.reopen_interval;
      // Starting one pass early keeps a tick that falls exactly on the due time. With ticks every
      // 250 ms and an attempt due at 1100, this gives 1000, which is too early, so the next line
      // moves it to 1250.
      core::SteadyTime attempt_pass = core::next_grid_tick(attempt_due - settings.pass_interval, settings.pass_interval);
      if (attempt_pass < attempt_due) attempt_pass += settings.pass_interval;
      next_pass = std::max(next_pass, attempt_pass);
    }
    auto between_passes = core::select<"stop", "pass">(core::on_cancelled(stop), core::on_deadline(*time, next_pass));
    const auto woke = co_await std::move(between_passes);
    if (woke.is<"stop">()) co_return;

    const bool open_first = !reader.file;
    if (open_first) {
      const core::SteadyTime now = time->steady_now();
      if (now - last_open_attempt < settings.reopen_interval) continue;
      // Noted before the outcome is known, so a failed open also waits the full interval.
      last_open_attempt = now;
    }
    // The local reader is moved from until the result brings it back. The pass is therefore
    // awaited without racing it against stop, which is looked at again in the next wait.
    RfPassJob job{std::move(reader), log_path, settings, open_first};
    auto pass = pool->run(std::move(job));
    std::expected<RfPassResult, core::TaskFailure> result = co_await std::move(pass);
    // A failed job took the reader with it, so the failure ends the tailer.
    if (!result) result.error().rethrow();
    reader = std::move(result->reader);

    for (std::string& name : result->names) {
      adapter::AdapterEvent event = adapter::Queued{{std::move(name)}, std::nullopt, std::nullopt};
      auto send = events.send(std::move(event));
      // Once the channel is closed no one takes events, so the remaining names are dropped and the
      // task ends.
      if (co_await std::move(send) == core::SendResult::closed) co_return;
    }
  }
}

}  // namespace lw::fpp_adapter
