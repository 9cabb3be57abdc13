/*
 * Tests how client configuration is fetched, checked, cached and refreshed for the time-sync
 * engine. Table-driven suites cover the refresh interval, single fetches, start-up fallbacks and
 * cache records, and fixtures cover the cache file and the long-running refresh task. Fetches are
 * real HTTP requests to a fake server on one shared io_context, while the waits between refreshes
 * run on virtual time. Log output is checked through a scoped capture, so the point where a test
 * creates its capture decides which records it sees. Refresh tests first let the task settle into
 * a wait and only then move the clock.
 */
#include "lw/timesync/config_plane.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/envelope.hpp"
#include "sync_test_support.hpp"

namespace {

using lw::timesync::test_support::TempDir;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lw::fakes::Answer;
using lw::fakes::Server;
using lw::timesync::ClientConfigSource;
using lw::timesync::ConfigRefresh;
using lw::timesync::ConfigRefreshOptions;
using lw::timesync::EngineConfig;

// Reads the raw bytes in binary mode, so that comparisons of the cache file see exactly what was
// written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any previous content but creates no folders, so the parent folder must exist before the
// call.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}


// A JSON document of exactly `size` bytes: an envelope padded by an unknown key.
std::string padded_envelope(std::size_t size) {
  const std::string head = R"({"v":1,"pad":")";
  const std::string tail = "\"}";
  // The head takes 14 bytes and the tail 2, so a size of 65536 gives 65520 filler characters.
  // Sizes below 16 would wrap the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Hosts of the namespace this build was configured with.
std::string sub_host(std::string_view label) {
  return std::string(label) + "." + lw::timesync::compiled_service_hosts().sync_host;
}

// The extra text is pasted straight after the version, so it must be empty or begin with a comma,
// as in ,"ttl_s":30. The version digit stays at index 5 whatever is passed, and the test for other
// versions relies on that. One endpoint has only a wt address and the other only a ws address.
std::string two_endpoint_envelope(std::string_view extra = "") {
  return R"({"v":1)" + std::string(extra) + R"(,"sync":{"endpoints":[{"id":"alpha","wt":"https://)" +
         sub_host("alpha") + R"("},{"id":"beta","ws":"wss://)" + sub_host("beta") + R"(/ws"}]}})";
}

// One runtime for the whole test program, never destroyed: the HTTP client's
// request thread lets go of its executor only after it has handed the result
// back, so an io_context destroyed right after a fetch would be used after it
// was freed.
asio::io_context& runtime() {
  static asio::io_context* io = new asio::io_context;
  return *io;
}

// ---------------------------------------------------------------- ttl

struct TtlCase {
  const char* name;
  const char* body;
  // The interval expected after defaults and limits have been applied.
  std::chrono::seconds want;
};
// googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the parameter. The other case structs have the same overload.
void PrintTo(const TtlCase& c, std::ostream* os) { *os << c.name; }

class TtlTest : public ::testing::TestWithParam<TtlCase> {};

TEST_P(TtlTest, RefreshInterval) {
  EXPECT_EQ(lw::timesync::ttl_from_envelope(GetParam().body), GetParam().want);
}

// Whole non-negative numbers are limited to 60 through 86400 seconds, so 30 becomes 60 and 100000
// becomes 86400. Any other value or document here gives the default of 3600, even 120.0, which is
// whole but written as a float. The largest unsigned 64-bit number checks that the upper limit
// holds without wrapping. Several documents have no "v", so the interval does not depend on a
// usable version.
INSTANTIATE_TEST_SUITE_P(
    ConfigPlane, TtlTest,
    ::testing::Values(TtlCase{"BelowMinimumRaisedTo60", R"({"v":1,"ttl_s":30})", 60s},
                      TtlCase{"ZeroRaisedTo60", R"({"ttl_s":0})", 60s},
                      TtlCase{"MinimumKept", R"({"ttl_s":60})", 60s},
                      TtlCase{"InRangeKept", R"({"ttl_s":900})", 900s},
                      TtlCase{"MaximumKept", R"({"ttl_s":86400})", 86400s},
                      TtlCase{"AboveMaximumCutTo86400", R"({"ttl_s":100000})", 86400s},
                      TtlCase{"HugeCutTo86400", R"({"ttl_s":18446744073709551615})", 86400s},
                      TtlCase{"FractionIsDefault", R"({"ttl_s":120.5})", 3600s},
                      TtlCase{"WholeFloatIsDefault", R"({"ttl_s":120.0})", 3600s},
                      TtlCase{"StringIsDefault", R"({"ttl_s":"120"})", 3600s},
                      TtlCase{"NegativeIsDefault", R"({"ttl_s":-5})", 3600s},
                      TtlCase{"NullIsDefault", R"({"ttl_s":null})", 3600s},
                      TtlCase{"AbsentIsDefault", R"({"v":1})", 3600s},
                      TtlCase{"ArrayDocumentIsDefault", R"([1,120])", 3600s},
                      TtlCase{"NotJsonIsDefault", "ttl_s=120", 3600s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- back-off

TEST(ConfigPlaneBackoff, DoublesFromFiveSecondsAndCapsAt300) {
  std::vector<std::chrono::seconds> series;
  // An empty value stands for no failure so far; each result is fed back as the previous delay.
  std::optional<std::chrono::seconds> current;
  for (int i = 0; i < 9; ++i) {
    current = lw::timesync::next_config_backoff(current);
    series.push_back(*current);
  }
  // Doubling 160 would give 320, which the cap cuts to 300, and the series then stays there.
  EXPECT_EQ(series, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s}));
}

// ---------------------------------------------------------------- summaries and applying

TEST(ConfigPlaneSummary, CompiledDefaultsInListOrder) {
  EXPECT_EQ(lw::timesync::endpoint_summary(EngineConfig{}), "fly > anycast");
}

// The envelope's endpoints come first in their own order, and the compiled defaults follow them as
// fallbacks.
TEST(ConfigPlaneSummary, EnvelopeEndpointsThenDefaultsUnranked) {
  EngineConfig settings;
  ASSERT_TRUE(lw::timesync::apply_envelope_to_settings(settings, two_endpoint_envelope()));
  EXPECT_EQ(lw::timesync::endpoint_summary(settings), "alpha > beta > fly > anycast");
}

TEST(ConfigPlaneSummary, NamelessEndpointsByUrl) {
  using lw::timesync::EnvelopeEndpoint;
  // The label is the id if there is one, then the wt address, then the ws address, and a question
  // mark when all three are empty. The first entry has both addresses and shows that wt wins over
  // ws.
  std::vector<EnvelopeEndpoint> list{
      EnvelopeEndpoint{.id = "", .wt = "https://w", .ws = "wss://s"},
      EnvelopeEndpoint{.id = "", .ws = "wss://only-ws"},
      EnvelopeEndpoint{.id = ""},
      EnvelopeEndpoint{.id = "named", .wt = "https://x"},
  };
  EXPECT_EQ(lw::timesync::summarize_endpoints(list), "https://w > wss://only-ws > ? > named");
  EXPECT_EQ(lw::timesync::summarize_endpoints({}), "");
}

TEST(ConfigPlaneApply, UnparseableTextIsLoggedAndChangesNothing) {
  // The capture must exist before the call, since the refusal is reported only through the return
  // value and the log.
  lw::log::ScopedCapture capture;
  EngineConfig settings;
  // The version is a string here, which makes this a type error and not an unsupported version;
  // the expected message below depends on that difference.
  EXPECT_FALSE(lw::timesync::apply_envelope_to_settings(settings, R"({"v":"1"})"));
  // A refused envelope must leave no partly applied values in the settings.
  EXPECT_EQ(settings, EngineConfig{});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::warn);
  EXPECT_EQ(records[0].target, "lw_clock::real");
  EXPECT_TRUE(records[0].message.starts_with("ignoring unparseable client-config envelope: invalid type"))
      << records[0].message;
}

TEST(ConfigPlaneApply, OtherVersionIsRefused) {
  EngineConfig settings;
  // Index 5 is the digit after {"v": in the helper's text, so only the version changes and the
  // endpoints stay valid. The refusal can therefore come only from the version.
  EXPECT_FALSE(lw::timesync::apply_envelope_to_settings(settings, two_endpoint_envelope().replace(5, 1, "2")));
  EXPECT_EQ(settings, EngineConfig{});
}

// ---------------------------------------------------------------- fetch

// Runs one fetch against the fake on a private io_context, in real time.
struct Fetched {
  // Holds the body on success and the error text otherwise.
  std::expected<std::string, std::string> result;
  std::chrono::steady_clock::duration took;
};

// Spawns the fetch on the shared io_context and runs that until no work is left, so the call
// blocks until the fetch has ended. The timeout is the HTTP client's own and counts in real time.
// Redirects are turned off here, which the redirect case depends on.
Fetched fetch_once(const std::string& url, std::chrono::milliseconds timeout = 2000ms) {
  auto client = lw::net::http_client_builder().timeout(timeout).no_redirects().build();
  EXPECT_TRUE(client.has_value());
  asio::io_context& io = runtime();
  const auto start = std::chrono::steady_clock::now();
  auto task = lw::core::spawn(io, lw::timesync::fetch_client_config(*client, url));
  // An earlier run leaves the shared io_context stopped, and without the restart the next run
  // would return at once with the fetch still pending.
  io.restart();
  io.run();
  auto joined = task.take_result();
  EXPECT_TRUE(joined.has_value());
  // A task that did not finish normally has already failed the expectation above; turning it into
  // an error text lets the caller inspect the result without dereferencing an empty one.
  return Fetched{joined ? *joined : std::unexpected(std::string("task failed")),
                 std::chrono::steady_clock::now() - start};
}

struct FetchCase {
  const char* name;
  Answer answer;
  std::optional<std::string> want_body;   // set: success with this body
  std::string want_error;                 // otherwise: this error text
};
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class FetchTest : public ::testing::TestWithParam<FetchCase> {};

// Scripts one answer, fetches once and compares either the body or the exact error text.
TEST_P(FetchTest, Answer) {
  const FetchCase& c = GetParam();
  Server server;
  server.script("GET", "/v1/client-config", c.answer);
  Fetched fetched = fetch_once(server.url("/v1/client-config"));
  if (c.want_body) {
    // This has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(fetched.result.has_value()) << fetched.result.error();
    EXPECT_EQ(*fetched.result, *c.want_body);
  } else {
    ASSERT_FALSE(fetched.result.has_value());
    EXPECT_EQ(fetched.result.error(), c.want_error);
  }
  EXPECT_EQ(server.request_count(), 1u);  // never a second request (no redirect followed)
}

// These two documents differ by a single byte on either side of the 65536-byte cap. Both are valid
// JSON, so a refusal can only come from the size.
const std::string exact_cap = padded_envelope(65536);
const std::string one_over_cap = padded_envelope(65537);

// The size cases come in pairs because the cap is enforced in two places: a declared length is
// refused from the headers with "declares", and a chunked body, which has no declared length, is
// refused while reading with "exceeds". In the last case the first document fills columns 1 and 2
// and a space column 3, so the trailing characters start at column 4. A body must pass as UTF-8
// and as one JSON document, but its envelope version is not judged at this stage.
INSTANTIATE_TEST_SUITE_P(
    ConfigPlane, FetchTest,
    ::testing::Values(
        FetchCase{"Envelope", {.body = R"({"v":1,"ttl_s":60})"}, R"({"v":1,"ttl_s":60})", ""},
        FetchCase{"ServiceUnavailable", {.status = 503, .body = "busy"}, std::nullopt, "config plane HTTP 503"},
        FetchCase{"RedirectNotFollowed",
                  {.status = 302, .headers = {{"Location", "/elsewhere"}}},
                  std::nullopt,
                  "config plane HTTP 302"},
        FetchCase{"DeclaredExactlyAtCap", {.body = exact_cap}, exact_cap, ""},
        FetchCase{"ChunkedExactlyAtCap", {.body = exact_cap, .chunked = true}, exact_cap, ""},
        FetchCase{"DeclaredOneOverCap",
                  {.body = one_over_cap},
                  std::nullopt,
                  "config plane declares 65537 bytes (cap 65536) — not config"},
        FetchCase{"ChunkedOneOverCap",
                  {.body = one_over_cap, .chunked = true},
                  std::nullopt,
                  "config plane body exceeds 65536 bytes — not config"},
        FetchCase{"NotUtf8", {.body = "\"\xff\xfe\""}, std::nullopt, "config plane body is not UTF-8"},
        FetchCase{"NotJson",
                  {.body = "v=1"},
                  std::nullopt,
                  "config plane body is not JSON: expected value at line 1 column 1"},
        FetchCase{"TwoDocuments",
                  {.body = "{} {}"},
                  std::nullopt,
                  "config plane body is not JSON: trailing characters at line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigPlaneFetch, DeclaredOversizeIsRefusedWithoutReadingTheBody) {
  Server server;
  // 70000 bytes declared, none sent: only refusing on the headers ends this quickly.
  server.script("GET", "/c", {.headers = {{"Content-Length", "70000"}}, .body = std::string(70000, 'x'),
                              .stall_after_bytes = 0});
  // The 30 s client timeout is well above the 10 s bound below, so a fetch that waited for the
  // missing body would fail the time check.
  Fetched fetched = fetch_once(server.url("/c"), 30s);
  ASSERT_FALSE(fetched.result.has_value());
  EXPECT_EQ(fetched.result.error(), "config plane declares 70000 bytes (cap 65536) — not config");
  EXPECT_LT(fetched.took, 10s);
}

TEST(ConfigPlaneFetch, HangEndsAtTheClientTimeout) {
  Server server;
  // The server takes the request but gives no answer, so only the client's 300 ms timeout can end
  // the fetch.
  server.script("GET", "/c", {.hang = true});
  Fetched fetched = fetch_once(server.url("/c"), 300ms);
  ASSERT_FALSE(fetched.result.has_value());
  // The wording belongs to the HTTP client, so the test only asks that some text is handed on.
  EXPECT_FALSE(fetched.result.error().empty());
  EXPECT_LT(fetched.took, 10s);
}

TEST(ConfigPlaneFetch, ConnectionRefusedGivesTheClientText) {
  std::string url;
  {
    // The server lives only in this inner block. Its port has no listener by the time of the
    // fetch, while the copied address outlives it.
    Server closed;
    url = closed.url("/c");
  }
  Fetched fetched = fetch_once(url);
  ASSERT_FALSE(fetched.result.has_value());
  EXPECT_FALSE(fetched.result.error().empty());
}

// ---------------------------------------------------------------- cache file

class CacheTest : public ::testing::Test {
 protected:
  // Must be declared before the source, whose cache path is built from it. The "state" folder does
  // not exist yet, so the first store has to create it.
  TempDir dir;
  ClientConfigSource source{"http://127.0.0.1:9/v1/client-config", dir.path() / "state" / "client-config.json"};
  // Supplies the wall-clock time written into each cache record; no test on this fixture advances
  // it.
  lw::core::VirtualTime time;
};

TEST_F(CacheTest, StoreWritesCompactRecordAndLoadReturnsTheEnvelope) {
  lw::log::ScopedCapture capture;
  // The input has spaces and a line break on purpose: the stored record and the loaded envelope
  // must both come out compact.
  lw::timesync::store_config_cache(source, "{ \"v\" : 1,\n \"ttl_s\": 120 }", time);
  EXPECT_TRUE(capture.records().empty());
  // VirtualTime's wall clock starts at 2026-01-01T00:00:00Z.
  EXPECT_EQ(read_file(source.cache_path), R"({"fetched_at_unix_ms":1767225600000,"envelope":{"v":1,"ttl_s":120}})");
  // The record is written under a temporary name first, and a successful store must leave nothing
  // behind under that name.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "client-config.json.tmp"));
  EXPECT_EQ(lw::timesync::load_config_cache(source), R"({"v":1,"ttl_s":120})");
}

TEST_F(CacheTest, CachedEnvelopeSeedsTheNextStart) {
  // Passes an envelope through the file and back into fresh settings, as happens between two
  // program starts. The endpoint order must survive the trip.
  lw::timesync::store_config_cache(source, two_endpoint_envelope(), time);
  auto cached = lw::timesync::load_config_cache(source);
  ASSERT_TRUE(cached.has_value());
  EngineConfig settings;
  ASSERT_TRUE(lw::timesync::apply_envelope_to_settings(settings, *cached));
  EXPECT_EQ(lw::timesync::endpoint_summary(settings), "alpha > beta > fly > anycast");
}

TEST_F(CacheTest, UnusableEnvelopesAreNotCached) {
  lw::log::ScopedCapture capture;
  // One envelope has an unsupported version and the other a version of the wrong type. Each is
  // refused with the same message, which gives the count of two, and no file is created.
  lw::timesync::store_config_cache(source, R"({"v":2})", time);
  lw::timesync::store_config_cache(source, R"({"v":"1"})", time);
  EXPECT_EQ(capture.count("not caching a config envelope this build cannot use"), 2u);
  EXPECT_FALSE(std::filesystem::exists(source.cache_path));
}

TEST_F(CacheTest, FailedWriteKeepsTheOldFile) {
  // This first store must succeed: it creates the folder and the old content that the failing
  // store has to leave alone.
  lw::timesync::store_config_cache(source, R"({"v":1,"ttl_s":100})", time);
  const std::string old = read_file(source.cache_path);
  // A folder where the temporary file goes makes the write fail.
  std::filesystem::create_directories(dir.path() / "state" / "client-config.json.tmp" / "blocker");
  // Opened after the setup, so that the single record expected below comes from the failing store.
  // The blocker folder inside the temporary path keeps that path non-empty, and a plain remove
  // cannot clear it.
  lw::log::ScopedCapture capture;
  lw::timesync::store_config_cache(source, R"({"v":1,"ttl_s":200})", time);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::warn);
  EXPECT_EQ(records[0].target, "lw_clock::config_plane");
  EXPECT_TRUE(records[0].message.starts_with("config envelope not cached to " + source.cache_path.string() + ": "))
      << records[0].message;
  // A byte comparison: the old envelope with ttl_s 100 must still be there, not the new one with
  // 200 or a partial file.
  EXPECT_EQ(read_file(source.cache_path), old);
}

TEST_F(CacheTest, MissingFileIsSilent) {
  lw::log::ScopedCapture capture;
  EXPECT_EQ(lw::timesync::load_config_cache(source), std::nullopt);
  std::filesystem::create_directories(source.cache_path);  // a folder is no file either
  EXPECT_EQ(lw::timesync::load_config_cache(source), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CacheTest, FileAtTheCapIsReadOneByteMoreIsOversized) {
  // The write helper creates no folders, so the parent has to be made here.
  std::filesystem::create_directories(source.cache_path.parent_path());
  const std::string record = R"({"fetched_at_unix_ms":1,"envelope":{"v":1}})";
  // Trailing spaces are legal after a JSON document, so the padding brings the file to exactly
  // 65536 bytes without changing the record.
  write_file(source.cache_path, record + std::string(65536 - record.size(), ' '));
  lw::log::ScopedCapture capture;
  EXPECT_EQ(lw::timesync::load_config_cache(source), R"({"v":1})");
  EXPECT_TRUE(capture.records().empty());

  // The same record with one more space, 65537 bytes in all. It would still parse, so only the
  // size check can refuse it, and unlike a missing file this is logged.
  write_file(source.cache_path, record + std::string(65537 - record.size(), ' '));
  EXPECT_EQ(lw::timesync::load_config_cache(source), std::nullopt);
  EXPECT_EQ(capture.count("cached config envelope at " + source.cache_path.string() + " is oversized; ignoring"), 1u);
}

// The start log of one settings_at_start.
lw::log::Record start_line(const lw::log::ScopedCapture& capture) {
  // Exactly one start line is expected. If there is none, an empty record is returned, so that the
  // caller's field checks fail normally instead of reading the back of an empty vector.
  auto lines = capture.with_message("lwtime endpoints");
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? lw::log::Record{} : lines.back();
}

TEST_F(CacheTest, StartWithoutCacheUsesTheCompiledDefaults) {
  lw::log::ScopedCapture capture;
  // With no cache file the settings must equal default-constructed ones, and the log must name
  // "compiled" as the source.
  auto start = lw::timesync::settings_at_start(source);
  EXPECT_EQ(start.source, "compiled");
  EXPECT_EQ(start.settings, EngineConfig{});
  const auto line = start_line(capture);
  EXPECT_EQ(line.level, lw::log::Level::info);
  EXPECT_EQ(line.target, "lw_clock::real");
  EXPECT_EQ(line.field("source"), "compiled");
  EXPECT_EQ(line.field("endpoints"), "fly > anycast");
}

TEST_F(CacheTest, StartWithAcceptedCacheUsesIt) {
  lw::timesync::store_config_cache(source, two_endpoint_envelope(), time);
  // Opened after the store, so it holds only what the start itself logs.
  lw::log::ScopedCapture capture;
  auto start = lw::timesync::settings_at_start(source);
  EXPECT_EQ(start.source, "cache");
  EXPECT_EQ(start.summary, "alpha > beta > fly > anycast");
  // The settings hold only the two endpoints from the envelope; the summary adds the compiled
  // defaults after them.
  ASSERT_EQ(start.settings.endpoints.size(), 2u);
  const auto line = start_line(capture);
  EXPECT_EQ(line.field("source"), "cache");
  EXPECT_EQ(line.field("endpoints"), "alpha > beta > fly > anycast");
}

struct StartCase {
  const char* name;
  // Written to the cache path byte for byte, so each case controls the whole record and not only
  // the envelope.
  std::string file;
  const char* warning_prefix;  // the one warning expected before the start line
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartFallbackTest : public ::testing::TestWithParam<StartCase> {};

// Whatever is wrong with the cached file, the start must go on with the compiled defaults and log
// one warning followed by the start line.
TEST_P(StartFallbackTest, CompiledDefaults) {
  TempDir dir;
  ClientConfigSource source{"", dir.path() / "client-config.json"};
  write_file(source.cache_path, GetParam().file);
  lw::log::ScopedCapture capture;
  auto start = lw::timesync::settings_at_start(source);
  EXPECT_EQ(start.source, "compiled");
  EXPECT_EQ(start.settings, EngineConfig{});
  const auto records = capture.records();
  // Both count and order matter: the warning comes first, and the start line then reports the
  // source that was actually used.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, lw::log::Level::warn);
  EXPECT_TRUE(records[0].message.starts_with(GetParam().warning_prefix)) << records[0].message;
  EXPECT_EQ(records[1].field("source"), "compiled");
  EXPECT_EQ(records[1].field("endpoints"), "fly > anycast");
}

// The three files fail at different stages: reading the envelope, checking its version and
// checking the file size. The oversized file begins with a usable record, so it is refused for its
// length alone. Its expected prefix stops before the path, which differs between runs.
INSTANTIATE_TEST_SUITE_P(
    ConfigPlane, StartFallbackTest,
    ::testing::Values(
        StartCase{"UnparseableEnvelope", R"({"fetched_at_unix_ms":1,"envelope":{"v":"1"}})",
                  "ignoring unparseable client-config envelope: "},
        StartCase{"UnsupportedVersion", R"({"fetched_at_unix_ms":1,"envelope":{"v":2}})",
                  "ignoring client-config envelope: unsupported version 2 (engine supports 1)"},
        StartCase{"OversizedFile", R"({"fetched_at_unix_ms":1,"envelope":{"v":1}})" + std::string(65536, ' '),
                  "cached config envelope at "}),
    [](const auto& info) { return std::string(info.param.name); });

struct CacheRecordCase {
  const char* name;
  const char* text;
  // The envelope text expected back, or empty when the record has to be ignored.
  std::optional<std::string> want;
};
void PrintTo(const CacheRecordCase& c, std::ostream* os) { *os << c.name; }

class CacheRecordTest : public ::testing::TestWithParam<CacheRecordCase> {};

TEST_P(CacheRecordTest, Read) {
  TempDir dir;
  ClientConfigSource source{"", dir.path() / "client-config.json"};
  write_file(source.cache_path, GetParam().text);
  lw::log::ScopedCapture capture;
  EXPECT_EQ(lw::timesync::load_config_cache(source), GetParam().want);
  EXPECT_TRUE(capture.records().empty());  // invalid records are ignored silently
}

// A record may be an object or an array of exactly two elements, the time and then the envelope.
// Unknown keys are skipped, but a repeated "envelope" key voids the record even though its last
// value is usable. The time has to be present and not negative, although loading returns only the
// envelope. A good envelope comes back re-rendered without spaces.
INSTANTIATE_TEST_SUITE_P(
    ConfigPlane, CacheRecordTest,
    ::testing::Values(
        CacheRecordCase{"ExtraKeyIgnored", R"({"fetched_at_unix_ms":5,"x":[1],"envelope":{"v":1}})", R"({"v":1})"},
        CacheRecordCase{"ArrayForm", R"([5,{"v":1,"ttl_s":60}])", R"({"v":1,"ttl_s":60})"},
        CacheRecordCase{"EnvelopeRenderedCompactly", "{\"fetched_at_unix_ms\":5,\n \"envelope\": { \"v\" : 1 } }",
                        R"({"v":1})"},
        CacheRecordCase{"MissingFetchedAt", R"({"envelope":{"v":1}})", std::nullopt},
        CacheRecordCase{"MissingEnvelope", R"({"fetched_at_unix_ms":5})", std::nullopt},
        CacheRecordCase{"DuplicateKey", R"({"fetched_at_unix_ms":5,"envelope":{},"envelope":{"v":1}})", std::nullopt},
        CacheRecordCase{"NegativeTime", R"({"fetched_at_unix_ms":-5,"envelope":{"v":1}})", std::nullopt},
        CacheRecordCase{"ArrayTooShort", R"([5])", std::nullopt},
        CacheRecordCase{"ArrayTooLong", R"([5,{"v":1},0])", std::nullopt},
        CacheRecordCase{"Truncated", R"({"fetched_at_unix_ms":5,"envelope":{"v":1)", std::nullopt},
        CacheRecordCase{"NotUtf8", "{\"fetched_at_unix_ms\":5,\"envelope\":\"\xff\"}", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refresh task

// The refresh task on virtual time against the fake service. The fetches are
// real requests on loopback, so the harness pumps the io_context until the
// task has settled into its next wait. The test thread counts as an io thread
// while it runs the io_context (so a cache write done there would assert),
// and the task writes the cache on the fixture's own blocking pool.
class RefreshTest : public ::testing::Test {
 protected:
  // The task refers to the fixture's clock, pool and offer list, and the io_context it runs on
  // outlives the fixture. It therefore has to finish before the members are destroyed, which needs
  // both the cancel and the pumping.
  ~RefreshTest() override {
    token.cancel();
    pump_until([&] { return !task.valid() || task.is_finished(); });
  }

  void start(EngineConfig settings = {}, ConfigRefreshOptions options = {}) {
    ConfigRefresh refresh;
    refresh.source = source;
    // Has to be computed before the next line moves the settings away.
    refresh.current_summary = lw::timesync::endpoint_summary(settings);
    refresh.settings = std::move(settings);
    refresh.offer_envelope = [this](std::string text) {
      // The lock pairs with the one in offered(), so the list is never read while an envelope is
      // being added.
      std::lock_guard guard(offers_lock);
      offers.push_back(std::move(text));
    };
    // The task gets the fixture's token, so cancelling that from a test or the destructor reaches
    // the running task.
    refresh.token = token;
    // A test may pass its own pool; otherwise the fixture's worker does the cache writes and keeps
    // them off the io thread.
    if (options.blocking == nullptr) options.blocking = &pool;
    task = lw::core::spawn(io, lw::timesync::run_config_refresh(std::move(refresh), time, std::move(options)));
  }

  // Alternates between running ready handlers and testing the condition until it holds or the
  // limit passes. The limit is real time, because the loopback requests and the pool's work are
  // not driven by the virtual clock.
  template <class Pred>
  bool pump_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    lw::core::IoThreadScope io_thread;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Polling stops the io_context when it runs out of work, so each round must restart it or
      // later completions would not be run.
      io.restart();
      io.poll();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      // Gives the server, the request thread and the pool time to make progress between polls.
      std::this_thread::sleep_for(1ms);
    }
  }

  // After `n` requests in all, the task is back in a wait.
  void settle_after(std::size_t n) {
    // Both conditions are needed: the request is counted while its answer is still being handled,
    // and a sleeper shows that the task has gone on to its next wait. Using "at least" here lets a
    // surplus request show up in the exact check below instead of as a timeout.
    ASSERT_TRUE(pump_until([&] { return server.request_count() >= n && time.sleepers() == 1; }))
        << "requests " << server.request_count() << ", sleepers " << time.sleepers();
    EXPECT_EQ(server.request_count(), n);
  }

  // The next fetch comes exactly `wait` after the previous one.
  void expect_next_fetch_after(std::chrono::milliseconds wait) {
    const std::size_t before = server.request_count();
    lw::core::IoThreadScope io_thread;
    // For a wait of 5 s this advances 4999 ms, after which the task must still sleep and no
    // request may have been made. The last millisecond then has to trigger exactly one fetch, so a
    // wait that is too short or too long fails.
    time.advance(io, wait - 1ms);
    EXPECT_EQ(time.sleepers(), 1u) << "woke before " << wait.count() << " ms";
    EXPECT_EQ(server.request_count(), before);
    time.advance(io, 1ms);
    settle_after(before + 1);
  }

  // Returns a copy made under the lock, so callers can compare it while the task is still able to
  // add more.
  std::vector<std::string> offered() {
    std::lock_guard guard(offers_lock);
    return offers;
  }

  std::string url() const { return server.url("/v1/client-config"); }

  // A single worker, so cache writes run one after another. Being declared first, the pool is
  // destroyed after the members that follow it.
  lw::core::BlockingPool pool{1};
  Server server;
  TempDir dir;
  // Built from the server's address and the temporary folder, so both have to be declared above
  // it.
  ClientConfigSource source{server.url("/v1/client-config"), dir.path() / "client-config.json"};
  // The shared io_context, not one owned by the fixture; work left on it would carry over into the
  // next test.
  asio::io_context& io = runtime();
  lw::core::VirtualTime time;
  lw::core::CancelToken token;
  lw::core::Task<void> task;
  std::mutex offers_lock;
  std::vector<std::string> offers;
};

TEST_F(RefreshTest, UnreachableServiceBacksOffUpTo300Seconds) {
  server.script("GET", "/v1/client-config", {.status = 503});
  // Only one answer is scripted, and the loop below makes nine requests in all, so the last answer
  // has to repeat.
  server.when_empty("GET", "/v1/client-config", lw::fakes::WhenEmpty::repeat_last);
  lw::log::ScopedCapture capture;
  start();
  settle_after(1);
  // The retry line is logged before the task starts to wait, so each round checks the line first
  // and then advances by the delay it announced. 300 appears twice to show that the series stays
  // at the cap.
  for (std::chrono::seconds wait : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}) {
    const std::string line = "config plane " + url() + " unreachable (config plane HTTP 503); retrying in " +
                             std::to_string(wait.count()) + "s (clock unaffected)";
    // The text for 300 s is logged more than once, so the check is "at least one" and the newest
    // record is the one examined.
    ASSERT_GE(capture.count(line), 1u) << line;
    const auto records = capture.with_message(line);
    EXPECT_EQ(records.back().level, lw::log::Level::debug);
    EXPECT_EQ(records.back().target, "lw_clock::config_plane");
    expect_next_fetch_after(wait);
  }
  EXPECT_TRUE(offered().empty());
  EXPECT_FALSE(std::filesystem::exists(source.cache_path));
}

TEST_F(RefreshTest, AcceptedEnvelopeIsCachedLoggedOfferedAndRefetchedAfterItsTtl) {
  // The extra text starts with a comma, as the helper requires. An interval of 30 lies below the
  // minimum, so the next fetch is due after 60 s.
  const std::string body = two_endpoint_envelope(R"(,"ttl_s":30)");
  server.script("GET", "/v1/client-config", {.body = body});
  server.when_empty("GET", "/v1/client-config", lw::fakes::WhenEmpty::repeat_last);
  lw::log::ScopedCapture capture;
  start();
  settle_after(1);

  // The engine is offered the body exactly as it was served.
  EXPECT_EQ(offered(), std::vector<std::string>{body});
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/client-config");
  EXPECT_EQ(request.header("User-Agent"), "lumenweft-connector/2.2.0");
  auto cached = lw::timesync::load_config_cache(source);
  ASSERT_TRUE(cached.has_value());
  // The cache returns a re-rendered envelope, so the two are compared in parsed form and not as
  // text.
  EXPECT_EQ(lw::timesync::read_config_envelope(*cached), lw::timesync::read_config_envelope(body));
  auto changed = capture.with_message("lwtime endpoints");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].level, lw::log::Level::info);
  EXPECT_EQ(changed[0].target, "lw_clock::real");
  EXPECT_EQ(changed[0].field("source"), "fetched");
  EXPECT_EQ(changed[0].field("endpoints"), "alpha > beta > fly > anycast");

  // ttl_s 30 is raised to 60 s. The same list again is "unchanged", and still offered.
  expect_next_fetch_after(60s);
  // Still one after the second fetch, although "lwtime endpoints unchanged" has been logged too:
  // the count matches whole messages, not prefixes.
  EXPECT_EQ(capture.count("lwtime endpoints"), 1u);
  auto unchanged = capture.with_message("lwtime endpoints unchanged");
  ASSERT_EQ(unchanged.size(), 1u);
  EXPECT_EQ(unchanged[0].level, lw::log::Level::debug);
  EXPECT_EQ(unchanged[0].field("endpoints"), "alpha > beta > fly > anycast");
  // An unchanged endpoint list does not hold back the offer, so the engine receives the envelope a
  // second time.
  EXPECT_EQ(offered().size(), 2u);
}

TEST_F(RefreshTest, NextStartUsesTheFetchedEnvelopeFromTheCache) {
  server.script("GET", "/v1/client-config", {.body = two_endpoint_envelope()});
  start();
  settle_after(1);
  // Ends the task before the simulated next start, so that nothing else logs into the new capture
  // or touches the cache file.
  token.cancel();
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
  lw::log::ScopedCapture capture;
  auto next = lw::timesync::settings_at_start(source);
  EXPECT_EQ(next.source, "cache");
  EXPECT_EQ(next.summary, "alpha > beta > fly > anycast");
}

TEST_F(RefreshTest, EnvelopeWithoutEndpointsKeepsTheListButStillReachesTheEngine) {
  // A valid envelope that names no endpoints. Its interval of 100000 s is above the maximum and is
  // cut to 86400, which the last line of the test checks.
  server.script("GET", "/v1/client-config", {.body = R"({"v":1,"ttl_s":100000})"});
  lw::log::ScopedCapture capture;
  start();
  settle_after(1);
  EXPECT_EQ(capture.count("lwtime endpoints unchanged"), 1u);
  EXPECT_EQ(capture.count("lwtime endpoints"), 0u);
  EXPECT_EQ(offered(), std::vector<std::string>{R"({"v":1,"ttl_s":100000})"});
  expect_next_fetch_after(86400s);
}

TEST_F(RefreshTest, UnsupportedVersionIsNeitherCachedNorOffered) {
  server.script("GET", "/v1/client-config", {.body = R"({"v":2,"ttl_s":120})"});
  lw::log::ScopedCapture capture;
  start();
  settle_after(1);
  EXPECT_EQ(capture.count("ignoring client-config envelope: unsupported version 2 (engine supports 1)"), 1u);
  auto served = capture.with_message(
      "config plane served an envelope this build cannot use; keeping the current endpoint list");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].level, lw::log::Level::warn);
  EXPECT_EQ(served[0].target, "lw_clock::real");
  EXPECT_TRUE(offered().empty());
  EXPECT_FALSE(std::filesystem::exists(source.cache_path));
  // The envelope is refused, yet its ttl_s still sets the wait. A refused envelope is not treated
  // as a failed fetch, which would have been retried after 5 s.
  expect_next_fetch_after(120s);
}

TEST_F(RefreshTest, JsonThatIsNoEnvelopeWaitsTheDefaultHour) {
  server.script("GET", "/v1/client-config", {.body = R"({"v":"1"})"});
  lw::log::ScopedCapture capture;
  start();
  settle_after(1);
  const auto records = capture.records();
  // The first record says why the envelope was refused and the second that the current list stays
  // in use.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].message.starts_with("ignoring unparseable client-config envelope: ")) << records[0].message;
  EXPECT_EQ(records[1].message,
            "config plane served an envelope this build cannot use; keeping the current endpoint list");
  EXPECT_TRUE(offered().empty());
  // This document is valid JSON, so the back-off does not apply, and without a ttl_s the default
  // of 3600 s is used.
  expect_next_fetch_after(3600s);
}

TEST_F(RefreshTest, SuccessRestartsTheBackoffSeries) {
  // Two failures, one success and another failure, which give waits of 5, 10, 3600 and again 5
  // seconds.
  server.script_all("GET", "/v1/client-config",
                    {Answer{.status = 503}, Answer{.status = 503}, Answer{.body = R"({"v":1})"},
                     Answer{.status = 503}});
  lw::log::ScopedCapture capture;
  start();
  settle_after(1);
  expect_next_fetch_after(5s);
  expect_next_fetch_after(10s);    // the envelope
  expect_next_fetch_after(3600s);  // its default ttl, then a failure
  // The 5 s line has to appear after the first and the fourth request. Had the series gone on
  // across the success, the fourth would have announced 20 s.
  EXPECT_EQ(capture.count("config plane " + url() +
                          " unreachable (config plane HTTP 503); retrying in 5s (clock unaffected)"),
            2u);
}

TEST_F(RefreshTest, BadAnswersDoNotReplaceTheCachedEnvelope) {
  const std::string good = R"({"v":1,"ttl_s":60})";
  // The second answer already fails as a fetch and leads to the 5 s back-off; the third is fetched
  // successfully but has an unsupported version.
  server.script_all("GET", "/v1/client-config",
                    {Answer{.body = good}, Answer{.body = "\"\xff\""}, Answer{.body = R"({"v":2})"}});
  start();
  settle_after(1);
  const std::string cached = read_file(source.cache_path);
  expect_next_fetch_after(60s);    // not UTF-8: back-off
  expect_next_fetch_after(5s);     // version 2
  // The virtual clock has moved 65 s since the first store, so even writing the same envelope
  // again would change the time in the record and fail this comparison.
  EXPECT_EQ(read_file(source.cache_path), cached);
  EXPECT_EQ(offered(), std::vector<std::string>{good});
}

TEST_F(RefreshTest, HangingServiceTimesOutIntoTheBackoff) {
  server.script("GET", "/v1/client-config", {.hang = true});
  lw::log::ScopedCapture capture;
  ConfigRefreshOptions options;
  // Shortens the client's timeout, which counts in real time, to 200 ms; the back-off that follows
  // still runs on the virtual clock.
  options.build_client = [](lw::net::HttpClientBuilder& builder) { return builder.timeout(200ms).build(); };
  start({}, options);
  settle_after(1);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // Only the beginning and the end are fixed, because the reason in the brackets is the HTTP
  // client's own text.
  EXPECT_TRUE(records[0].message.starts_with("config plane " + url() + " unreachable (")) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("); retrying in 5s (clock unaffected)")) << records[0].message;
}

TEST_F(RefreshTest, CancellingDuringAFetchEndsTheTaskSilently) {
  server.script("GET", "/v1/client-config", {.hang = true});
  lw::log::ScopedCapture capture;
  start();
  // Waits until the server has the request, so the cancel arrives while the fetch is under way and
  // not before it.
  ASSERT_TRUE(pump_until([&] { return server.request_count() == 1; }));
  token.cancel();
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }, 2000ms));
  // A cancelled task has to complete normally and leave a result, not end in an error.
  EXPECT_TRUE(task.take_result().has_value());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(RefreshTest, CancellingDuringAWaitEndsTheTaskSilently) {
  server.script("GET", "/v1/client-config", {.status = 503});
  start();
  settle_after(1);
  // The 503 has already logged its retry line by now, so the capture starts here to show that
  // cancelling adds nothing.
  lw::log::ScopedCapture capture;
  token.cancel();
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(task.take_result().has_value());
  EXPECT_TRUE(capture.records().empty());
  // The cancelled wait must also be gone from the virtual clock.
  EXPECT_EQ(time.sleepers(), 0u);
}

TEST_F(RefreshTest, CancelledBeforeStartFetchesNothing) {
  // The order is the point of this test: the task receives a token that is already cancelled and
  // has to end before its first request.
  token.cancel();
  start();
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RefreshTest, ClientThatCannotBeBuiltDisablesThePlane) {
  lw::log::ScopedCapture capture;
  ConfigRefreshOptions options;
  // Stands in for a client that cannot be created. The "no TLS roots" text must appear in the log
  // behind the task's own prefix.
  options.build_client = [](lw::net::HttpClientBuilder&) -> std::expected<lw::net::HttpClientPtr, lw::net::HttpBuildError> {
    return std::unexpected(lw::net::HttpBuildError{"no TLS roots"});
  };
  start({}, options);
  // The task finishes by itself, with no cancel and no retry, since without a client there is
  // nothing to fetch with.
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
  EXPECT_EQ(capture.count("config plane disabled: config plane http client: no TLS roots"), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
