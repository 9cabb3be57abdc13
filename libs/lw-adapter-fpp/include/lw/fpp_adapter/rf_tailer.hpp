#pragma once
// The request-plugin log tailer: follows the end of the log file that an FPP
// request plugin writes and turns every line "... Queuing winning|requested
// sequence <name> at index ..." into one adapter::Queued event carrying
// <name> as its only sequence. Only lines appended after the file was opened
// are read; an (re)open always starts at the file's end.
// Log target "lw_adapter_fpp::rf_tailer".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/read_only_file.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"

namespace lw::fpp_adapter {

using AdapterEventSender = core::Sender<adapter::AdapterEvent>;

// The plugin's log on an FPP box, used when `rf_log` is not set.
inline constexpr const char* kDefaultRfLogPath = "/home/fpp/media/logs/remote-falcon-listener.log";

struct RfTailerSettings {
  // Between two passes (each pass waits this long afresh).
  core::SteadyClock::duration pass_interval = std::chrono::milliseconds(500);
  // At most one open attempt this often while the file cannot be opened.
  core::SteadyClock::duration reopen_interval = std::chrono::seconds(5);
  // A line longer than this (its "\n" not within so many bytes) is skipped
  // whole: a plugin line is a time stamp, a few words and a sequence name,
  // so 64 KiB is far beyond any real one, and it keeps a file without line
  // ends from being buffered without limit.
  std::size_t max_line_bytes = 64 * 1024;
};

// The open log and where reading goes on. Owned by the tailer's task; moved
// into each blocking job and back.
struct RfLogReader {
  std::unique_ptr<core::ReadOnlyFile> file;  // null: no reader
  std::uint64_t position = 0;  // byte offset of the next byte to read
  bool skipping = false;       // inside an over-long line: drop bytes up to its "\n"
  // Which file the path named when it was opened: a log replaced by another
  // file (renamed over it) is reopened even when the new one is longer.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Opens `path` for reading at its end: on success `position` is the file's
// length. Any failure gives null and logs nothing. Blocking.
std::unique_ptr<core::ReadOnlyFile> open_rf_log(const std::filesystem::path& path, std::uint64_t& position);

// Opens `reader` on `path` at the file's end (or leaves it without a file).
// Blocking.
void open_rf_reader(RfLogReader& reader, const std::filesystem::path& path);

// One pass over the open log (blocking): checks the file by its path (gone:
// the reader is dropped; shorter than the position: "RF log truncated;
// reopening"; another file than the one open: "RF log replaced; reopening";
// either way reopened at its new end and nothing read), then reads the complete lines
// after the position and returns the sequence names they queue, in line
// order. A line that is not UTF-8, or a read error, logs "RF log read error;
// reopening" and drops the reader (names found before it are returned). A
// line without its "\n" yet is left for a later pass.
std::vector<std::string> read_rf_log_pass(RfLogReader& reader, const std::filesystem::path& path,
                                          const RfTailerSettings& settings = {});

// The sequence a log line queues, if it holds "Queuing (winning|requested)
// sequence <name> at index" (anywhere, the shortest non-empty <name>).
std::optional<std::string> queued_sequence(std::string_view line);

// The tailer's task. Every pass_interval: opens the log when it has none (at
// most once per reopen_interval, the first attempt at the first pass), reads
// a pass and sends one Queued per name, waiting for room in the channel (that
// wait ignores `stop`). Ends when `stop` is cancelled (seen between passes)
// or the channel is closed. File work runs on `pool`; waits on `time`; both
// must outlive the task.
boost::asio::awaitable<void> run_rf_tailer(std::filesystem::path log_path, AdapterEventSender events,
                                           core::CancelToken stop, core::BlockingPool* pool, core::TimeSource* time,
                                           RfTailerSettings settings = {});

}  // namespace lw::fpp_adapter
