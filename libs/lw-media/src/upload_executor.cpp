// The upload executor: one job at a time from the job queue, sent by a plain
// PUT, a single protocol PUT or the resumable multipart protocol, with stall
// limits, jittered retries, supersede checks, board progress and events.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/read_only_file.hpp"
#include "lw/log/log.hpp"
#include "lw/media/upload.hpp"
#include "upload_text.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::media {

namespace fs = std::filesystem;
using core::SteadyClock;
using core::SteadyTime;
namespace asio = boost::asio;

namespace {

// Also the step in which progress shows: UploadBody::poll marks the watchdog's record and the
// board once per chunk.
constexpr std::size_t kChunkBytes = 4096;
constexpr wire::ParseLimits kAnswerLimits{.max_bytes = 1u << 20, .max_elements = 1u << 14};

// ------------------------------------------------------------ progress

enum class Phase : std::uint8_t { sending = 0, body_sent = 1, answering = 2 };

// One per request: the body marks it, the watchdog reads it (the "progress
// lock" is held for a copy only). `answering` starts when the first byte of
// the answer's body arrives; from then on the answer limit counts from there.
struct Progress {
  // Not owned; the time source must outlive the requests that mark this record.
  core::TimeSource* time;
  mutable core::NamedMutex mutex{"progress lock"};
  SteadyTime last;
  Phase phase;

  Progress(core::TimeSource* t, Phase p) : time(t), last(t->steady_now()), phase(p) {}

  void mark(Phase p) {
    // The clock is read before the lock is taken. A mark that lands between the two steps of
    // read() can make the elapsed time slightly negative, which the watchdog counts as below its
    // limit.
    const SteadyTime now = time->steady_now();
    auto guard = mutex.lock();
    last = now;
    phase = p;
  }
  std::pair<SteadyClock::duration, Phase> read() const {
    const SteadyTime now = time->steady_now();
    auto guard = mutex.lock();
    return {now - last, phase};
  }
};

// The answer's body as it arrives, with its cap.
struct AnswerSink {
  // The same record the watchdog reads, so the first byte of the answer can move it to the
  // answering phase.
  std::shared_ptr<Progress> progress;
  std::uint64_t cap;
  std::string text;  // touched by the client's thread until the request is done
  bool started = false;
};

// ------------------------------------------------------------ body

// The streaming body over one byte range of the media file.
struct UploadBody {
  // offset and length give the range in the file; base and total serve only the board, where base
  // stands for the bytes of the upload confirmed before this range.
  UploadBody(std::string id, std::unique_ptr<core::ReadOnlyFile> f, std::uint64_t off, std::uint64_t len, std::uint64_t b,
             std::uint64_t tot, std::shared_ptr<Progress> p, UploadBoardHandle brd)
      : media_id(std::move(id)), file(std::move(f)), offset(off), length(len), base(b), total(tot),
        progress(std::move(p)), board(std::move(brd)) {}

  std::string media_id;
  std::unique_ptr<core::ReadOnlyFile> file;
  std::uint64_t offset, length, base, total;
  std::atomic<std::uint64_t> sent{0};
  std::shared_ptr<Progress> progress;
  UploadBoardHandle board;

  // Fills the client's buffer in chunks of at most 4096 bytes; each chunk
  // marks progress and the board.
  std::size_t poll(char* buffer, std::size_t room) {
    std::size_t written = 0;
    std::uint64_t done = sent.load();
    while (written < room && done < length) {
      // The smallest of the chunk size, the room left and the range left: a range of 10000 bytes
      // with a large buffer is asked for as 4096, 4096 and 1808.
      const std::size_t want = std::size_t(std::min<std::uint64_t>({kChunkBytes, room - written, length - done}));
      // Reads at an absolute position and moves on by what was really read, so a short read just
      // leads to another round.
      auto n = file->read_at(offset + done, reinterpret_cast<unsigned char*>(buffer + written), want);
      // A read error, or a file that shrank under the upload, fails the request.
      if (!n || *n == 0) return net::HttpRequest::kBodySourceFailed;
      written += *n;
      // fetch_add returns the value before the addition, so n is added once more to get the new
      // count.
      done = sent.fetch_add(*n) + *n;
      // The chunk that ends the range switches the watchdog from the send limit to the answer
      // limit.
      progress->mark(done >= length ? Phase::body_sent : Phase::sending);
      board->set_upload_status(media_id, UploadUploading{done + base, total});
    }
    // Zero once the whole range has been handed over.
    return written;
  }
};

// ------------------------------------------------------------ one upload

// The resume record of the multipart upload under way, and what of it is
// not on disk yet (see UploadExecutorConfig::record_every_bytes).
struct HeldRecord {
  std::optional<ResumeRecord> record;
  bool unsaved = false;
  // Bytes of confirmed parts since the last write; note_part compares them with
  // record_every_bytes.
  std::uint64_t unsaved_bytes = 0;
  SteadyTime written_at{};
};

// State of one job, shared by the coroutines that work on it. They take the pointer by value, so
// it lives across their suspensions, and the executor keeps one too, which lets it read `held`
// after the upload's coroutine has been dropped.
struct Upload {
  net::HttpClientPtr client;
  UploadExecutorConfig config;
  UploadJob job;
  std::string url;  // the grant URL in use; a newer grant of the same upload replaces it
  HeldRecord held;
};
using UploadPtr = std::shared_ptr<Upload>;

UploadFailure fail(UploadFailureReason reason, std::string message, bool retryable = false) {
  return UploadFailure{.message = std::move(message), .reason = reason, .retryable = retryable};
}

// Client error texts name hosts, never queries; should one ever hold the
// grant URL's query, it is cut out here all the same.
std::string without_query(std::string text, const std::string& url) {
  const auto parsed = net::parse_url(url);
  if (parsed && parsed->query && !parsed->query->empty()) {
    // Searches again from the start after a replacement, since an error text can name the query
    // more than once.
    for (std::size_t at; (at = text.find(*parsed->query)) != std::string::npos;)
      text.replace(at, parsed->query->size(), "…");
  }
  if (const std::size_t at = text.find(url); at != std::string::npos) text.replace(at, url.size(), net::url_for_log(url));
  return text;
}

// Opens the file on the pool, because opening can block, and builds the body for one range. The
// result has two layers: the outer one tells whether the pool's job ran, the inner one whether the
// file opened. A failure here is final for the upload, as send_with_retries does not repeat it.
asio::awaitable<std::expected<std::shared_ptr<UploadBody>, UploadFailure>> open_part_reader(
    UploadPtr up, std::uint64_t offset, std::uint64_t length, std::uint64_t base, std::uint64_t total) {
  using Opened = std::expected<std::unique_ptr<core::ReadOnlyFile>, core::FileError>;
  const fs::path path = up->job.path;
  // Holds its own copy of the path, since the job on the pool may outlast this coroutine.
  auto open = [path]() -> Opened {
    auto file = core::ReadOnlyFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_unique<core::ReadOnlyFile>(std::move(*file));
  };
  auto job = up->config.pool->run(std::move(open));
  std::expected<Opened, core::TaskFailure> opened = co_await std::move(job);
  if (!opened && opened.error().is_cancelled()) opened.error().rethrow();  // the pool shut down: the run is ending
  if (!opened) co_return std::unexpected(detail::open_job_failure(path, opened.error()));
  if (!*opened)
    co_return std::unexpected(
        fail(UploadFailureReason::file_unavailable, detail::upload_text("open ", path.string(), ": ", opened->error().text)));
  // An offset equal to the size passes, which an empty file needs for its empty range. A file that
  // ends within the range is caught later, when poll reads zero bytes.
  if (offset > (**opened)->size())
    co_return std::unexpected(fail(UploadFailureReason::file_unavailable,
                                   detail::upload_text("seek ", path.string(), ": offset ", offset, " lies beyond the end of the file")));
  // Puts the board back to the start of the range, so a retry shows its progress from there and
  // not from where the failed attempt stopped.
  up->config.board->set_upload_status(up->job.media_id, UploadUploading{base, total});
  // Shared, because the request's body callback keeps the body and its open file for as long as
  // the client holds the request.
  auto body = std::make_shared<UploadBody>(up->job.media_id, std::move(**opened), offset, length, base, total,
                                           std::make_shared<Progress>(up->config.time, Phase::sending),
                                           up->config.board);
  co_return body;
}

// A request ready to send, with the progress record its watchdog reads.
struct Prepared {
  net::HttpRequest request;
  std::shared_ptr<Progress> progress;
  std::shared_ptr<AnswerSink> sink;
};

// Builds what the requests have in common. The progress record and the sink are shared with the
// callback, so they stay valid if the watchdog leaves while the client still holds the request.
Prepared prepare(const UploadPtr& up, std::string method, std::string url, std::shared_ptr<Progress> progress) {
  Prepared p;
  p.request.method = std::move(method);
  p.request.url = std::move(url);
  p.progress = std::move(progress);
  p.sink = std::make_shared<AnswerSink>(AnswerSink{.progress = p.progress, .cap = up->config.max_answer_bytes});
  p.request.max_response_bytes = up->config.max_answer_bytes;
  p.request.on_body = [sink = p.sink](std::string_view chunk) {
    // Only the first chunk marks progress. Later ones do not extend the time, so an answer that
    // trickles in must still be complete within the answer limit.
    if (!sink->started) {
      sink->started = true;
      sink->progress->mark(Phase::answering);
    }
    // An answer of exactly the cap is taken; a chunk that would pass it is refused as a whole.
    if (sink->text.size() + chunk.size() > sink->cap) return false;
    sink->text.append(chunk);
    return true;
  };
  return p;
}

void attach_body(Prepared& p, std::shared_ptr<UploadBody> body) {
  p.request.headers.emplace_back("Content-Type", "application/octet-stream");
  p.request.body_size = body->length;
  p.request.body_source = [body](char* buffer, std::size_t room) { return body->poll(buffer, room); };
}

// A JSON body is handed over in one piece and has no poll to mark it, so the record starts as
// body_sent and the answer limit counts from here.
Prepared post_json(const UploadPtr& up, std::string url, std::string json) {
  Prepared p = prepare(up, "POST", std::move(url), std::make_shared<Progress>(up->config.time, Phase::body_sent));
  p.request.headers.emplace_back("Content-Type", "application/json");
  p.request.body = std::move(json);
  return p;
}

// Aborts the request's task when the watchdog leaves early (a stall, or the
// upload being cancelled).
struct AbortOnExit {
  // Runs however the waiting coroutine ends, also when its frame is destroyed while suspended, so
  // no request goes on without someone waiting for it.
  core::Task<net::HttpResult> task;
  ~AbortOnExit() {
    if (!task.is_finished()) task.abort();
  }
};

// An answer with any status, error statuses included; a request that got no answer is the error
// string beside it.
struct Sent {
  unsigned status = 0;
  std::string body;
};

// Sends the request and waits for its answer, failing when no progress was
// made within the limit of the request's phase.
asio::awaitable<std::expected<Sent, std::string>> send_with_stall_watchdog(UploadPtr up, Prepared prepared) {
  const UploadExecutorConfig& c = up->config;
  // Copied before the request is moved into the client, since the error text below still needs it.
  const std::string url = prepared.request.url;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto sending = up->client->async_send(std::move(prepared.request));
  // The request runs as its own task, so a tick can end the wait below without ending the request.
  AbortOnExit guard{core::spawn(ex, std::move(sending))};
  // Looks four times within the shorter limit: with 30 s and 60 s the tick is 7.5 s, so a stall is
  // noticed about one tick after its limit at the latest.
  SteadyClock::duration tick = std::min(c.send_stall_limit, c.answer_stall_limit) / 4;
  // Very short limits would otherwise give a tick near zero and a loop that hardly sleeps.
  tick = std::max<SteadyClock::duration>(tick, std::chrono::milliseconds(10));
  for (;;) {
    // Both operations are made anew each round; when the tick wins, only the waiting is dropped
    // and guard.task carries on.
    auto done = core::on_join(guard.task);
    auto sleep = core::on_sleep(*c.time, tick);
    auto which_op = core::select<"done", "tick">(std::move(done), std::move(sleep));
    auto which = co_await std::move(which_op);
    if (which.is<"done">()) {
      std::expected<net::HttpResult, core::TaskFailure>& joined = which.get<"done">();
      // The join has two layers as well: a task that threw passes its exception on, a cancelled
      // one becomes an error text, and only then does the client's own result count.
      if (!joined) {
        if (joined.error().threw()) std::rethrow_exception(joined.error().exception());
        co_return std::unexpected(std::string("request failed: cancelled"));
      }
      const net::HttpResult& result = *joined;
      if (!result) co_return std::unexpected("request failed: " + without_query(result.error().message, url));
      // The text is taken only now that the task has finished, as the client's thread may append
      // to it until then.
      co_return Sent{result->status, std::move(prepared.sink->text)};
    }
    const auto [elapsed, phase] = prepared.progress->read();
    const SteadyClock::duration limit = phase == Phase::sending ? c.send_stall_limit : c.answer_stall_limit;
    // Progress was made recently enough; wait for another tick. The returns below destroy the
    // guard, which aborts the request.
    if (elapsed < limit) continue;
    if (phase == Phase::answering) co_return std::unexpected(std::string("answer body stalled"));
    co_return std::unexpected(
        detail::upload_text("stalled for ", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), "s"));
  }
}

// ------------------------------------------------------------ answers

enum class AnswerKind { any, create, part };

struct Answer {
  bool already_present = false;
  // An empty optional also means "not seen yet", which is how a repeated member is found; etag is
  // a plain string and needs a flag of its own.
  std::optional<std::string> upload_id;
  std::optional<std::uint64_t> part_size;
  std::string etag;
};

// Reads the named members of an answer object; a member given twice or of
// the wrong type is a parse error.
std::expected<Answer, std::string> read_answer_object(const wire::Value& root, AnswerKind kind) {
  Answer a;
  if (!root.is_object()) return std::unexpected(std::string("expected an object"));
  bool seen_present = false, seen_etag = false;
  for (const wire::Member& m : root.as_object()) {
    const wire::Value& v = m.value;
    if (kind == AnswerKind::create && m.name == "already_present") {
      if (seen_present || !v.is_bool()) return std::unexpected(std::string("invalid already_present"));
      seen_present = true;
      a.already_present = v.as_bool();
    } else if (kind == AnswerKind::create && m.name == "upload_id") {
      if (a.upload_id || !v.is_string()) return std::unexpected(std::string("invalid upload_id"));
      a.upload_id = v.as_string();
    } else if (kind == AnswerKind::create && m.name == "part_size") {
      // A negative number or a fraction is of another kind and is refused.
      if (a.part_size || !v.is_number() || v.as_number().kind() != wire::NumberKind::u64)
        return std::unexpected(std::string("invalid part_size"));
      a.part_size = v.as_number().u64();
    } else if (kind == AnswerKind::part && m.name == "etag") {
      if (seen_etag || !v.is_string()) return std::unexpected(std::string("invalid etag"));
      seen_etag = true;
      a.etag = v.as_string();
    }
  }
  if (kind == AnswerKind::part && !seen_etag) return std::unexpected(std::string("missing field `etag`"));
  return a;
}

// The "error" text of an error answer; empty when the body is none.
std::string error_text(std::string_view body) {
  wire::Value root;
  // parse_into gives an error when it fails, so a body that does not parse, such as an HTML page,
  // ends here with an empty text.
  if (wire::parse_into(body, kAnswerLimits, root) || !root.is_object()) return {};
  std::string error;
  unsigned seen = 0;
  for (const wire::Member& m : root.as_object()) {
    if (m.name != "error") continue;
    // A repeated "error" makes the answer ambiguous, so neither value is used.
    if (++seen > 1 || !m.value.is_string()) return {};
    error = m.value.as_string();
  }
  return error;
}

// Turns a sent request into an answer or a failure, in the order no answer, error status,
// unreadable body, missing members. All but the error status give a retryable failure; for that
// one classify_upload_answer decides.
std::expected<Answer, UploadFailure> read_answer_body(const std::expected<Sent, std::string>& sent, AnswerKind kind) {
  using R = UploadFailureReason;
  if (!sent) return std::unexpected(fail(R::transport_exhausted, sent.error(), true));
  if (sent->status < 200 || sent->status > 299) {
    // The clamp keeps a large status from wrapping: 66039 would be cut to 503 and be retried.
    return std::unexpected(classify_upload_answer(std::uint16_t(std::min(sent->status, 65535u)), error_text(sent->body)));
  }
  wire::Value root;
  if (auto error = wire::parse_into(sent->body, kAnswerLimits, root))
    return std::unexpected(fail(R::transport_exhausted, detail::upload_text("answer: ", error->message), true));
  // The body has been parsed by now, so a 2xx with an unreadable body fails even where none of its
  // members matter.
  if (kind == AnswerKind::any) return Answer{};
  auto answer = read_answer_object(root, kind);
  if (!answer) return std::unexpected(fail(R::transport_exhausted, detail::upload_text("answer: ", answer.error()), true));
  // A file the service already has needs no upload id, so the two members are required only
  // without already_present.
  if (kind == AnswerKind::create && !answer->already_present && (!answer->upload_id || !answer->part_size))
    return std::unexpected(fail(R::transport_exhausted, "create answered without upload_id", true));
  return std::move(*answer);
}

// ------------------------------------------------------------ retries

// What one protocol request is: its method and path segments under the
// grant URL, and either a JSON body or a range of the file.
struct ProtocolRequest {
  std::string method;
  std::vector<std::string> segments;
  std::optional<std::string> json;
  std::uint64_t offset = 0, length = 0, base = 0;
  AnswerKind kind = AnswerKind::any;
};

// Compares what decides the bytes and the way they are cut; the URL is left out, since a renewed
// grant differs in just that.
bool same_upload(const UploadJob& a, const UploadJob& b) {
  return a.source_content_hash == b.source_content_hash && a.size_bytes == b.size_bytes &&
         a.upload_protocol == b.upload_protocol && a.part_size_bytes == b.part_size_bytes;
}

// A newer job for the running media id: the same upload moves to its URL,
// anything else ends this one (silently) and waits its turn.
std::optional<UploadFailure> supersede_check(Upload& up) {
  std::optional<UploadJob> newer = up.config.jobs.take_upload(up.job.media_id);
  if (!newer) return std::nullopt;
  // Even for the same upload the new URL must pass the grant check; a job whose URL fails it goes
  // back to the queue and meets the check in its own run.
  if (same_upload(*newer, up.job) && check_grant_url(*newer)) {
    // Only the URL moves over. up.job stays the job this upload began with, so later code must
    // take the address from up.url.
    up.url = newer->upload_url;
    return std::nullopt;
  }
  // take_upload removed the job from the queue, so it has to be put back or the newer request
  // would be lost.
  up.config.jobs.enqueue_upload(std::move(*newer));
  return UploadFailure{.message = "a newer request replaced this upload",
                       .reason = UploadFailureReason::superseded,
                       .silent = true};
}

// Sends one protocol request until it is answered, fails for good or has used its attempts. With
// max_attempts = 3, two failures are followed by delays for k = 1 and k = 2, and the third is
// returned. A limit of 0 still sends once, since k is compared only after a request.
asio::awaitable<std::expected<Answer, UploadFailure>> send_with_retries(UploadPtr up, ProtocolRequest wanted) {
  const UploadExecutorConfig& c = up->config;
  for (std::uint32_t attempt = 0;; ) {
    // Checked before the URL is built in each round, so a retry after a long delay already uses a
    // newer grant.
    if (std::optional<UploadFailure> superseded = supersede_check(*up)) co_return std::unexpected(std::move(*superseded));
    const std::string url = wanted.segments.empty() ? up->url : join_grant_url(up->url, wanted.segments);
    // Built anew for each attempt: the request is moved into the client and a file body can be
    // read only once. The JSON is copied for the same reason.
    std::optional<Prepared> prepared;
    if (wanted.json) {
      prepared.emplace(post_json(up, url, *wanted.json));
    } else {
      auto opening = open_part_reader(up, wanted.offset, wanted.length, wanted.base, up->job.size_bytes);
      auto body = co_await std::move(opening);
      if (!body) co_return std::unexpected(std::move(body.error()));
      prepared.emplace(prepare(up, wanted.method, url, (*body)->progress));
      attach_body(*prepared, std::move(*body));
    }
    auto sending = send_with_stall_watchdog(up, std::move(*prepared));
    const std::expected<Sent, std::string> sent = co_await std::move(sending);
    std::expected<Answer, UploadFailure> answer = read_answer_body(sent, wanted.kind);
    if (answer || !answer.error().retryable) co_return answer;
    UploadFailure failure = std::move(answer.error());
    const std::uint32_t k = attempt + 1;
    if (k >= c.max_attempts) {
      // Running out of attempts is the reason reported, whatever the last failure gave; its
      // message is kept.
      failure.reason = UploadFailureReason::transport_exhausted;
      co_return std::unexpected(std::move(failure));
    }
    const SteadyClock::duration delay = upload_retry_delay(c.retry_base, k, *c.random);
    log::warn(kUploadLogTarget, "upload request failed; retrying",
              {{"media_id", up->job.media_id},
               {"attempt", k},
               {"error", failure.message},
               {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}});
    auto sleeping = c.time->sleep_for(delay);
    co_await std::move(sleeping);
    attempt = k;
  }
}

// ------------------------------------------------------------ multipart

// Resume records are the executor's own files: a job on them that fails has
// no answer of the upload's own and is passed to the task's owner.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(UploadPtr up, F f) {
  auto running = up->config.pool->run(std::move(f));
  co_return core::value_or_rethrow(co_await std::move(running));
}

asio::awaitable<std::optional<ResumeRecord>> load_record(UploadPtr up) {
  auto load = [dir = up->config.state_dir, hash = up->job.source_content_hash] { return load_resume_record(dir, hash); };
  auto job = blocking(up, std::move(load));
  co_return co_await std::move(job);
}

asio::awaitable<void> persist_record(UploadPtr up, ResumeRecord record) {
  // Owns copies of the folder and the record, so it can finish after the upload that started it
  // has been dropped.
  auto persist = [dir = up->config.state_dir, record = std::move(record)] { persist_resume_record(dir, record); };
  auto job = blocking(up, std::move(persist));
  co_await std::move(job);
}

// Writes the held record when some of it is not on disk yet. It counts as
// written from the moment the job is handed over: a stop that comes while
// the job runs leaves the newest record to that job.
asio::awaitable<void> write_held_record(UploadPtr up) {
  HeldRecord& held = up->held;
  if (!held.record || !held.unsaved) co_return;
  held.unsaved = false;
  held.unsaved_bytes = 0;
  held.written_at = up->config.time->steady_now();
  auto persisting = persist_record(up, *held.record);
  co_await std::move(persisting);
}

// A part the service confirmed: the record is rewritten once enough bytes or
// time have gone by since its last write, whatever the part size.
asio::awaitable<void> note_part(UploadPtr up, std::uint64_t n, std::string etag, std::uint64_t length) {
  HeldRecord& held = up->held;
  held.record->etags[n] = std::move(etag);
  held.unsaved = true;
  held.unsaved_bytes += length;
  // With a limit of 64 MiB and parts of 8 MiB the record is written at every eighth part, or
  // sooner when the time limit comes first. After a crash, the parts confirmed since the last
  // write are sent again.
  const bool due = held.unsaved_bytes >= up->config.record_every_bytes ||
                   up->config.time->steady_now() - held.written_at >= up->config.record_every;
  if (!due) co_return;
  auto writing = write_held_record(up);
  co_await std::move(writing);
}

asio::awaitable<void> remove_record(UploadPtr up) {
  auto remove = [dir = up->config.state_dir, hash = up->job.source_content_hash] { remove_resume_record(dir, hash); };
  auto job = blocking(up, std::move(remove));
  co_await std::move(job);
}

// Tells the service to drop the upload named by the record on disk, then deletes that record. The
// DELETE is sent once, without the retry loop, and waits no longer than the answer limit.
asio::awaitable<void> abort_multipart_upload(UploadPtr up) {
  auto loading = load_record(up);
  std::optional<ResumeRecord> record = co_await std::move(loading);
  if (record) {
    const std::vector<std::string> segments = {"mpu", record->upload_id};
    net::HttpRequest request{.method = "DELETE", .url = join_grant_url(up->url, segments)};
    request.max_response_bytes = up->config.max_answer_bytes;
    auto sending = up->client->async_send(std::move(request));
    auto limit = core::on_sleep(*up->config.time, up->config.answer_stall_limit);
    auto ended_op = core::first_of<"answer", "stalled">(std::move(sending), std::move(limit));
    auto ended = co_await std::move(ended_op);
    (void)ended;  // neither the answer nor a failure changes what follows
  }
  // Done whatever became of the DELETE, so the next run creates a new upload and does not resume
  // one that was given up.
  auto removing = remove_record(up);
  co_await std::move(removing);
}

// One part with etag "a" and a size of 10 give {"parts":[{"etag":"a","n":1}],"size_bytes":10}.
std::string complete_body(const ResumeRecord& record, std::uint64_t size_bytes) {
  wire::Writer w;
  w.begin_object();
  w.key("parts");
  w.begin_array();
  for (const auto& [n, etag] : record.etags) {
    w.begin_object();
    w.key("etag");
    w.string(etag);
    w.key("n");
    w.u64(n);
    w.end_object();
  }
  w.end_array();
  w.key("size_bytes");
  w.u64(size_bytes);
  w.end_object();
  return w.take();
}

// Resumes or creates the multipart upload, sends the missing parts in order and completes it.
// `part` must not be zero, as it divides the size below; protocol_upload checks that. On failure
// the record stays on disk, and the caller decides by the restart and abort flags what becomes of
// it.
asio::awaitable<std::expected<void, UploadFailure>> run_multipart_upload(UploadPtr up, std::uint64_t part) {
  const std::uint64_t size = up->job.size_bytes;
  HeldRecord& held = up->held;
  held = HeldRecord{};  // after a failure the record on disk is the one to go on from
  auto loading = load_record(up);
  std::optional<ResumeRecord> record = co_await std::move(loading);
  const std::uint64_t now_ms = unix_now_ms(up->config.time->wall_now());
  // A record made for another size or part size cannot be continued, as its part numbers would
  // mean other byte ranges.
  if (record && !resume_record_reusable(*record, size, part, now_ms)) {
    auto aborting = abort_multipart_upload(up);
    co_await std::move(aborting);
    record.reset();
  }
  if (!record) {
    wire::Writer w;
    w.begin_object();
    w.key("size_bytes");
    w.u64(size);
    w.end_object();
    ProtocolRequest create{.method = "POST", .segments = {"mpu"}, .json = w.take(), .kind = AnswerKind::create};
    auto creating = send_with_retries(up, std::move(create));
    std::expected<Answer, UploadFailure> created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // The service has the content already: success without sending a part, and with no record to
    // remove.
    if (created->already_present) co_return std::expected<void, UploadFailure>();
    // The offsets below and the check of a record on resuming both rest on the granted size, so
    // another size from the service ends the upload before a part is sent.
    if (*created->part_size != part) {
      co_return std::unexpected(fail(UploadFailureReason::upload_rejected,
                                     detail::upload_text("worker part size ", *created->part_size, " != granted ", part)));
    }
    held.record = ResumeRecord{.source_content_hash = up->job.source_content_hash,
                               .size_bytes = size,
                               .part_size = part,
                               .upload_id = *created->upload_id,
                               .etags = {},
                               .created_at_ms = unix_now_ms(up->config.time->wall_now())};
    // Written at once, before the first part, so the upload id is on disk if the program stops and
    // a later run can continue or abort that upload.
    held.unsaved = true;
    auto persisting = write_held_record(up);
    co_await std::move(persisting);
  } else {
    held.record = std::move(record);
    // A resumed record counts as written now; with written_at left at its default the first part
    // could look overdue and be written straight away.
    held.written_at = up->config.time->steady_now();
  }
  // Rounded up: 25 bytes in parts of 10 give 2 + 1 = 3 parts.
  const std::uint64_t parts = size / part + (size % part != 0 ? 1 : 0);
  for (std::uint64_t n = 1; n <= parts; ++n) {
    // Confirmed in an earlier run; this is where resuming saves the sending.
    if (held.record->etags.contains(n)) continue;
    // Part numbers start at 1: part 3 of 25 bytes in tens begins at 20 and has min(10, 5) = 5
    // bytes.
    const std::uint64_t offset = (n - 1) * part;
    const std::uint64_t length = std::min(part, size - offset);
    // With parts 1 and 2 of 10 bytes confirmed, base is 20, so the board goes on from there and
    // not from zero.
    ProtocolRequest put{.method = "PUT",
                    .segments = {"mpu", held.record->upload_id, std::to_string(n)},
                    .offset = offset,
                    .length = length,
                    .base = part * held.record->etags.size(),
                    .kind = AnswerKind::part};
    auto sending = send_with_retries(up, std::move(put));
    std::expected<Answer, UploadFailure> sent = co_await std::move(sending);
    if (!sent) {
      // The record on disk keeps every part confirmed before.
      auto writing = write_held_record(up);
      // Parts confirmed since the last due write are held only in memory, so they are saved before
      // the failure is passed on.
      co_await std::move(writing);
      co_return std::unexpected(std::move(sent.error()));
    }
    auto noting = note_part(up, n, std::move(sent->etag), length);
    co_await std::move(noting);
  }
  // Every part is on disk before the complete request, which may fail.
  auto writing = write_held_record(up);
  co_await std::move(writing);
  ProtocolRequest complete{.method = "POST",
                       .segments = {"mpu", held.record->upload_id, "complete"},
                       .json = complete_body(*held.record, size),
                       .kind = AnswerKind::any};
  auto completing = send_with_retries(up, std::move(complete));
  std::expected<Answer, UploadFailure> completed = co_await std::move(completing);
  // The record stays on disk with all its parts, so a later run skips them and sends only the
  // complete request, as long as the record is still reusable.
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  // Emptied before the file is removed, so a stop during the removal has no record to write back.
  held = HeldRecord{};
  auto removing = remove_record(up);
  co_await std::move(removing);
  co_return std::expected<void, UploadFailure>();
}

// ------------------------------------------------------------ forms

asio::awaitable<std::expected<void, UploadFailure>> plain_put(UploadPtr up) {
  std::string last;
  for (unsigned attempt = 0; attempt < 2; ++attempt) {
    // Opened again for the second attempt, as the first body has already been read; a file that
    // cannot be opened ends the upload at once.
    auto opening = open_part_reader(up, 0, up->job.size_bytes, 0, up->job.size_bytes);
    auto body = co_await std::move(opening);
    if (!body) co_return std::unexpected(std::move(body.error()));
    Prepared prepared = prepare(up, "PUT", up->url, (*body)->progress);
    attach_body(prepared, std::move(*body));
    auto sending = send_with_stall_watchdog(up, std::move(prepared));
    const std::expected<Sent, std::string> sent = co_await std::move(sending);
    if (sent && sent->status >= 200 && sent->status <= 299) co_return std::expected<void, UploadFailure>();
    last = sent ? detail::upload_text("PUT returned ", sent->status) : sent.error();
    log::warn(kUploadLogTarget, "upload attempt failed",
              {{"media_id", up->job.media_id}, {"attempt", attempt}, {"error", last}});
  }
  co_return std::unexpected(fail(UploadFailureReason::transport_exhausted, std::move(last)));
}

// Chooses between one PUT and the multipart protocol and acts on the flags of a multipart failure.
asio::awaitable<std::expected<void, UploadFailure>> protocol_upload(UploadPtr up) {
  const UploadJob& job = up->job;
  // A part size of zero must stop here, before it is used as a divisor.
  if (!job.part_size_bytes || *job.part_size_bytes == 0)
    co_return std::unexpected(fail(UploadFailureReason::upload_unsupported, "grant without part_size_bytes"));
  if (auto checked = check_grant_url(job); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::uint64_t part = *job.part_size_bytes;
  // A file of exactly one part, or an empty one, goes in a single PUT to the grant URL itself; it
  // needs neither an upload id nor a record.
  if (job.size_bytes <= part) {
    ProtocolRequest single{.method = "PUT", .length = job.size_bytes, .kind = AnswerKind::any};
    auto sending = send_with_retries(up, std::move(single));
    std::expected<Answer, UploadFailure> sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::expected<void, UploadFailure>();
  }
  for (bool restarted = false;;) {
    auto running = run_multipart_upload(up, part);
    std::expected<void, UploadFailure> result = co_await std::move(running);
    if (result) co_return result;
    // The service no longer knows the upload id, so the record alone is removed, without a DELETE,
    // and the next round creates a new upload. This happens once; a second such answer also
    // carries abort and ends below.
    if (result.error().restart && !restarted) {
      restarted = true;
      auto removing = remove_record(up);
      co_await std::move(removing);
      continue;
    }
    if (result.error().abort) {
      auto aborting = abort_multipart_upload(up);
      co_await std::move(aborting);
    }
    co_return result;
  }
}

asio::awaitable<std::expected<UploadCompleted, UploadFailure>> upload_one(UploadPtr up) {
  const UploadJob& job = up->job;
  // Uses the form of file_size that reports through an error code, so a missing file becomes an
  // upload failure and not an exception from the pool.
  auto stat = [path = job.path] {
    std::error_code ec;
    const std::uint64_t length = fs::file_size(path, ec);
    return std::make_pair(length, ec);
  };
  auto stating = blocking(up, std::move(stat));
  const auto [length, ec] = co_await std::move(stating);
  if (ec) co_return std::unexpected(fail(UploadFailureReason::file_unavailable, detail::upload_text(job.path.string(), ": ", ec.message())));
  // A changed size means the content is no longer what was hashed, so nothing is sent. A change
  // that keeps the size is not noticed here.
  if (length != job.size_bytes) {
    co_return std::unexpected(fail(UploadFailureReason::file_unavailable,
                                   detail::upload_text(job.path.string(), " is ", length, " bytes, indexed as ", job.size_bytes)));
  }
  UploadCompleted completed{job.media_id, job.source_content_hash, job.size_bytes};
  std::expected<void, UploadFailure> result;
  // A job without a protocol takes the plain PUT; an unknown protocol is refused rather than sent
  // in a form the service may not expect.
  if (!job.upload_protocol) {
    auto putting = plain_put(up);
    result = co_await std::move(putting);
  } else if (*job.upload_protocol == kUploadProtocolV1) {
    auto uploading = protocol_upload(up);
    result = co_await std::move(uploading);
  } else {
    result = std::unexpected(fail(UploadFailureReason::upload_unsupported, detail::upload_text("upload_protocol ", *job.upload_protocol)));
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return completed;
}

// Sends an event unless the channel is closed or the run ends first.
asio::awaitable<void> send_event(core::Sender<UploadEvent> events, UploadEvent event, core::CancelToken token) {
  auto sending = events.send(std::move(event));
  auto cancelled = core::on_cancelled(token);
  auto ended_op = core::first_of<"sent", "stop">(std::move(sending), std::move(cancelled));
  auto ended = co_await std::move(ended_op);
  // A closed channel or a stop means the run is ending: nobody is left to
  // take the event.
  (void)ended;
}

asio::awaitable<void> report_failure(UploadExecutorConfig c, UploadJob job, UploadFailure failure,
                                     core::CancelToken token) {
  // A superseded upload leaves the board and the events alone, because the newer job for the same
  // id is queued and will report for itself.
  if (failure.silent) co_return;
  const std::string_view reason = reason_word(failure.reason);
  if (failure.detail.empty()) {
    log::warn(kUploadLogTarget, "upload failed",
              {{"media_id", job.media_id}, {"reason", reason}, {"error", failure.message}});
  } else {
    log::warn(kUploadLogTarget, "upload failed",
              {{"media_id", job.media_id}, {"reason", reason}, {"error", failure.message}, {"detail", failure.detail}});
  }
  // The board is set before the event goes out, so whoever reacts to the event already finds the
  // failure there. The board gets the message, the event only the reason's word.
  c.board->set_upload_status(job.media_id, UploadFailedStatus{failure.message});
  auto sending = send_event(c.events, UploadFailedEvent{job.media_id, std::string(reason)}, token);
  co_await std::move(sending);
}

}  // namespace

std::expected<net::HttpClientPtr, net::HttpBuildError> build_upload_client() {
  // Limits the connecting only; the time for sending and answering is watched by
  // send_with_stall_watchdog, so a large file has no fixed total limit.
  return net::http_client_builder().connect_timeout(std::chrono::seconds(30)).build();
}

namespace {

UploadPtr make_upload(net::HttpClientPtr client, UploadExecutorConfig config, UploadJob job) {
  auto up = std::make_shared<Upload>(Upload{std::move(client), std::move(config), std::move(job), {}, {}});
  // Starts as the job's own URL and is replaced by supersede_check when a newer grant arrives.
  up->url = up->job.upload_url;
  return up;
}

// The upload is dropped where it stands at a stop; the parts it has sent
// are kept. A pool that has shut down first takes them with it: the record
// on disk then lacks at most what the write rule lets it lack.
asio::awaitable<void> write_record_at_stop(UploadPtr up) {
  HeldRecord& held = up->held;
  if (!held.record || !held.unsaved) co_return;
  held.unsaved = false;
  auto persist = [dir = up->config.state_dir, record = *held.record] { persist_resume_record(dir, record); };
  // Goes to the pool directly and not through blocking(), which would turn a shutdown of the pool
  // into an exception; here that case must end quietly.
  auto persisting = up->config.pool->run(std::move(persist));
  const std::expected<void, core::TaskFailure> persisted = co_await std::move(persisting);
  if (!persisted && persisted.error().is_cancelled()) co_return;  // the run is ending
  if (!persisted) persisted.error().rethrow();
}

}  // namespace

// Runs a single job outside the executor's loop. Progress still shows on the board, but setting
// the final status, sending events and writing the record at a stop are the loop's work and do not
// happen here.
asio::awaitable<std::expected<UploadCompleted, UploadFailure>> upload_with_retries(net::HttpClientPtr client,
                                                                                   UploadExecutorConfig config,
                                                                                   UploadJob job) {
  auto running = upload_one(make_upload(std::move(client), std::move(config), std::move(job)));
  co_return co_await std::move(running);
}

// Takes jobs one after another until the token is cancelled or the queue gives none. A failed
// upload is reported and the loop goes on; an exception, such as a failed job on the resume
// records, leaves the loop and ends the task.
asio::awaitable<void> run_upload_executor(UploadExecutorConfig config, core::CancelToken token) {
  std::expected<net::HttpClientPtr, net::HttpBuildError> client =
      config.make_client ? config.make_client() : build_upload_client();
  // Not the end of the run: the loop below still takes jobs, so that each gets its failure
  // reported.
  if (!client) log::error(kUploadLogTarget, "upload executor: HTTP client build failed", {{"error", client.error().message}});
  if (client && config.state_dir) {
    // Old records are removed once, before the first job, so pruning cannot run beside an upload
    // of this executor that writes them.
    auto prune = [folder = *config.state_dir / "uploads", now = unix_now_ms(config.time->wall_now())] {
      prune_resume_records(folder, now);
    };
    auto pruning = config.pool->run(std::move(prune));
    const std::expected<void, core::TaskFailure> pruned = co_await std::move(pruning);
    if (!pruned && pruned.error().is_cancelled()) co_return;  // the run is ending
    if (!pruned) pruned.error().rethrow();
  }
  for (;;) {
    auto next = config.jobs.next_upload(token);
    std::optional<UploadJob> job = co_await std::move(next);
    if (!job) co_return;
    config.board->set_upload_status(job->media_id, UploadQueued{});
    if (!client) {
      // Without a client no job can run; each is answered instead of left queued.
      UploadFailure failure = fail(UploadFailureReason::transport_exhausted,
                                   detail::upload_text("HTTP client build failed: ", client.error().message));
      auto reporting = report_failure(config, *job, std::move(failure), token);
      co_await std::move(reporting);
      continue;
    }
    // The client and the configuration are copied for the job, since the loop needs both again for
    // the next one.
    UploadPtr up = make_upload(*client, config, *job);
    auto uploading = upload_one(up);
    auto cancelled = core::on_cancelled(token);
    // When the stop wins, the upload is destroyed where it waits, and the guard in its watchdog
    // aborts a request under way. `up` is held here, so its record can still be written.
    auto raced_op = core::first_of<"uploaded", "stop">(std::move(uploading), std::move(cancelled));
    auto raced = co_await std::move(raced_op);
    if (raced.is<"stop">()) {
      auto writing = write_record_at_stop(up);
      co_await std::move(writing);
      co_return;
    }
    std::expected<UploadCompleted, UploadFailure>& result = raced.get<"uploaded">();
    if (result) {
      // As with a failure, the board changes before the event is sent.
      config.board->set_upload_status(job->media_id, UploadDone{});
      auto sending = send_event(config.events, std::move(*result), token);
      co_await std::move(sending);
    } else {
      auto reporting = report_failure(config, *job, std::move(result.error()), token);
      co_await std::move(reporting);
    }
    // The token may have been cancelled while the event was being sent, which ends that wait
    // early; this keeps the loop from asking for another job.
    if (token.is_cancelled()) co_return;
  }
}

// The caller gets the task and with it any exception the run ends with.
core::Task<void> spawn_upload_executor(asio::any_io_executor ex, UploadExecutorConfig config, core::CancelToken token) {
  return core::spawn(std::move(ex), run_upload_executor(std::move(config), std::move(token)));
}

}  // namespace lw::media
