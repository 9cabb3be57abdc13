#pragma once
// Media uploads: the board the status page reads, the two keyed queues
// between the service link, the intake and the executor, the intake that
// checks grants against the local files, and the executor that sends them
// (one plain PUT, one PUT of the "lw.upload.v1" protocol, or its resumable
// multipart form with resume records under the state directory).
//
// Grant URLs carry signatures in their query: no log line and no failure
// text ever holds one (every URL shown goes through lw::net::url_for_log).
// Every limit and every wait is injectable: the time source, the random
// source of the retry jitter, the stall limits, the HTTP client factory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/random.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/net/http_client.hpp"
#include "lw/net/url.hpp"

namespace lw::media {

inline constexpr std::string_view kUploadLogTarget = "lw_media::upload";
inline constexpr std::string_view kUploadProtocolV1 = "lw.upload.v1";

// ---------------------------------------------------------------- board

struct UploadQueued {
  friend bool operator==(const UploadQueued&, const UploadQueued&) = default;
};
struct UploadUploading {
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const UploadUploading&, const UploadUploading&) = default;
};
struct UploadDone {
  friend bool operator==(const UploadDone&, const UploadDone&) = default;
};
struct UploadFailedStatus {
  std::string error;
  friend bool operator==(const UploadFailedStatus&, const UploadFailedStatus&) = default;
};
using UploadStatus = std::variant<UploadQueued, UploadUploading, UploadDone, UploadFailedStatus>;

// "queued", "uploading", "done", "failed".
std::string_view upload_phase_word(const UploadStatus& status) noexcept;

// Per-media upload status of one run. Entries are added or replaced, never
// removed. Thread-safe; the lock (the "upload board lock", poisoned by a
// holder that unwinds) is held for one map operation or copy only.
class UploadBoard {
 public:
  void set_upload_status(std::string_view media_id, UploadStatus status);
  bool any_upload_active() const;
  // Every entry, in media id byte order.
  std::vector<std::pair<std::string, UploadStatus>> upload_board_snapshot() const;

 private:
  mutable core::NamedMutex mutex_{"upload board lock"};
  std::map<std::string, UploadStatus, std::less<>> entries_;
};
using UploadBoardHandle = std::shared_ptr<UploadBoard>;
inline UploadBoardHandle new_upload_board() { return std::make_shared<UploadBoard>(); }

// ---------------------------------------------------------------- items

// A `source_upload_request` grant as the service link hands it over.
struct QueuedGrant {
  std::optional<std::uint64_t> part_size_bytes;
  std::string media_id;
  std::string upload_url;
  std::optional<std::string> source_content_hash;
  std::optional<std::string> upload_protocol;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const QueuedGrant&, const QueuedGrant&) = default;
};

// A grant checked against the local file.
struct UploadJob {
  std::optional<std::uint64_t> part_size_bytes;
  std::string media_id;
  std::filesystem::path path;
  std::string upload_url;
  std::string source_content_hash;  // the index's 64-digit lowercase SHA-256
  std::optional<std::string> upload_protocol;
  std::uint64_t size_bytes = 0;
  std::int64_t expires_at_ms = 0;
  friend bool operator==(const UploadJob&, const UploadJob&) = default;
};

struct UploadCompleted {
  std::string media_id;
  std::string source_content_hash;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const UploadCompleted&, const UploadCompleted&) = default;
};
struct UploadFailedEvent {
  std::string media_id;
  std::string reason;  // an UploadFailureReason word
  friend bool operator==(const UploadFailedEvent&, const UploadFailedEvent&) = default;
};
using UploadEvent = std::variant<UploadCompleted, UploadFailedEvent>;

// ---------------------------------------------------------------- queue

// First in, first out, keyed by media id: a newer item for an id that still
// waits replaces the older one in its place. Copies are handles to one queue.
// Thread-safe; the mutex (the "upload queue lock") is held for one operation.
template <class T>
class UploadQueue {
 public:
  UploadQueue() : state_(std::make_shared<State>()) {}

  void enqueue_upload(T item) const {
    {
      auto guard = state_->mutex.lock();
      auto it = state_->pending.find(item.media_id);
      if (it == state_->pending.end()) {
        // The id may still stand in `order` after take_upload removed its
        // item elsewhere: only an id without any entry there is appended.
        bool listed = false;
        for (const auto& id : state_->order) listed |= id == item.media_id;
        if (!listed) state_->order.push_back(item.media_id);
        std::string key = item.media_id;
        state_->pending.emplace(std::move(key), std::move(item));
      } else {
        it->second = std::move(item);
      }
    }
    state_->wake.notify_one();
  }

  // The item waiting for this id (every trace of the id leaves `order`).
  std::optional<T> take_upload(std::string_view media_id) const {
    auto guard = state_->mutex.lock();
    std::erase(state_->order, media_id);
    auto it = state_->pending.find(std::string(media_id));
    if (it == state_->pending.end()) return std::nullopt;
    T item = std::move(it->second);
    state_->pending.erase(it);
    return item;
  }

  // Items waiting now.
  std::size_t size() const {
    auto guard = state_->mutex.lock();
    return state_->pending.size();
  }

  // The oldest waiting item, or nothing once `token` is cancelled.
  boost::asio::awaitable<std::optional<T>> next_upload(core::CancelToken token) const {
    return next_from(state_, std::move(token));
  }

 private:
  struct State {
    core::NamedMutex mutex{"upload queue lock"};
    std::deque<std::string> order;
    std::unordered_map<std::string, T> pending;
    core::Notify wake;
  };

  static std::optional<T> pop(State& s) {
    auto guard = s.mutex.lock();
    while (!s.order.empty()) {
      std::string id = std::move(s.order.front());
      s.order.pop_front();
      auto it = s.pending.find(id);
      if (it == s.pending.end()) continue;
      T item = std::move(it->second);
      s.pending.erase(it);
      return item;
    }
    return std::nullopt;
  }

  static boost::asio::awaitable<std::optional<T>> next_from(std::shared_ptr<State> state, core::CancelToken token) {
    for (;;) {
      // The notifier keeps a wake-up for a later waiter, so an item enqueued
      // between this look and the wait below is not missed.
      if (auto item = pop(*state)) co_return item;
      auto cancelled = core::on_cancelled(token);
      auto woken = core::on_notified(state->wake);
      auto which_op = core::select<"stop", "woken">(std::move(cancelled), std::move(woken));
      auto which = co_await std::move(which_op);
      if (which.template is<"stop">()) co_return std::nullopt;
    }
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- failures

enum class UploadFailureReason : std::uint8_t {
  grant_expired,
  grant_rejected,
  transport_exhausted,
  too_large,
  checksum_mismatch,
  upload_rejected,
  upload_unsupported,
  file_unavailable,
  superseded,
};
std::string_view reason_word(UploadFailureReason reason) noexcept;

struct UploadFailure {
  std::string message;
  // The fault behind a fixed `message` (a blocking job's exception), for the
  // log line only; empty when the message says it all.
  std::string detail;
  UploadFailureReason reason = UploadFailureReason::transport_exhausted;
  bool retryable = false;
  bool restart = false;
  bool abort = false;
  bool silent = false;
  friend bool operator==(const UploadFailure&, const UploadFailure&) = default;
};

// How a non-success answer is judged; `error` is the answer's "error" text
// (empty when its body is no error record).
UploadFailure classify_upload_answer(std::uint16_t status, std::string_view error);
// The grant URL of a protocol job: https (http only to localhost, 127.0.0.1
// or [::1]) and ending in the file's hash.
[[nodiscard]] std::expected<net::Url, UploadFailure> check_grant_url(const UploadJob& job);
// The base URL with each segment appended as one more path segment
// (percent-encoded; "." and ".." skipped); the query is kept, the fragment
// dropped.
std::string join_grant_url(std::string_view base, std::span<const std::string> segments);
// min(base * 2^min(k, 6), 60 s) * (0.5 + 0.5 u), u uniform in [0, 1).
core::SteadyClock::duration upload_retry_delay(core::SteadyClock::duration base, std::uint32_t k,
                                               core::RandomSource& random);

// ---------------------------------------------------------------- resume records

struct ResumeRecord {
  std::string source_content_hash;
  std::uint64_t size_bytes = 0;
  std::uint64_t part_size = 0;
  std::string upload_id;
  std::map<std::uint64_t, std::string> etags;
  std::uint64_t created_at_ms = 0;
  friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

// A record older than this (in milliseconds) is given up.
inline constexpr std::uint64_t kResumeRecordMaxAgeMs = 518'399'999;

std::string serialize_resume_record(const ResumeRecord& record);
// As serialize_resume_record, with only the first parts' etags where all of
// them would be more than the reader takes (4 MiB, 131,072 values): the
// parts after them are sent again on resume, not the whole upload.
std::string serialize_resume_record_to_fit(const ResumeRecord& record);
std::optional<ResumeRecord> parse_resume_record(std::string_view text);
// <state_dir>/uploads/<name>.json; none without a state directory.
std::optional<std::filesystem::path> resume_record_path(const std::optional<std::filesystem::path>& state_dir,
                                                        std::string_view name);
std::optional<ResumeRecord> load_resume_record(const std::optional<std::filesystem::path>& state_dir,
                                               std::string_view hash);
// Files and folders by the rule of lw/core/own_files.hpp: in a state folder
// others may write, an `uploads` or a record that is a link is refused, not
// followed. Persisting makes the folder `uploads` (0700) when missing and
// writes what the reader takes (serialize_resume_record_to_fit); it logs
// "could not persist upload progress" when a record's writes start failing,
// once until one succeeds again.
void persist_resume_record(const std::optional<std::filesystem::path>& state_dir, const ResumeRecord& record);
// Removes the record's name (a link there itself, never what it leads to).
void remove_resume_record(const std::optional<std::filesystem::path>& state_dir, std::string_view hash);
// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t unix_now_ms(core::WallTime now);
bool resume_record_reusable(const ResumeRecord& record, std::uint64_t size_bytes, std::uint64_t part_size,
                            std::uint64_t now_ms);
// Deletes the records of `folder` that are unreadable or older than the
// limit, by the folder's descriptor: a link among them is removed itself,
// never followed. A folder that is a link where others may write is refused
// with one WARN line "upload records not pruned" and nothing is removed.
void prune_resume_records(const std::filesystem::path& folder, std::uint64_t now_ms);

// ---------------------------------------------------------------- executor

using UploadClientFactory = std::function<std::expected<net::HttpClientPtr, net::HttpBuildError>()>;

struct UploadExecutorConfig {
  std::optional<std::filesystem::path> state_dir;
  core::SteadyClock::duration send_stall_limit = std::chrono::seconds(120);
  core::SteadyClock::duration answer_stall_limit = std::chrono::seconds(600);
  core::SteadyClock::duration retry_base = std::chrono::seconds(2);
  UploadBoardHandle board;
  UploadQueue<UploadJob> jobs;
  core::Sender<UploadEvent> events;
  std::uint32_t max_attempts = 6;

  // Seams; the defaults are the run's.
  core::TimeSource* time = &core::real_time();
  core::RandomSource* random = &core::system_random();
  core::BlockingPool* pool = &core::default_blocking_pool();
  // Builds the executor's client; by default the shared builder with a
  // connect time-out of 30 s and no whole-request time-out.
  UploadClientFactory make_client;
  // Upper bound of one answer body (answers are small JSON documents).
  std::uint64_t max_answer_bytes = 1u << 20;
  // How often a multipart upload rewrites its resume record: after a part
  // once `record_every_bytes` of parts (4 MiB) or `record_every` of time
  // (5 s, on `time`) have passed since the last write, and always when the
  // parts are all sent, when the upload fails and when the executor stops.
  // The grant's part size cannot make the record be rewritten more often:
  // with parts of a byte it is written once per 5 s, and a crash loses at
  // most the parts of the last 4 MiB or 5 s. A part of 4 MiB or more is
  // written after each part.
  std::uint64_t record_every_bytes = 4u << 20;
  core::SteadyClock::duration record_every = std::chrono::seconds(5);
};

// The default factory: http_client_builder() with a 30 s connect time-out.
[[nodiscard]] std::expected<net::HttpClientPtr, net::HttpBuildError> build_upload_client();

// Runs until `token` is cancelled. When the HTTP client cannot be built,
// every job taken fails with transport_exhausted and the build error.
boost::asio::awaitable<void> run_upload_executor(UploadExecutorConfig config, core::CancelToken token);
core::Task<void> spawn_upload_executor(boost::asio::any_io_executor ex, UploadExecutorConfig config,
                                       core::CancelToken token);

// One upload, start to end, without the board's Queued/Done/Failed and the
// event (what the executor runs per job).
[[nodiscard]] boost::asio::awaitable<std::expected<UploadCompleted, UploadFailure>> upload_with_retries(
    net::HttpClientPtr client, UploadExecutorConfig config, UploadJob job);

// ---------------------------------------------------------------- intake

struct LocalMedia {
  std::filesystem::path path;
  std::string full_hash;
  std::uint64_t size = 0;
};
using MediaLookup = std::function<std::optional<LocalMedia>(const std::string& media_id)>;

struct UploadIntakeConfig {
  UploadQueue<QueuedGrant> requests;
  MediaLookup lookup;
  UploadQueue<UploadJob> jobs;
  core::Sender<UploadEvent> events;
  core::BlockingPool* pool = &core::default_blocking_pool();
};

boost::asio::awaitable<void> run_upload_intake(UploadIntakeConfig config, core::CancelToken token);
core::Task<void> spawn_upload_intake(boost::asio::any_io_executor ex, UploadIntakeConfig config,
                                     core::CancelToken token);

}  // namespace lw::media
