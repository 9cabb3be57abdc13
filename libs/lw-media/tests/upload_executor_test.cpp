// The upload executor and intake against the fake upload endpoints on
// loopback: every form, resumption, retries, stalls, supersede and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "lw/core/read_only_file.hpp"
#include "lw/net/http_client.hpp"
#include "lw/wire/parse.hpp"
#include "upload_rig.hpp"
#include "upload_text.hpp"

namespace lw::media {
namespace {

using namespace std::chrono_literals;
using fakes::UploadFault;
using fakes::UploadRoute;
using testing::UploadRig;
using R = UploadFailureReason;
using K = UploadFault::Kind;

constexpr std::uint64_t kPart = 4096;

UploadCompleted completed_of(const UploadJob& job) { return {job.media_id, job.source_content_hash, job.size_bytes}; }

std::vector<std::string> targets_of(const fakes::UploadServer& server, UploadRoute route) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.route == route) out.push_back(r.target);
  return out;
}

// No log line of a run ever shows a grant URL's signature.
void expect_no_secret(const UploadRig& rig) {
  for (const auto& record : rig.capture.records())
    for (const auto& [name, value] : record.fields) EXPECT_EQ(value.find("secret"), std::string::npos) << record.message;
}

struct FormCase {
  const char* name;
  std::size_t size;
  std::size_t puts, parts;  // requests expected on each route
};
class UploadForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(UploadForms, Succeed) {
  const FormCase& c = GetParam();
  UploadRig rig({.part_size = kPart});
  rig.start();
  const UploadJob job = rig.job("m1", c.size, kPart);
  rig.expect_uploaded(job);
  EXPECT_EQ(rig.server.count(UploadRoute::put_object), c.puts);
  EXPECT_EQ(rig.server.count(UploadRoute::put_part), c.parts);
  EXPECT_EQ(rig.board->upload_board_snapshot().at(0).second, UploadStatus(UploadDone{}));
  EXPECT_FALSE(load_resume_record(rig.state_dir(), job.source_content_hash));
  for (const auto& target : targets_of(rig.server, UploadRoute::put_part))
    EXPECT_TRUE(target.ends_with("?sig=secret-signature")) << target;
  expect_no_secret(rig);
}
INSTANTIATE_TEST_SUITE_P(Sizes, UploadForms,
                         ::testing::Values(FormCase{"exactly_one_part_is_single", kPart, 1, 0},
                                           FormCase{"three_parts", 3 * kPart, 0, 3},
                                           FormCase{"one_byte_more_is_a_fourth_part", 3 * kPart + 1, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UploadExecutor, PlainPutGoesToTheUrlAsGiven) {
  UploadRig rig;
  rig.start();
  rig.expect_uploaded(rig.job("plain", 10000, std::nullopt, std::nullopt));
}

TEST(UploadExecutor, PlainPutRefusedTwiceWithoutWait) {
  UploadRig rig;
  rig.server.fault_always(UploadRoute::put_object, {.status = 403, .body = R"({"error":"grant_expired"})"});
  rig.start();
  const auto before = rig.time.steady_now();
  rig.jobs.enqueue_upload(rig.job("plain", 100, std::nullopt, std::nullopt));
  auto event = rig.next_event(0s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "transport_exhausted");
  EXPECT_EQ(rig.time.steady_now(), before);
  const auto attempts = rig.lines("upload attempt failed");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].field("attempt"), "0");
  EXPECT_EQ(attempts[1].field("attempt"), "1");
  EXPECT_EQ(attempts[1].field("error"), "PUT returned 403");
  EXPECT_EQ(rig.board->upload_board_snapshot().at(0).second, UploadStatus(UploadFailedStatus{"PUT returned 403"}));
}

// A grant URL's signature shows in no failure text, also when the client's
// own error names the target.
TEST(UploadExecutor, FailureTextsNeverCarryTheGrantQuery) {
  UploadRig rig;
  rig.start();
  UploadJob job = rig.job("closed", 100, std::nullopt, std::nullopt);
  job.upload_url = "http://127.0.0.1:1/up/" + job.source_content_hash + "?sig=secret-signature";
  rig.jobs.enqueue_upload(job);
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "transport_exhausted");
  const auto failed = rig.lines("upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].field("error")->starts_with("request failed: ")) << *failed[0].field("error");
  const auto board = rig.board->upload_board_snapshot();
  EXPECT_EQ(std::get<UploadFailedStatus>(board.at(0).second).error.find("secret"), std::string::npos);
  expect_no_secret(rig);
}

struct RefusalCase {
  const char* name;
  std::optional<std::uint64_t> part;
  std::optional<std::string> protocol;
  std::string url_suffix;  // replaces the grant URL's tail after the hash when set
  std::string message;
};
class UploadRefusals : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(UploadRefusals, FailWithoutARequest) {
  const RefusalCase& c = GetParam();
  UploadRig rig;
  rig.start();
  UploadJob job = rig.job("m", 100, c.part, c.protocol);
  if (!c.url_suffix.empty()) job.upload_url = rig.server.base_url(job.source_content_hash) + c.url_suffix;
  rig.jobs.enqueue_upload(job);
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "upload_unsupported");
  ASSERT_EQ(rig.lines("upload failed").size(), 1u);
  EXPECT_EQ(rig.lines("upload failed")[0].field("error"), c.message);
  EXPECT_TRUE(rig.server.requests().empty());
}
INSTANTIATE_TEST_SUITE_P(
    Grants, UploadRefusals,
    ::testing::Values(RefusalCase{"part_size_zero", 0, "lw.upload.v1", "", "grant without part_size_bytes"},
                      RefusalCase{"part_size_absent", std::nullopt, "lw.upload.v1", "", "grant without part_size_bytes"},
                      RefusalCase{"protocol_case", 10, "LW.upload.v1", "", "upload_protocol LW.upload.v1"},
                      RefusalCase{"hash_then_slash", 10, "lw.upload.v1", "/", "grant URL is not for this file's hash"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadExecutor, FileChangedSinceIndexingIsUnavailable) {
  UploadRig rig;
  rig.start();
  const UploadJob job = rig.job("grown", 100, kPart);
  std::ofstream(job.path, std::ios::app) << "more";
  rig.jobs.enqueue_upload(job);
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "file_unavailable");
  EXPECT_EQ(rig.lines("upload failed").at(0).field("error"), job.path.string() + " is 104 bytes, indexed as 100");
}

// A blocking job that fails to open the file gives the fixed text; what it
// threw is kept for the log line.
TEST(UploadExecutor, FailedOpenJobSaysBackgroundTaskFailed) {
  const core::TaskFailure threw = core::TaskFailure::threw(std::make_exception_ptr(std::runtime_error("no memory")));
  EXPECT_EQ(detail::open_job_failure("/media/carol.mp3", threw),
            (UploadFailure{.message = "open /media/carol.mp3: background task failed",
                           .detail = "no memory",
                           .reason = R::file_unavailable}));
}

TEST(UploadExecutor, FileGrowingDuringMultipartUploadSendsTheIndexedBytes) {
  UploadRig rig({.part_size = kPart});
  const UploadJob job = rig.job("growing", 2 * kPart + 7, kPart);
  rig.server.on_request([path = job.path](const fakes::UploadRequestRecord& r) {
    if (r.route == UploadRoute::put_part && r.part == 1) std::ofstream(path, std::ios::app) << "appended while uploading";
  });
  rig.start();
  rig.expect_uploaded(job);
}

// Parts 1 and 3 of 4 are held on the service and in the record: a later
// grant sends parts 2 and 4, in this order, with the board counting from the
// parts already there.
TEST(UploadExecutor, ResumesWithHeldPartsOnly) {
  UploadRig rig({.part_size = kPart});
  const UploadJob job = rig.job("resume", 3 * kPart + 100, kPart);
  // A first grant ends after part 1 (the second part answer is a refusal).
  rig.server.fault(UploadRoute::put_part, 2, {.status = 403, .body = R"({"error":"grant_expired"})"});
  rig.start();
  rig.jobs.enqueue_upload(job);
  auto first = rig.next_event();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 1u);
  EXPECT_EQ(std::get<UploadFailedEvent>(*first).reason, "grant_expired");
  rig.stop();
  std::optional<ResumeRecord> record = load_resume_record(rig.state_dir(), job.source_content_hash);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->etags.size(), 1u);
  // Part 3 reaches the service by another way; the record learns it.
  auto client = net::http_client_builder().build();
  ASSERT_TRUE(client);
  std::string part3 = testing::pattern_bytes(3 * kPart + 100).substr(2 * kPart, kPart);
  auto put = (*client)->send(net::HttpRequest{.method = "PUT",
                                              .url = rig.server.base_url(job.source_content_hash) + "/mpu/" + record->upload_id + "/3",
                                              .body = part3});
  ASSERT_TRUE(put && put->status == 200);
  auto answer = wire::parse(put->body, {.max_bytes = 1000, .max_elements = 10});
  ASSERT_TRUE(answer && answer->find("etag"));
  record->etags[3] = answer->find("etag")->as_string();
  persist_resume_record(rig.state_dir(), *record);

  std::vector<std::pair<std::uint64_t, UploadStatus>> seen;
  std::mutex seen_mutex;
  rig.server.on_request([&](const fakes::UploadRequestRecord& r) {
    if (r.route != UploadRoute::put_part) return;
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(r.part, rig.board->upload_board_snapshot().at(0).second);
  });
  const std::size_t parts_before = rig.server.count(UploadRoute::put_part);
  rig.start();
  rig.jobs.enqueue_upload(job);
  auto second = rig.next_event();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->index(), 0u) << rig.lines("upload failed").back().field("error").value_or("");
  EXPECT_EQ(std::get<UploadCompleted>(*second), completed_of(job));
  EXPECT_EQ(rig.server.count(UploadRoute::create), 1u);
  EXPECT_EQ(rig.server.count(UploadRoute::put_part) - parts_before, 2u);
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 2u);
  EXPECT_EQ(seen[1].first, 4u);
  ASSERT_EQ(seen[0].second.index(), 1u);
  ASSERT_EQ(seen[1].second.index(), 1u);
  const auto& at2 = std::get<UploadUploading>(seen[0].second);
  const auto& at4 = std::get<UploadUploading>(seen[1].second);
  EXPECT_GE(at2.sent_bytes, 2 * kPart);
  EXPECT_LE(at2.sent_bytes, 3 * kPart);
  EXPECT_GE(at4.sent_bytes, 3 * kPart);
  EXPECT_EQ(at4.total_bytes, 3 * kPart + 100);
  EXPECT_FALSE(load_resume_record(rig.state_dir(), job.source_content_hash));
}

// ---------------------------------------------------------------- record pacing

// The etags of the record on disk as each part and the complete request
// reach the service, in order. Part `hold_at` (when not 0) is held at the
// fake until released, so that the test can move virtual time or stop the
// executor meanwhile.
struct RecordWatch {
  std::uint64_t hold_at = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> etags;
  bool arrived = false, released = false;

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool has_arrived() {
    std::lock_guard lock(mutex);
    return arrived;
  }
  std::vector<std::size_t> seen() {
    std::lock_guard lock(mutex);
    return etags;
  }
};

void watch_records(UploadRig& rig, const UploadJob& job, RecordWatch& watch) {
  rig.server.on_request([&rig, &watch, hash = job.source_content_hash](const fakes::UploadRequestRecord& r) {
    if (r.route != UploadRoute::put_part && r.route != UploadRoute::complete) return;
    const std::optional<ResumeRecord> record = load_resume_record(rig.state_dir(), hash);
    std::unique_lock lock(watch.mutex);
    watch.etags.push_back(record ? record->etags.size() : 0);
    if (r.route != UploadRoute::put_part || r.part != watch.hold_at) return;
    watch.arrived = true;
    watch.changed.wait(lock, [&] { return watch.released; });
  });
}

// Starts the executor on an upload of `size` one-byte parts whose complete
// request is refused (the record then stays), and drives it until the held
// part has reached the fake.
UploadJob start_until_held(UploadRig& rig, std::string media_id, std::size_t size, RecordWatch& watch) {
  const UploadJob job = rig.job(std::move(media_id), size, 1);
  watch_records(rig, job, watch);
  rig.server.fault(UploadRoute::complete, 1, {.status = 403, .body = R"({"error":"grant_expired"})"});
  rig.start();
  rig.jobs.enqueue_upload(job);
  EXPECT_TRUE(rig.drive_until([&] { return watch.has_arrived(); }, 0s));
  return job;
}

struct RecordPacingCase {
  const char* name;
  std::uint64_t part;
  std::size_t size;  // the file's, written whole in the test
  std::uint64_t every_bytes;
  std::vector<std::size_t> etags_seen;  // on disk at each part request, then at the complete request
};
void PrintTo(const RecordPacingCase& c, std::ostream* os) { *os << c.name; }
class UploadRecordPacing : public ::testing::TestWithParam<RecordPacingCase> {};

// With the clock standing still, the record is rewritten once per
// `record_every_bytes` of parts and once more before the complete request,
// however small the granted parts; the complete request is refused, so the
// record stays with every part.
TEST_P(UploadRecordPacing, RewritesAtMostOncePerByteBudget) {
  const RecordPacingCase& c = GetParam();
  UploadRig rig({.part_size = c.part});
  const UploadJob job = rig.job("paced", c.size, c.part);
  RecordWatch watch;
  watch_records(rig, job, watch);
  rig.server.fault(UploadRoute::complete, 1, {.status = 403, .body = R"({"error":"grant_expired"})"});
  UploadExecutorConfig config = rig.config();
  config.record_every_bytes = c.every_bytes;
  rig.start(config);
  rig.jobs.enqueue_upload(job);
  auto event = rig.next_event(0s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "grant_expired");
  EXPECT_EQ(watch.seen(), c.etags_seen);
  const std::optional<ResumeRecord> record = load_resume_record(rig.state_dir(), job.source_content_hash);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->etags.size(), c.etags_seen.back());
}
INSTANTIATE_TEST_SUITE_P(
    Parts, UploadRecordPacing,
    ::testing::Values(
        RecordPacingCase{"one_byte_parts_wait_for_the_end", 1, 12, 4u << 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}},
        RecordPacingCase{"one_byte_parts_every_four_bytes", 1, 12, 4, {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12}},
        RecordPacingCase{"parts_of_the_budget_each", kPart, 3 * kPart + 1, kPart, {0, 1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// One-byte parts on a clock that moves: the part answered once 5 s have
// passed since the record's last write rewrites it; then the byte budget
// holds again until the end.
TEST(UploadExecutor, RecordIsRewrittenOnceItsIntervalHasPassed) {
  UploadRig rig({.part_size = 1});
  RecordWatch watch{.hold_at = 3};
  start_until_held(rig, "timed", 8, watch);
  rig.time.advance(rig.io, 5s);
  watch.release();
  auto event = rig.next_event(0s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "grant_expired");
  EXPECT_EQ(watch.seen(), (std::vector<std::size_t>{0, 0, 0, 3, 3, 3, 3, 3, 8}));
}

// A stop while a part is on its way drops that part and keeps every part
// confirmed before it, although the byte budget was not reached.
TEST(UploadExecutor, StopWritesTheRecordOfTheConfirmedParts) {
  UploadRig rig({.part_size = 1});
  RecordWatch watch{.hold_at = 5};
  const UploadJob job = start_until_held(rig, "stopped", 8, watch);
  rig.token.cancel();
  const bool ended = rig.drive_until([&] { return rig.task->is_finished(); }, 0s);
  watch.release();
  ASSERT_TRUE(ended);
  const std::optional<ResumeRecord> record = load_resume_record(rig.state_dir(), job.source_content_hash);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->etags.size(), 4u);
  EXPECT_EQ(watch.seen(), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
}

// The board as each request of a multipart upload reaches the service:
// queued during the create, counting from each part's base, and holding the
// last part's figures during the complete.
TEST(UploadExecutor, BoardFollowsTheUpload) {
  UploadRig rig({.part_size = kPart});
  const UploadJob job = rig.job("board", kPart + 10, kPart);
  std::mutex mutex;
  std::vector<std::pair<UploadRoute, UploadStatus>> seen;
  rig.server.on_request([&](const fakes::UploadRequestRecord& r) {
    std::lock_guard lock(mutex);
    seen.emplace_back(r.route, rig.board->upload_board_snapshot().at(0).second);
  });
  rig.start();
  rig.expect_uploaded(job);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(UploadRoute::create, UploadStatus(UploadQueued{})));
  const auto& part1 = std::get<UploadUploading>(seen[1].second);
  EXPECT_LE(part1.sent_bytes, kPart);
  EXPECT_EQ(part1.total_bytes, kPart + 10);
  const auto& part2 = std::get<UploadUploading>(seen[2].second);
  EXPECT_GE(part2.sent_bytes, kPart);
  EXPECT_EQ(seen[3], std::make_pair(UploadRoute::complete, UploadStatus(UploadUploading{kPart + 10, kPart + 10})));
  EXPECT_EQ(rig.board->upload_board_snapshot().at(0).second, UploadStatus(UploadDone{}));
  EXPECT_FALSE(rig.board->any_upload_active());
}

TEST(UploadExecutor, AlreadyPresentEndsWithoutParts) {
  UploadRig rig({.part_size = kPart});
  rig.start();
  const UploadJob job = rig.job("present", 2 * kPart, kPart);
  rig.jobs.enqueue_upload(job);
  ASSERT_TRUE(rig.next_event());
  const std::size_t parts = rig.server.count(UploadRoute::put_part);
  rig.jobs.enqueue_upload(job);
  auto again = rig.next_event();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<UploadCompleted>(*again), completed_of(job));
  EXPECT_EQ(rig.server.count(UploadRoute::create), 2u);
  EXPECT_EQ(rig.server.count(UploadRoute::put_part), parts);
  EXPECT_FALSE(load_resume_record(rig.state_dir(), job.source_content_hash));
}

TEST(UploadExecutor, WorkerPartSizeMismatchIsRejectedWithoutRecord) {
  UploadRig rig({.part_size = 2 * kPart});
  rig.start();
  const UploadJob job = rig.job("mismatch", 3 * kPart, kPart);
  rig.jobs.enqueue_upload(job);
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "upload_rejected");
  EXPECT_EQ(rig.lines("upload failed").at(0).field("error"), "worker part size 8192 != granted 4096");
  EXPECT_EQ(rig.server.count(UploadRoute::create), 1u);
  EXPECT_FALSE(load_resume_record(rig.state_dir(), job.source_content_hash));
}

struct AnswerCase {
  const char* name;
  UploadFault fault;
  std::size_t sends;
  std::string reason, message_prefix;
};
class UploadAnswers : public ::testing::TestWithParam<AnswerCase> {};

// A single protocol PUT answered the same way every time. A retryable answer
// is sent six times, with five retry lines (attempts 1 to 5, growing
// delays), then fails with transport_exhausted; any other fails at once.
TEST_P(UploadAnswers, SendsThenFails) {
  const AnswerCase& c = GetParam();
  UploadRig rig;
  rig.server.fault_always(UploadRoute::put_object, c.fault);
  rig.start();
  rig.jobs.enqueue_upload(rig.job("m", 1000, kPart));
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, c.reason);
  EXPECT_EQ(rig.server.count(UploadRoute::put_object), c.sends);
  const auto retries = rig.lines("upload request failed; retrying");
  ASSERT_EQ(retries.size(), c.sends - 1);
  const std::vector<std::pair<int, int>> ranges = {{2000, 4000}, {4000, 8000}, {8000, 16000}, {16000, 32000}, {30000, 60000}};
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i].field("attempt"), std::to_string(i + 1));
    const int delay = std::stoi(*retries[i].field("delay_ms"));
    EXPECT_GE(delay, ranges[i].first);
    EXPECT_LT(delay, ranges[i].second);
  }
  const auto failed = rig.lines("upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].field("error")->starts_with(c.message_prefix)) << *failed[0].field("error");
  expect_no_secret(rig);
}
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadAnswers,
    ::testing::Values(
        AnswerCase{"service_unavailable", {.status = 503, .body = R"({"error":"busy"})"}, 6, "transport_exhausted", "503 busy"},
        AnswerCase{"service_unavailable_no_record", {.status = 503, .body = "<html>"}, 6, "transport_exhausted", "503 "},
        AnswerCase{"empty_2xx", {.status = 200}, 6, "transport_exhausted", "answer: EOF while parsing a value"},
        AnswerCase{"non_json_2xx", {.status = 200, .body = "ok"}, 6, "transport_exhausted", "answer: expected"},
        AnswerCase{"closed_mid_request", {.kind = K::close_mid_request, .read_bytes = 10}, 6, "transport_exhausted",
                   "request failed: "},
        AnswerCase{"grant_expired", {.status = 403, .body = R"({"error":"grant_expired"})"}, 1, "grant_expired",
                   "403 grant_expired"},
        AnswerCase{"upload_not_found", {.status = 404, .body = R"({"error":"upload_not_found"})"}, 1,
                   "transport_exhausted", "404 upload_not_found"},
        AnswerCase{"checksum", {.status = 400, .body = R"({"error":"checksum_mismatch"})"}, 1, "checksum_mismatch",
                   "400 checksum_mismatch"},
        AnswerCase{"too_large_early", {.kind = K::early_answer, .status = 413, .body = R"({"error":"big"})"}, 1,
                   "too_large", "413 big"}),
    [](const auto& info) { return std::string(info.param.name); });

// The service forgot the multipart upload: start over once, and when it is
// forgotten again give it up (DELETE) and drop the record.
TEST(UploadExecutor, UploadNotFoundRestartsOnceThenAborts) {
  UploadRig rig({.part_size = kPart});
  rig.server.fault_always(UploadRoute::put_part, {.status = 404, .body = R"({"error":"upload_not_found"})"});
  rig.start();
  const UploadJob job = rig.job("m", 2 * kPart, kPart);
  rig.jobs.enqueue_upload(job);
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadFailedEvent>(*event).reason, "transport_exhausted");
  EXPECT_EQ(rig.server.count(UploadRoute::create), 2u);
  EXPECT_EQ(rig.server.count(UploadRoute::put_part), 2u);
  EXPECT_EQ(rig.server.count(UploadRoute::abort), 1u);
  EXPECT_EQ(rig.server.open_uploads(), 1u);  // the first, forgotten by the restart
  EXPECT_FALSE(load_resume_record(rig.state_dir(), job.source_content_hash));
  const auto aborts = targets_of(rig.server, UploadRoute::abort);
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_TRUE(aborts[0].ends_with("/mpu/u2?sig=secret-signature")) << aborts[0];
}

struct StallCase {
  const char* name;
  UploadFault fault;
  std::size_t size;
  std::string message;  // "stalled for " followed by seconds in [low, high), or an exact text
  int low, high;
};
class UploadStalls : public ::testing::TestWithParam<StallCase> {};

// The first send stalls in one of three ways; the watchdog ends it after the
// limit of its phase and the retry goes through. Virtual time moves only
// while the first attempt is stalled and to the end of the back-off: a
// request on its way to the fake (a loaded machine can take tens of
// milliseconds) must not see its watchdog's time pass.
TEST_P(UploadStalls, WatchdogEndsTheAttempt) {
  const StallCase& c = GetParam();
  UploadRig rig({.receive_buffer = 4096});
  rig.server.fault(UploadRoute::put_object, 1, c.fault);
  UploadExecutorConfig config = rig.config();
  config.send_stall_limit = 20s;
  config.answer_stall_limit = 60s;
  rig.start(config);
  const UploadJob job = rig.job("m", c.size, c.size);
  rig.jobs.enqueue_upload(job);
  ASSERT_TRUE(rig.drive_until([&] { return rig.server.count(UploadRoute::put_object) == 1; }, 0s));
  ASSERT_TRUE(rig.drive_until([&] { return rig.lines("upload request failed; retrying").size() == 1; }));
  // The back-off is the only wait left (its line gives it in whole ms).
  const core::SteadyTime failed_at = rig.time.steady_now();
  const auto backoff = std::chrono::milliseconds(
      std::stoi(*rig.lines("upload request failed; retrying").at(0).field("delay_ms")));
  ASSERT_TRUE(rig.drive_until(
      [&] {
        const auto due = rig.time.next_deadline();
        return rig.time.sleepers() == 1 && due >= failed_at + backoff && due < failed_at + backoff + 1ms;
      },
      0s));
  rig.time.advance(rig.io, *rig.time.next_deadline() - failed_at);
  auto event = rig.next_event(0s);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadCompleted>(*event), completed_of(job));
  const auto retries = rig.lines("upload request failed; retrying");
  ASSERT_EQ(retries.size(), 1u);
  const std::string error = *retries[0].field("error");
  if (c.low == 0) {
    EXPECT_EQ(error, c.message);
  } else {
    ASSERT_TRUE(error.starts_with("stalled for ")) << error;
    const int seconds = std::stoi(error.substr(12));
    EXPECT_GE(seconds, c.low) << error;
    EXPECT_LT(seconds, c.high) << error;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Kinds, UploadStalls,
    ::testing::Values(StallCase{"send", {.kind = K::stop_reading, .read_bytes = 0}, 24u << 20, "", 20, 27},
                      StallCase{"answer", {.kind = K::never_answer}, 1000, "", 60, 67},
                      StallCase{"answer_body", {.kind = K::stalled_body, .status = 200, .body = R"({"ok":true})"}, 1000,
                                "answer body stalled", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts the executor on a job whose first PUT (or every PUT) is answered
// 503 and drives it until it sleeps before its first retry.
UploadJob start_waiting_to_retry(UploadRig& rig, bool every_put) {
  if (every_put) {
    rig.server.fault_always(UploadRoute::put_object, {.status = 503});
  } else {
    rig.server.fault(UploadRoute::put_object, 1, {.status = 503});
  }
  rig.start();
  const UploadJob job = rig.job("m", 1000, kPart);
  rig.jobs.enqueue_upload(job);
  EXPECT_TRUE(rig.drive_until([&] { return rig.lines("upload request failed; retrying").size() == 1; }, 0s));
  return job;
}

// While the upload waits to retry, a newer grant of the same upload moves
// it to the newer URL; one for other content ends it silently and runs
// after the jobs queued before it.
TEST(UploadExecutor, SupersedeBySameUploadMovesToTheNewUrl) {
  UploadRig rig;
  const UploadJob job = start_waiting_to_retry(rig, false);
  UploadJob newer = job;
  newer.upload_url = rig.server.base_url(job.source_content_hash) + "?sig=renewed";
  newer.expires_at_ms = 99;
  rig.jobs.enqueue_upload(newer);
  auto event = rig.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<UploadCompleted>(*event), completed_of(job));
  const auto targets = targets_of(rig.server, UploadRoute::put_object);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_TRUE(targets[1].ends_with("?sig=renewed"));
  EXPECT_EQ(rig.jobs.size(), 0u);
}

TEST(UploadExecutor, SupersedeByOtherContentEndsSilently) {
  UploadRig rig;
  const UploadJob job = start_waiting_to_retry(rig, false);
  const UploadJob other = rig.job("other", 500, kPart);
  const UploadJob newer = rig.job("m", 700, kPart, std::string(kUploadProtocolV1), 2);
  rig.jobs.enqueue_upload(other);
  rig.jobs.enqueue_upload(newer);
  auto first = rig.next_event();
  auto second = rig.next_event();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<UploadCompleted>(*first), completed_of(other));
  EXPECT_EQ(std::get<UploadCompleted>(*second), completed_of(newer));
  EXPECT_TRUE(rig.lines("upload failed").empty());
  EXPECT_FALSE(rig.server.has_object(job.source_content_hash));
}

TEST(UploadExecutor, CancelDuringRetrySleepEndsAtOnce) {
  UploadRig rig;
  start_waiting_to_retry(rig, true);
  rig.token.cancel();
  ASSERT_TRUE(rig.drive_until([&] { return rig.task->is_finished(); }, 0s));
  EXPECT_FALSE(rig.events.receiver.try_recv());
  EXPECT_EQ(rig.server.count(UploadRoute::put_object), 1u);
}

TEST(UploadExecutor, ClientBuildFailureFailsEveryJob) {
  UploadRig rig;
  UploadExecutorConfig config = rig.config();
  config.make_client = [] { return std::expected<net::HttpClientPtr, net::HttpBuildError>(std::unexpected(net::HttpBuildError{"no TLS roots"})); };
  rig.start(config);
  rig.jobs.enqueue_upload(rig.job("a", 10, kPart));
  rig.jobs.enqueue_upload(rig.job("b", 10, kPart));
  for (const char* id : {"a", "b"}) {
    auto event = rig.next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<UploadFailedEvent>(*event), (UploadFailedEvent{id, "transport_exhausted"}));
  }
  ASSERT_EQ(rig.lines("upload executor: HTTP client build failed").size(), 1u);
  EXPECT_EQ(rig.lines("upload failed").at(0).field("error"), "HTTP client build failed: no TLS roots");
  EXPECT_TRUE(rig.server.requests().empty());
}

// ---------------------------------------------------------------- intake

struct IntakeRig {
  boost::asio::io_context io;
  core::BlockingPool pool{2};
  UploadQueue<QueuedGrant> requests;
  UploadQueue<UploadJob> jobs;
  core::Channel<UploadEvent> events = core::Channel<UploadEvent>::bounded(8);
  core::CancelToken token;
  log::ScopedCapture capture;
  core::Task<void> task;

  explicit IntakeRig(MediaLookup lookup) {
    task = spawn_upload_intake(io.get_executor(),
                               UploadIntakeConfig{.requests = requests, .lookup = std::move(lookup), .jobs = jobs,
                                                  .events = events.sender, .pool = &pool},
                               token);
  }
  ~IntakeRig() {
    token.cancel();
    run_until([&] { return task.is_finished(); });
  }
  template <class Pred>
  bool run_until(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) {
      io.restart();
      io.run_for(1ms);
    }
    return pred();
  }
};

const std::string kLocalHash = std::string(63, 'a') + "b";

TEST(UploadIntake, GrantsBecomeJobsOrRefusals) {
  IntakeRig rig([](const std::string& id) -> std::optional<LocalMedia> {
    if (id == "unknown") return std::nullopt;
    return LocalMedia{"/media/" + id, kLocalHash, 42};
  });
  rig.requests.enqueue_upload(QueuedGrant{.part_size_bytes = 7, .media_id = "known", .upload_url = "u1", .expires_at_ms = 5});
  rig.requests.enqueue_upload(QueuedGrant{.media_id = "unknown", .upload_url = "u2"});
  rig.requests.enqueue_upload(QueuedGrant{.media_id = "changed", .upload_url = "u3", .source_content_hash = std::string(63, 'a') + "B"});
  rig.requests.enqueue_upload(QueuedGrant{.media_id = "same", .upload_url = "u4", .source_content_hash = kLocalHash, .upload_protocol = "p"});
  std::vector<UploadEvent> events;
  ASSERT_TRUE(rig.run_until([&] {
    while (auto e = rig.events.receiver.try_recv()) events.push_back(*e);
    return events.size() == 2 && rig.jobs.size() == 2;
  }));
  EXPECT_EQ(std::get<UploadFailedEvent>(events[0]), (UploadFailedEvent{"unknown", "file_unavailable"}));
  EXPECT_EQ(std::get<UploadFailedEvent>(events[1]), (UploadFailedEvent{"changed", "file_unavailable"}));
  auto known = rig.jobs.take_upload("known");
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (UploadJob{.part_size_bytes = 7, .media_id = "known", .path = "/media/known", .upload_url = "u1",
                               .source_content_hash = kLocalHash, .size_bytes = 42, .expires_at_ms = 5}));
  EXPECT_EQ(rig.jobs.take_upload("same")->upload_protocol, "p");
  EXPECT_EQ(rig.capture.count("upload requested for unknown media"), 1u);
  const auto changed = rig.capture.with_message("upload requested for a file that has since changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].field("requested"), std::string(63, 'a') + "B");
  EXPECT_EQ(changed[0].field("local"), kLocalHash);
}

TEST(UploadIntake, CancelDuringLookupSendsNothing) {
  std::atomic<bool> entered = false, release = false;
  std::optional<IntakeRig> rig(std::in_place, [&](const std::string&) -> std::optional<LocalMedia> {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return LocalMedia{"/m", kLocalHash, 1};
  });
  rig->requests.enqueue_upload(QueuedGrant{.media_id = "slow", .upload_url = "u"});
  ASSERT_TRUE(rig->run_until([&] { return entered.load(); }));
  rig->token.cancel();
  EXPECT_TRUE(rig->run_until([&] { return rig->task.is_finished(); }));
  release = true;
  EXPECT_FALSE(rig->events.receiver.try_recv());
  EXPECT_EQ(rig->jobs.size(), 0u);
}

}  // namespace
}  // namespace lw::media
