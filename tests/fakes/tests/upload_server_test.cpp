// The fake upload endpoints against a plain Beast client: the protocol's
// checks and state, and every scripted fault as a client sees it.
#include <atomic>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "client.hpp"
#include "lw/fakes/upload_server.hpp"

namespace lw::fakes {
namespace {

using testing::Call;
using testing::fetch;

// Gives the SHA-256 as lower-case hex, high nibble first, so a byte 0xaf becomes "af". The 32
// digest bytes make 64 characters, the length of the made-up hashes used below.
std::string upload_test_sha(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Turns the server's absolute URL into a request target by cutting everything before the first
// "/up/". The URL must contain that segment: otherwise find gives npos and substr throws
// std::out_of_range.
std::string path_of(const UploadServer& server, std::string_view hash, std::string_view tail = "") {
  std::string url = server.base_url(hash) + std::string(tail);
  return url.substr(url.find("/up/"));
}

TEST(UploadServer, SinglePutChecksHashAndKeepsTheObject) {
  UploadServer server;
  const std::string data = "hello media";
  const std::string hash = upload_test_sha(data);
  // The target has the length of a hash but is not the hash of this data, so the server has to
  // compare the two to refuse it.
  auto bad = fetch(server.port(), Call{.method = "PUT", .target = path_of(server, std::string(64, 'a')), .body = data});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"checksum_mismatch"})");
  // The query does not change which object is stored, but the recorded target keeps it.
  auto good = fetch(server.port(), Call{.method = "PUT", .target = path_of(server, hash) + "?sig=x", .body = data});
  EXPECT_EQ(good.status, 200u);
  EXPECT_TRUE(server.has_object(hash));
  // The refused upload counts as well: count follows requests, not stored objects.
  EXPECT_EQ(server.count(UploadRoute::put_object), 2u);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, path_of(server, hash) + "?sig=x");
}

TEST(UploadServer, MultipartUploadInAnyOrderThenAlreadyPresent) {
  UploadServer server({.part_size = 4});
  const std::string data = "0123456789";  // parts of 4, 4 and 2 bytes
  const std::string hash = upload_test_sha(data);
  auto created = fetch(server.port(), Call{.method = "POST", .target = path_of(server, hash, "/mpu"), .body = R"({"size_bytes":10})"});
  ASSERT_EQ(created.status, 200u);
  EXPECT_EQ(created.body, R"({"upload_id":"u1","part_size":4})");
  // Indexed by part number, which starts at 1, so slot 0 stays empty.
  std::vector<std::string> etags(4);
  for (int n : {3, 1, 2}) {
    // Part n starts at byte (n - 1) * 4. For n = 3 that is byte 8, and substr stops at the end of
    // the data, giving the short last part "89".
    auto part = fetch(server.port(), Call{.method = "PUT",
                                          .target = path_of(server, hash, "/mpu/u1/" + std::to_string(n)),
                                          .body = data.substr(std::size_t(n - 1) * 4, 4)});
    ASSERT_EQ(part.status, 200u) << part.body;
    // Nine characters come before the etag and two after it, so the length is the body's size less
    // 11.
    etags[std::size_t(n)] = part.body.substr(9, part.body.size() - 11);  // {"etag":"..."}
  }
  // The parts were sent as 3, 1, 2 but are listed in ascending order.
  EXPECT_EQ(server.held_parts("u1"), (std::vector<std::uint64_t>{1, 2, 3}));
  // The last part of a 10-byte object must be 2 bytes, so 3 bytes are refused. The part 3 already
  // held survives, since the completion below succeeds with its first etag.
  auto wrong = fetch(server.port(), Call{.method = "PUT", .target = path_of(server, hash, "/mpu/u1/3"), .body = "89x"});
  EXPECT_EQ(wrong.body, R"({"error":"part_size_mismatch"})");
  std::string parts = "[";
  // The completion list runs in ascending part order, whatever the order of sending, with a comma
  // before each entry but the first.
  for (int n = 1; n <= 3; ++n)
    parts += std::string(n > 1 ? "," : "") + R"({"etag":")" + etags[std::size_t(n)] + R"(","n":)" + std::to_string(n) + "}";
  parts += "]";
  auto done = fetch(server.port(), Call{.method = "POST",
                                        .target = path_of(server, hash, "/mpu/u1/complete"),
                                        .body = R"({"parts":)" + parts + R"(,"size_bytes":10})"});
  EXPECT_EQ(done.status, 200u) << done.body;
  EXPECT_TRUE(server.has_object(hash));
  EXPECT_EQ(server.open_uploads(), 0u);
  // The same request that opened u1 now opens nothing, because the object is already held under
  // this hash.
  auto again = fetch(server.port(), Call{.method = "POST", .target = path_of(server, hash, "/mpu"), .body = R"({"size_bytes":10})"});
  EXPECT_EQ(again.body, R"({"already_present":true})");
}

TEST(UploadServer, UnknownAndAbortedUploadsAreNotFound) {
  UploadServer server({.part_size = 4});
  const std::string hash = upload_test_sha("abcdefgh");
  auto missing = fetch(server.port(), Call{.method = "PUT", .target = path_of(server, hash, "/mpu/u9/1"), .body = "abcd"});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"upload_not_found"})");
  // The answer is ignored, but the steps below rely on the id being u1, the first one a new server
  // hands out.
  fetch(server.port(), Call{.method = "POST", .target = path_of(server, hash, "/mpu"), .body = R"({"size_bytes":8})"});
  EXPECT_EQ(server.open_uploads(), 1u);
  auto deleted = fetch(server.port(), Call{.method = "DELETE", .target = path_of(server, hash, "/mpu/u1")});
  EXPECT_EQ(deleted.status, 204u);
  EXPECT_EQ(server.open_uploads(), 0u);
  // The body lists no parts, yet the answer is 404: the missing upload decides, not the content.
  auto gone = fetch(server.port(), Call{.method = "POST", .target = path_of(server, hash, "/mpu/u1/complete"), .body = "{}"});
  EXPECT_EQ(gone.status, 404u);
}

// header_arrives selects what is checked. When it is false the client must report an error, and
// status and body are not looked at.
struct FaultCase {
  const char* name;
  UploadFault fault;
  bool header_arrives;
  unsigned status;
  std::string body;
};

class UploadServerFault : public ::testing::TestWithParam<FaultCase> {};

// The fault hits the second request of the route only: the first and the
// third are served by the protocol.
TEST_P(UploadServerFault, HitsItsOccurrenceOnly) {
  const FaultCase& c = GetParam();
  UploadServer server;
  // Far longer than the 1000 read_bytes of the rows that stop or close early, so those faults
  // strike in the middle of the body.
  const std::string data(200000, 'm');
  const std::string hash = upload_test_sha(data);
  server.fault(UploadRoute::put_object, 2, c.fault);
  // The same call is sent three times, so only its position in the count can change the outcome.
  // The 400 ms timeout bounds the faults that leave the client waiting.
  const Call call{.method = "PUT", .target = path_of(server, hash), .body = data, .timeout = std::chrono::milliseconds(400)};
  EXPECT_EQ(fetch(server.port(), call).status, 200u);
  auto hit = fetch(server.port(), call);
  // A body that stalls still delivers its header, so that row is judged by the status and the part
  // of the body received, not by an error.
  EXPECT_EQ(hit.header_done, c.header_arrives);
  if (c.header_arrives) {
    EXPECT_EQ(hit.status, c.status);
    EXPECT_EQ(hit.body, c.body);
  } else {
    EXPECT_TRUE(hit.error);
  }
  EXPECT_EQ(fetch(server.port(), call).status, 200u);
  // The faulted request is counted too.
  EXPECT_EQ(server.count(UploadRoute::put_object), 3u);
}

using K = UploadFault::Kind;
// The stalled_body row expects the first 5 of the 11 scripted characters, cut before the colon.
// GoogleTest builds test names from the lambda's result, so row names must be unique and free of
// spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UploadServerFault,
    ::testing::Values(
        FaultCase{"status_and_body", {.kind = K::answer, .status = 503, .body = R"({"error":"busy"})"}, true, 503, R"({"error":"busy"})"},
        FaultCase{"empty_2xx", {.kind = K::answer, .status = 200}, true, 200, ""},
        FaultCase{"non_json_2xx", {.kind = K::answer, .status = 200, .body = "<html>"}, true, 200, "<html>"},
        FaultCase{"never_answer", {.kind = K::never_answer}, false, 0, ""},
        FaultCase{"stop_reading", {.kind = K::stop_reading, .read_bytes = 1000}, false, 0, ""},
        FaultCase{"stalled_body", {.kind = K::stalled_body, .status = 200, .body = R"({"ok":true})"}, true, 200, R"({"ok")"},
        FaultCase{"close_mid_request", {.kind = K::close_mid_request, .read_bytes = 1000}, false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadServer, EarlyAnswerComesBeforeTheBodyIsRead) {
  UploadServer server({.receive_buffer = 4096});
  // This hash does not belong to the body "x". That does not matter here, since the answer is
  // given before there is any data to hash.
  const std::string hash(64, 'b');
  server.fault(UploadRoute::put_object, 1, {.kind = K::early_answer, .status = 413, .body = R"({"error":"big"})"});
  // Atomic, so the callback may set it from a thread other than the test's.
  std::atomic<bool> seen = false;
  server.on_request([&seen](const UploadRequestRecord& r) { seen = r.route == UploadRoute::put_object; });
  auto hit = fetch(server.port(), Call{.method = "PUT", .target = path_of(server, hash), .body = "x", .timeout = std::chrono::milliseconds(400)});
  EXPECT_TRUE(seen);
  ASSERT_EQ(server.requests().size(), 1u);
  // Zero body bytes recorded together with status 413 show that the answer did not wait for the
  // upload.
  EXPECT_EQ(server.requests()[0].body_bytes, 0u);
  EXPECT_EQ(server.requests()[0].status, 413u);
}

}  // namespace
}  // namespace lw::fakes
