// The upload board and queues, the failure classification, the grant URL
// rules, the retry delay and the resume records.
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/media/upload.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/test_task.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

QueuedGrant grant(std::string id, std::string url) { return QueuedGrant{.media_id = std::move(id), .upload_url = std::move(url)}; }

// Empties the queue through its coroutine interface and returns the URLs in the order they came
// out. The coroutine gets what it needs as parameters, which are kept in its frame, and urls
// outlives io.run().
std::vector<std::string> drain(UploadQueue<QueuedGrant>& queue) {
  boost::asio::io_context io;
  std::vector<std::string> urls;
  core::CancelToken token;
  auto loop = [](UploadQueue<QueuedGrant> q, core::CancelToken t, std::vector<std::string>& out) -> boost::asio::awaitable<void> {
    // The size is looked at before each wait: on an empty queue nothing would end the wait, as
    // this token is not cancelled.
    while (q.size() > 0) {
      auto next = q.next_upload(t);
      std::optional<QueuedGrant> g = co_await std::move(next);
      if (!g) co_return;
      out.push_back(g->upload_url);
    }
  };
  test_support::TestTask draining(io, loop(queue, token, urls));
  io.run();
  // io.run() also returns when a coroutine is suspended with no work left on the context, so the
  // end has to be checked separately.
  EXPECT_TRUE(draining.finished());
  return urls;
}

// The queue goes from A:a1, B:b1 to A:a2, B:b1. The size stays 2 and A still comes out first, now
// with the newer URL.
TEST(UploadQueue, NewerGrantKeepsThePlaceOfTheWaitingOne) {
  UploadQueue<QueuedGrant> q;
  q.enqueue_upload(grant("A", "a1"));
  q.enqueue_upload(grant("B", "b1"));
  q.enqueue_upload(grant("A", "a2"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a2", "b1"}));
}

TEST(UploadQueue, TakeReturnsTheNewerItemAndLeavesNoTrace) {
  UploadQueue<QueuedGrant> q;
  q.enqueue_upload(grant("A", "a1"));
  q.enqueue_upload(grant("A", "a2"));
  q.enqueue_upload(grant("B", "b1"));
  // Takes by media id from any place in the queue. The replaced a1 must not turn up afterwards, so
  // a second take of A finds nothing.
  auto taken = q.take_upload("A");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->upload_url, "a2");
  EXPECT_FALSE(q.take_upload("A"));
  // If A's old place had outlived the take, a3 would come out before b1.
  q.enqueue_upload(grant("A", "a3"));  // a new item at the back
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b1", "a3"}));
}

TEST(UploadQueue, CancelledWaitOnAnEmptyQueueReturnsNothing) {
  UploadQueue<QueuedGrant> q;
  core::CancelToken token;
  // Cancelled before the wait begins, so the result does not depend on timing.
  token.cancel();
  boost::asio::io_context io;
  bool ended = false;
  auto wait = [](UploadQueue<QueuedGrant> q, core::CancelToken t, bool& ended) -> boost::asio::awaitable<void> {
    auto next = q.next_upload(t);
    std::optional<QueuedGrant> g = co_await std::move(next);
    // ended starts false, so it turns true only if the coroutine got past the wait and received no
    // grant.
    ended = !g;
  };
  test_support::TestTask waiting(io, wait(q, token, ended));
  io.run();
  EXPECT_TRUE(waiting.finished());
  EXPECT_TRUE(ended);
}

TEST(UploadBoard, ActivityAndSnapshotOrder) {
  auto board = new_upload_board();
  EXPECT_FALSE(board->any_upload_active());
  EXPECT_TRUE(board->upload_board_snapshot().empty());
  // Neither a queued nor a failed upload counts as active; the board turns active with the
  // uploading entry set further down.
  board->set_upload_status("b", UploadQueued{});
  board->set_upload_status("a", UploadFailedStatus{"x"});
  EXPECT_FALSE(board->any_upload_active());
  board->set_upload_status("B", UploadUploading{1, 2});
  EXPECT_TRUE(board->any_upload_active());
  // The entries went in as b, a, B and come back as B, a, b: sorted by id in byte order, not by
  // time of insertion.
  auto snap = board->upload_board_snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].first, "B");  // upper case sorts first
  EXPECT_EQ(snap[1].first, "a");
  EXPECT_EQ(upload_phase_word(snap[0].second), "uploading");
  EXPECT_EQ(upload_phase_word(snap[1].second), "failed");
}

// One service answer and the failure it must become. The error text is an input and also the
// second half of the expected message.
struct ClassifyCase {
  // Becomes part of the test's name, where gtest takes letters, digits and underscores, and it
  // must be unique within the table.
  const char* name;
  std::uint16_t status;
  const char* error;
  UploadFailureReason reason;
  bool retryable, restart, abort;
};
class Classify : public ::testing::TestWithParam<ClassifyCase> {};
TEST_P(Classify, ReasonAndFlags) {
  const auto& c = GetParam();
  const UploadFailure f = classify_upload_answer(c.status, c.error);
  // The blank is there even without an error text: 403 with an empty error gives "403 " with a
  // trailing space.
  EXPECT_EQ(f.message, std::to_string(c.status) + " " + c.error);
  // Compared as words, so that a mismatch prints readable reasons.
  EXPECT_EQ(reason_word(f.reason), reason_word(c.reason));
  EXPECT_EQ(f.retryable, c.retryable);
  EXPECT_EQ(f.restart, c.restart);
  EXPECT_EQ(f.abort, c.abort);
  EXPECT_FALSE(f.silent);
}
using R = UploadFailureReason;
// The error word must match exactly: a trailing blank turns checksum_mismatch into
// upload_rejected. Answers 408, 429 and 599 are retryable and set no abort, while 600 lies past
// the 5xx range and is rejected like 418. A 404 sets restart only with upload_not_found; any other
// text there is a plain rejection. Both 403 rows set none of the three flags.
INSTANTIATE_TEST_SUITE_P(
    Answers, Classify,
    ::testing::Values(ClassifyCase{"checksum", 400, "checksum_mismatch", R::checksum_mismatch, false, false, true},
                      ClassifyCase{"bad_request", 400, "checksum_mismatch ", R::upload_rejected, false, false, true},
                      ClassifyCase{"expired", 403, "grant_expired", R::grant_expired, false, false, false},
                      ClassifyCase{"forbidden", 403, "", R::grant_rejected, false, false, false},
                      ClassifyCase{"not_found_upload", 404, "upload_not_found", R::transport_exhausted, false, true, true},
                      ClassifyCase{"not_found", 404, "nope", R::upload_rejected, false, false, true},
                      ClassifyCase{"timeout", 408, "", R::transport_exhausted, true, false, false},
                      ClassifyCase{"too_many", 429, "", R::transport_exhausted, true, false, false},
                      ClassifyCase{"too_large", 413, "", R::too_large, false, false, true},
                      ClassifyCase{"server", 599, "x", R::transport_exhausted, true, false, false},
                      ClassifyCase{"teapot", 418, "", R::upload_rejected, false, false, true},
                      ClassifyCase{"redirect", 302, "", R::upload_rejected, false, false, true},
                      ClassifyCase{"beyond", 600, "", R::upload_rejected, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 64 characters, the length of a SHA-256 in hex.
const std::string kHash(64, 'f');

struct UrlCase {
  const char* name;
  std::string url;
  std::string error;  // empty: accepted
};
class GrantUrl : public ::testing::TestWithParam<UrlCase> {};
TEST_P(GrantUrl, Check) {
  const auto& c = GetParam();
  // Only the URL and the hash are set; the check has to reach its answer from these two.
  auto checked = check_grant_url(UploadJob{.upload_url = c.url, .source_content_hash = kHash});
  if (c.error.empty()) {
    // What is streamed is evaluated only when the expectation fails, so error() is not called on
    // an accepted URL.
    EXPECT_TRUE(checked) << checked.error().message;
  } else {
    // Must be an ASSERT: reading error() below needs a result that holds one.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
    EXPECT_EQ(checked.error().reason, R::upload_unsupported);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Urls, GrantUrl,
    ::testing::Values(UrlCase{"https", "https://s.example/up/" + kHash + "?sig=1", ""},
                      UrlCase{"loopback_port", "http://127.0.0.1:8080/" + kHash, ""},
                      UrlCase{"localhost", "http://localhost/x/" + kHash, ""},
                      UrlCase{"ipv6_loopback", "http://[::1]:9/x/" + kHash, ""},
                      UrlCase{"http_elsewhere", "http://s.example/" + kHash, "grant URL scheme http"},
                      UrlCase{"ftp", "ftp://127.0.0.1/" + kHash, "grant URL scheme ftp"},
                      UrlCase{"trailing_slash", "https://s.example/" + kHash + "/", "grant URL is not for this file's hash"},
                      UrlCase{"no_path", "https://s.example", "grant URL is not for this file's hash"},
                      UrlCase{"not_a_url", "up/" + kHash, "grant URL: malformed URL"}),
    [](const auto& info) { return std::string(info.param.name); });

// Added segments are encoded one by one, so the slash in "id/1" becomes %2F and cannot split the
// path. The ".." is dropped, not resolved: resolving it would remove id%2F1 and give
// /up/abc/mpu/2. The query keeps its a%2Fb as written, because decoding it could spoil a
// signature, and the fragment goes.
TEST(JoinGrantUrl, SegmentsGoBeforeTheQuery) {
  const std::vector<std::string> segs = {"mpu", "id/1", "..", "2"};
  EXPECT_EQ(join_grant_url("https://h/up/abc?sig=a%2Fb&x=1#frag", segs), "https://h/up/abc/mpu/id%2F1/2?sig=a%2Fb&x=1");
  // A base path that already ends in a slash gets no second one.
  EXPECT_EQ(join_grant_url("https://h/", std::vector<std::string>{"mpu"}), "https://h/mpu");
}

TEST(UploadRetryDelay, RangesDoubleUpToTheCap) {
  core::SeededRandom random(7);
  // The low end is 2 s doubled k - 1 times but at most 30 s, and the high end is twice the low
  // one. For k = 4 that is 16 to 32 s; for k = 5 the doubled 32 s is cut to 30 s, which gives 30
  // to 60 s from there on.
  const std::vector<std::pair<double, double>> ranges = {{2, 4}, {4, 8}, {8, 16}, {16, 32}, {30, 60}, {30, 60}, {30, 60}};
  for (std::uint32_t k = 1; k <= 7; ++k) {
    // The delay is random within its range, so one draw would say little about the limits.
    for (int i = 0; i < 50; ++i) {
      const double s = std::chrono::duration<double>(upload_retry_delay(2s, k, random)).count();
      EXPECT_GE(s, ranges[k - 1].first) << k;
      EXPECT_LT(s, ranges[k - 1].second) << k;
    }
  }
  // A million hours is 3.6e18 ns, and a signed 64-bit count holds about 9.2e18. Doubling that 39
  // times before applying the cap would overflow, so the cap has to hold during the calculation
  // too.
  EXPECT_LE(upload_retry_delay(std::chrono::hours(1'000'000), 40, random), 60s);
}

// The quotes inside upload_id and one etag force the writer to escape. Part 10 is listed before 2
// and 1 so that a wrong order shows. The creation time of 1000 ms is the base for the pruning
// times used further down.
ResumeRecord sample_record() {
  return ResumeRecord{.source_content_hash = kHash,
                      .size_bytes = 30,
                      .part_size = 10,
                      .upload_id = "u\"1",
                      .etags = {{10, "\"e10\""}, {2, "e2"}, {1, "e1"}},
                      .created_at_ms = 1000};
}

// Sorted as text the keys would read 1, 10, 2; the exact string pins 1, 2, 10 as well as the field
// order and the absence of blanks.
TEST(ResumeRecord, WrittenCompactWithPartsInNumericOrder) {
  EXPECT_EQ(serialize_resume_record(sample_record()),
            R"({"source_content_hash":")" + kHash +
                R"(","size_bytes":30,"part_size":10,"upload_id":"u\"1","etags":{"1":"e1","2":"e2","10":"\"e10\""},"created_at_ms":1000})");
  // With no part confirmed yet, etags is still written, as an empty object.
  ResumeRecord empty = sample_record();
  empty.etags.clear();
  EXPECT_NE(serialize_resume_record(empty).find(R"("etags":{})"), std::string::npos);
  EXPECT_EQ(parse_resume_record(serialize_resume_record(sample_record())), sample_record());
}

struct ParseCase {
  const char* name;
  std::string text;
  bool loads;
};
class ResumeRecordParse : public ::testing::TestWithParam<ParseCase> {};
// Checks only whether the text loads, not the values read from it.
TEST_P(ResumeRecordParse, Strictness) { EXPECT_EQ(parse_resume_record(GetParam().text).has_value(), GetParam().loads); }
// Unknown keys and another key order are accepted. A missing created_at_ms, a part number that is
// not a number, a repeated key or a negative time makes the whole record unreadable; no field is
// repaired or given a default.
INSTANTIATE_TEST_SUITE_P(
    Texts, ResumeRecordParse,
    ::testing::Values(
        ParseCase{"extra_key", R"({"x":1,"created_at_ms":5,"etags":{},"upload_id":"u","part_size":1,"size_bytes":2,"source_content_hash":"h"})", true},
        ParseCase{"missing_created", R"({"etags":{},"upload_id":"u","part_size":1,"size_bytes":2,"source_content_hash":"h"})", false},
        ParseCase{"etag_key_not_number", R"({"created_at_ms":5,"etags":{"one":"e"},"upload_id":"u","part_size":1,"size_bytes":2,"source_content_hash":"h"})", false},
        ParseCase{"key_twice", R"({"created_at_ms":5,"created_at_ms":6,"etags":{},"upload_id":"u","part_size":1,"size_bytes":2,"source_content_hash":"h"})", false},
        ParseCase{"negative", R"({"created_at_ms":-5,"etags":{},"upload_id":"u","part_size":1,"size_bytes":2,"source_content_hash":"h"})", false},
        ParseCase{"not_json", "{", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResumeRecord, ReuseRuleAgeLimitAndFutureRecords) {
  ResumeRecord r = sample_record();
  r.created_at_ms = 1'000'000'000;
  // The limit is six days, 6 * 86,400,000 = 518,400,000 ms. One millisecond less is still
  // reusable, exactly six days is not.
  EXPECT_TRUE(resume_record_reusable(r, 30, 10, r.created_at_ms + 518'399'999));
  EXPECT_FALSE(resume_record_reusable(r, 30, 10, r.created_at_ms + 518'400'000));
  EXPECT_TRUE(resume_record_reusable(r, 30, 10, r.created_at_ms - 5));  // later than now: age 0
  // A different file size or part size rules the record out at any age, since its part numbers
  // would then stand for other byte ranges.
  EXPECT_FALSE(resume_record_reusable(r, 31, 10, r.created_at_ms));
  EXPECT_FALSE(resume_record_reusable(r, 30, 11, r.created_at_ms));
  // 3 s and 4500 us are 3004.5 ms, cut down to 3004. A time before 1970 gives 0, not a wrapped
  // large number.
  EXPECT_EQ(unix_now_ms(core::WallTime(std::chrono::seconds(3) + std::chrono::microseconds(4500))), 3004u);
  EXPECT_EQ(unix_now_ms(core::WallTime(-std::chrono::seconds(3))), 0u);
}

TEST(ResumeRecord, PersistLoadRemoveAndPrune) {
  TempDir dir;
  const std::optional<std::filesystem::path> state = dir.path();
  // Without a state folder there is no path for a record.
  EXPECT_FALSE(resume_record_path(std::nullopt, kHash));
  EXPECT_EQ(*resume_record_path(state, kHash), dir.path() / "uploads" / (kHash + ".json"));
  persist_resume_record(state, sample_record());
  EXPECT_EQ(load_resume_record(state, kHash), sample_record());
  // No temporary file may stay beside the record after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "uploads" / (kHash + ".json.tmp")));
  // A record under another name than its hash is no record.
  write_file(dir.path() / "uploads" / "other.json", read_file(*resume_record_path(state, kHash)));
  EXPECT_FALSE(load_resume_record(state, "other"));
  // Text that does not parse has no age to judge, yet pruning must remove it too.
  write_file(dir.path() / "uploads" / "junk.json", "not json");
  ResumeRecord young = sample_record();
  young.source_content_hash = std::string(64, '1');
  young.created_at_ms = 600'000'000;
  persist_resume_record(state, young);
  // Now is 518,401,000. The sample record from 1000 is exactly 518,400,000 ms old and goes; the
  // one from 600,000,000 lies later than now, counts as new and stays.
  prune_resume_records(dir.path() / "uploads", 1000 + 518'400'000);
  EXPECT_FALSE(load_resume_record(state, kHash));  // 6 days old
  EXPECT_TRUE(load_resume_record(state, young.source_content_hash));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "uploads" / "junk.json"));
  remove_resume_record(state, young.source_content_hash);
  remove_resume_record(state, young.source_content_hash);  // already gone: silent
  EXPECT_FALSE(load_resume_record(state, young.source_content_hash));
}

TEST(ResumeRecord, PersistFailureIsLogged) {
  TempDir dir;
  // A plain file under the folder's name makes creating the folder fail.
  write_file(dir.path() / "uploads", "a file where the folder should be");
  log::ScopedCapture capture;
  // The failure does not reach the caller; the log line is its one visible sign here.
  persist_resume_record(dir.path(), sample_record());
  const auto lines = capture.with_message("could not persist upload progress");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("path"), (dir.path() / "uploads" / (kHash + ".json")).string());
  EXPECT_TRUE(lines[0].field("error"));
}

// A state folder others may write, where another user has put a link named
// `uploads` to a folder of theirs (or of a victim): pruning at the start
// refuses it in one line and removes nothing there, nor does a record's
// write, nor its removal.
TEST(ResumeRecord, AnUploadsLinkInAnOpenStateFolderIsRefusedAndNothingThereIsTouched) {
  TempDir dir;
  const std::filesystem::path state = dir.path() / "state";
  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(elsewhere / "folder");
  // Set by chmod because the mode given at creation is narrowed by the umask, and the case needs a
  // folder that others can write to.
  ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
  // The last name is the one that writing or removing the sample record would hit if the link were
  // followed.
  const std::vector<std::string> names{"a", "b", kHash + ".json"};
  // "kept" is no valid record, so pruning through the link would delete these files as junk.
  for (const std::string& name : names) write_file(elsewhere / name, "kept");
  std::filesystem::create_symlink(elsewhere, state / "uploads");
  log::ScopedCapture capture;
  prune_resume_records(state / "uploads", 1000 + 518'400'000);
  persist_resume_record(state, sample_record());
  // The second write is refused like the first but must not add a second log line, as the count at
  // the end checks.
  persist_resume_record(state, sample_record());
  remove_resume_record(state, kHash);
  EXPECT_FALSE(load_resume_record(state, kHash));
  for (const std::string& name : names) EXPECT_EQ(read_file(elsewhere / name), "kept") << name;
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere / "folder"));
  // Three files and one folder. A fifth entry would mean that a record or its temporary file was
  // written through the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), std::filesystem::directory_iterator()), 4);
  // Looks at the link itself: it must be neither removed nor replaced by a real folder.
  EXPECT_TRUE(std::filesystem::is_symlink(state / "uploads"));
  const auto pruned = capture.with_message("upload records not pruned");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].field("error"),
            "a symbolic link in a folder that other users may change is where the folder should be; left alone");
  EXPECT_EQ(capture.with_message("could not persist upload progress").size(), 1u) << "said once, not per part";
}

// Pruning removes by the folder's descriptor: a link among the records is
// removed itself and what it leads to stays; a folder there stays.
TEST(ResumeRecord, PruningRemovesALinkItselfAndLeavesFolders) {
  TempDir dir;
  write_file(dir.path() / "victim", "another user's file");
  std::filesystem::create_directories(dir.path() / "uploads" / "sub");
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "uploads" / "x.json");
  // At 1000 ms no record can be six days old, so age is not why the link goes: what it leads to is
  // not a record.
  prune_resume_records(dir.path() / "uploads", 1000);
  EXPECT_EQ(read_file(dir.path() / "victim"), "another user's file");
  // symlink_status() looks at the link itself. A plain exists() would follow it and answer for the
  // target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "uploads" / "x.json")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "uploads" / "sub"));
}

// An upload of 1-byte parts confirms more parts than a record's reader
// takes: the record keeps the first ones, and a restart resumes from them
// instead of starting over.
TEST(ResumeRecord, ARecordPastTheReadersLimitKeepsWhatTheReaderTakes) {
  TempDir dir;
  ResumeRecord many = sample_record();
  many.part_size = 1;
  many.size_bytes = 143'623;
  many.etags.clear();
  // One etag per 1-byte part, 143,623 in all, which is more than the reader's 131,072 values.
  for (std::uint64_t n = 1; n <= many.size_bytes; ++n) many.etags.emplace(n, "e" + std::to_string(n));
  // Six keys and the outer object take seven values, leaving 131,072 - 7 = 131,065 for etags. The
  // last 12,558 parts are left out of the file and would have to be sent again after a restart.
  persist_resume_record(dir.path(), many);
  const std::optional<ResumeRecord> loaded = load_resume_record(dir.path(), kHash);
  ASSERT_TRUE(loaded);
  // 131,072 values: the record's seven besides its etags.
  ASSERT_EQ(loaded->etags.size(), 131'065u);
  // Keys in the map are unique, so 131,065 of them from 1 to 131,065 leave no gap.
  EXPECT_EQ(loaded->etags.begin()->first, 1u);
  EXPECT_EQ(loaded->etags.rbegin()->first, 131'065u);
  EXPECT_EQ(loaded->etags.at(131'065), "e131065");
  // A shortened record must stay usable: the rule looks at file size, part size and age, not at
  // how many parts are listed.
  EXPECT_TRUE(resume_record_reusable(*loaded, many.size_bytes, 1, many.created_at_ms));
  // Long etags: the byte limit binds first.
  for (auto& [n, etag] : many.etags) etag = std::string(60, 'f');
  // An entry with a five-digit part number now takes 71 bytes: 7 for the quoted key, 62 for the
  // quoted etag, a colon and a comma. 4 MiB holds about 59,000 of these, far fewer than the value
  // limit allows.
  const std::string fitted = serialize_resume_record_to_fit(many);
  EXPECT_LE(fitted.size(), 4u << 20);
  // The cut has to fall between entries, or the text would no longer parse.
  const std::optional<ResumeRecord> long_etags = parse_resume_record(fitted);
  ASSERT_TRUE(long_etags);
  EXPECT_GT(long_etags->etags.size(), 50'000u);
  EXPECT_EQ(long_etags->etags.rbegin()->first, long_etags->etags.size()) << "the first parts, without a gap";
}

}  // namespace
}  // namespace lw::media
