/*
 * Tests how a release is found, fetched and checked: the update channel, the addresses built from
 * it, the version record, the download with its digest and ELF checks, and the probe for this
 * machine's architecture. The network tests share a fixture that runs the work on an io_context
 * against a fake server, while a virtual clock moves in steps so that waits and timeouts pass
 * quickly. Failures arrive as a ReleaseError variant, which the tests judge by its alternative,
 * its message or its HTTP status.
 */
#include "lw/webui/release.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/virtual_drive.hpp"
#include "release_test_support.hpp"
#include "web_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace release = lw::webui::release;
using lw::test_support::TempDir;
using release::ReleaseError;
using release::UpdateChannel;

// ---------------------------------------------------------------- channel

struct ChannelCase {
  const char* name;
  // None stands for a missing setting and "" for one that is present but empty; both mean stable.
  std::optional<std::string> value;
  std::optional<UpdateChannel> channel;  // none: refused
};

class ChannelTest : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelTest, ReadsTheChannel) {
  auto channel = release::read_update_channel(GetParam().value);
  if (GetParam().channel) {
    ASSERT_TRUE(channel);
    EXPECT_EQ(*channel, *GetParam().channel);
  } else {
    ASSERT_FALSE(channel);
    // The text can be fixed because a single case is refused. Its value is " Beta ", and the
    // message shows it already trimmed.
    EXPECT_EQ(release::release_error_message(channel.error()),
              "[update] channel must be exactly `stable` or `beta` (found \"Beta\")");
    EXPECT_EQ(release::release_error_status(channel.error()), 422);
  }
}

// Blanks around the word are dropped but its case is kept, so " beta " is accepted and " Beta " is
// not.
INSTANTIATE_TEST_SUITE_P(Cases, ChannelTest,
                         ::testing::Values(ChannelCase{"Absent", std::nullopt, UpdateChannel::Stable},
                                           ChannelCase{"Empty", "", UpdateChannel::Stable},
                                           ChannelCase{"StableInBlanks", "  stable \t", UpdateChannel::Stable},
                                           ChannelCase{"BetaInBlanks", " beta ", UpdateChannel::Beta},
                                           ChannelCase{"CapitalBeta", " Beta ", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseAddresses, TheBaseLosesBlanksAndTrailingSlashes) {
  // The blanks and all three slashes go before the path is added, so no double slash appears in
  // the address.
  EXPECT_EQ(release::release_version_url("  https://api.example/connectorapi///", UpdateChannel::Stable),
            "https://api.example/connectorapi/release/version");
  // The channel changes one path segment, from "release" to "release-beta"; the architecture is
  // the last segment.
  EXPECT_EQ(release::release_download_url("https://api.example/connectorapi", UpdateChannel::Beta, "arm64"),
            "https://api.example/connectorapi/release-beta/download/linux/arm64");
  // A trailing slash makes no difference between two bases, while another host does.
  EXPECT_TRUE(release::same_release_base("https://a/connectorapi/", "https://a/connectorapi"));
  EXPECT_FALSE(release::same_release_base("https://a/connectorapi", "https://b/connectorapi"));
  // A fresh configuration has no base of its own, so the default applies until one is set.
  lw::config::ConnectorConfig config;
  EXPECT_EQ(release::resolve_release_base(config, "https://default"), "https://default");
  config.base_url = "https://configured";
  EXPECT_EQ(release::resolve_release_base(config, "https://default"), "https://configured");
}

TEST(ReleaseErrors, FetchFailureRepliesCarryTheCodeAndTheNote) {
  lw::log::ScopedCapture capture;
  // The note "disk" is what appears in the message; the error code beside it does not show in the
  // reply.
  auto reply = release::fetch_failure_reply(release::staging_failed(std::make_error_code(std::errc::io_error), "disk"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            R"({"error":"staging_failed","message":"could not fetch the classic connector: could not stage the )"
            R"(download: disk. Nothing on this box was changed — it is still running the new connector."})");
  auto misconfigured = release::fetch_failure_reply(release::error::InvalidUpdateChannel{"x"});
  EXPECT_EQ(misconfigured.status, 422);
  // A bad channel is a fault in the box's settings and not in the fetch, so the message opens
  // differently and the status is 422 instead of 500.
  EXPECT_NE(misconfigured.body.find("\"message\":\"this box is misconfigured: [update] channel"), std::string::npos);
  auto events = capture.with_message("rollback aborted; nothing was changed");
  // Two replies have been made by now; the third one comes after this list was taken.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "lw_webui");
  EXPECT_EQ(events[0].field("code"), "staging_failed");
  EXPECT_EQ(release::fetch_failure_reply(release::error::UnsupportedArchitecture{"i386"}).status, 501);
}

// ---------------------------------------------------------------- version

class ReleaseFetchTest : public ::testing::Test {
 protected:
  // Runs the fetch to its end on the virtual clock, so the result is ready when this returns.
  std::expected<std::string, ReleaseError> fetch(std::string base, UpdateChannel channel = UpdateChannel::Stable) {
    auto work = release::fetch_release_version(std::move(base), channel, time);
    return lw::test_support::drive_virtual(io, time, std::move(work), step);
  }
  // The base ends in a slash on purpose, so the download tests also depend on its removal. The
  // build is staged in the fixture's own folder.
  std::expected<release::StagedDownload, ReleaseError> download(std::string arch = "amd64") {
    auto work = release::download_release(server.url("/api/"), dir.path(), std::move(arch), UpdateChannel::Stable, time);
    return lw::test_support::drive_virtual(io, time, std::move(work), step);
  }
  std::string detail(const ReleaseError& error) { return release::release_error_message(error); }
  // Looks at the disk and not at a StagedDownload, so it can be asked after that object is gone.
  bool staged_left() const { return std::filesystem::exists(dir.path() / release::kStagedFileName); }

  boost::asio::io_context io;
  lw::core::VirtualTime time;
  // Answers travel in real time while the clock jumps, so a large step can run into a timeout
  // before a slow answer arrives. Tests with big bodies or exact gaps make it finer; tests that
  // only wait for a timeout make it coarser.
  std::chrono::milliseconds step = 100ms;  // of virtual time between looks
  lw::fakes::Server server;
  TempDir dir;
  lw::log::ScopedCapture capture;
};

TEST_F(ReleaseFetchTest, TheVersionIsTrimmed) {
  // The \n is a JSON escape inside a raw string, so it becomes a line feed only when the record is
  // parsed, and is then trimmed with the blank. The other field is ignored.
  server.script("GET", "/api/release/version", {.body = R"({"version":" 2.1.7\n","other":1})"});
  auto version = fetch(server.url("/api"));
  ASSERT_TRUE(version) << detail(version.error());
  EXPECT_EQ(*version, "2.1.7");
}

struct BadVersionCase {
  const char* name;
  const char* body;
  // The body as the message shows it, in quotes and with its special characters escaped.
  const char* quoted;
};

// The fixture is already a gtest Test, so the parameter comes in through the interface class;
// TestWithParam would bring a second Test base.
class BadVersionTest : public ReleaseFetchTest, public ::testing::WithParamInterface<BadVersionCase> {};

TEST_P(BadVersionTest, IsRetriedAndNamesTheBody) {
  server.script("GET", "/api/release-beta/version", {.body = GetParam().body});
  // The same bad answer has to serve all three attempts.
  server.when_empty("GET", "/api/release-beta/version", lw::fakes::WhenEmpty::repeat_last);
  auto version = fetch(server.url("/api/"), UpdateChannel::Beta);
  ASSERT_FALSE(version);
  ASSERT_TRUE(std::holds_alternative<release::error::VersionUnavailable>(version.error()));
  const std::string address = server.url("/api/release-beta/version");
  EXPECT_EQ(detail(version.error()), "could not read " + address + ": no version field in " + GetParam().quoted);
  // A record without a usable version is retried just like a failed request.
  EXPECT_EQ(server.requests().size(), 3u);
}

// A version of blanks alone and a version given as a number both count as missing. In the last
// case the body holds one backslash and a real line feed, which the message shows as two
// backslashes and \n.
INSTANTIATE_TEST_SUITE_P(Cases, BadVersionTest,
                         ::testing::Values(BadVersionCase{"EmptyVersion", R"({"version":"  "})", R"("{\"version\":\"  \"}")"},
                                           BadVersionCase{"Numeric", R"({"version":2})", R"("{\"version\":2}")"},
                                           BadVersionCase{"Missing", R"({"name":"x"})", R"("{\"name\":\"x\"}")"},
                                           BadVersionCase{"NotJson", "<h1>\\</h1>\n", R"("<h1>\\</h1>\n")"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseFetchTest, ANotFoundRecordIsTriedThreeTimesWithWaits) {
  // A slow clock: each gap's 450 ms of slack is 360 ms of real time for an
  // answer to travel and the next request to arrive (the whole run, 1.2 s).
  step = 25ms;
  // Guards the list of times, which the server's handler fills.
  std::mutex mutex;
  std::vector<lw::core::SteadyTime> seen;
  server.handle("GET", "/api/release/version", [&](const lw::fakes::Request&) {
    std::lock_guard lock(mutex);
    // Takes the virtual time at which the request arrives, so the gaps include the travel of the
    // answer and of the next request.
    seen.push_back(time.steady_now());
    return lw::fakes::Answer{.status = 404};
  });
  auto version = fetch(server.url("/api"));
  ASSERT_FALSE(version);
  EXPECT_EQ(detail(version.error()), "could not read " + server.url("/api/release/version") + ": HTTP 404 Not Found");
  // The message is logged for each failed attempt, the last one included, although no further
  // request follows it.
  EXPECT_EQ(capture.count("release fetch failed; retrying"), 3u);
  EXPECT_EQ(capture.count("release fetch succeeded on retry"), 0u);
  ASSERT_EQ(seen.size(), 3u);
  // Three requests have two gaps between them, and the second wait is twice the first.
  EXPECT_TRUE(lw::test_support::gaps_are(seen, {500ms, 1000ms}));
}

TEST_F(ReleaseFetchTest, ASecondAttemptThatSucceedsIsLogged) {
  // The two answers are used in order: the first attempt gets the 500 and the second the record.
  server.script("GET", "/api/release/version", {.status = 500});
  server.script("GET", "/api/release/version", {.body = R"({"version":"3.0.0"})"});
  auto version = fetch(server.url("/api"));
  ASSERT_TRUE(version);
  EXPECT_EQ(capture.count("release fetch failed; retrying"), 1u);
  auto info = capture.with_message("release fetch succeeded on retry");
  ASSERT_EQ(info.size(), 1u);
  // Attempts are counted from 1, so the first retry is number 2.
  EXPECT_EQ(info[0].field("attempt"), "2");
  EXPECT_EQ(info[0].target, "lw_webui::release");
}

TEST_F(ReleaseFetchTest, ARecordThatNeverComesEndsAfterThirtySeconds) {
  server.script("GET", "/api/release/version", {.hang = true});
  server.when_empty("GET", "/api/release/version", lw::fakes::WhenEmpty::repeat_last);
  // Over 91 s have to pass; at 500 ms a look that takes about 183 steps, against some 915 at the
  // usual 100 ms.
  step = 500ms;
  const auto start = time.steady_now();
  auto version = fetch(server.url("/api"));
  ASSERT_FALSE(version);
  // 3 x 30 s is 90 s, and the waits of 500 ms and 1000 ms between the attempts make it 91.5 s.
  // There is no wait after the last attempt.
  EXPECT_GE(time.steady_now() - start, 91500ms);  // three times 30 s, and the waits
}

TEST_F(ReleaseFetchTest, AddressesThatAreNotHttpsAreRefusedUnlessLocal) {
  auto plain = fetch("http://192.0.2.1/api");
  ASSERT_FALSE(plain);
  EXPECT_NE(detail(plain.error()).find("not https"), std::string::npos);
  auto empty = fetch("");
  ASSERT_FALSE(empty);
  // An empty base is reported as the same kind of error as a server that cannot be read.
  EXPECT_TRUE(std::holds_alternative<release::error::VersionUnavailable>(empty.error()));
  // Two fetches with three attempts each: a refused address goes through the same retries as a
  // failed request.
  EXPECT_EQ(capture.count("release fetch failed; retrying"), 6u);
}

// ---------------------------------------------------------------- download

TEST_F(ReleaseFetchTest, AVerifiedBuildIsStagedExecutableAndRemovedUnlessInstalled) {
  const std::string build = lw::webui::testing::elf_build("amd64", 5000);
  // The digest is served in upper case and followed by blanks and a file name, the layout that
  // sha256sum prints. It must match whatever the case of its letters, and the name must not count
  // as part of it.
  lw::webui::testing::script_build(server, "/api/release/download/linux/amd64", build,
                                   lw::webui::testing::ascii_upper(lw::webui::testing::sha256_hex(build)) +
                                       "  lumenweft-connector\n");
  {
    // The result lives in this inner block, because its end is what removes the staged file.
    auto staged = download();
    ASSERT_TRUE(staged) << detail(staged.error());
    EXPECT_EQ(staged->path(), dir.path() / release::kStagedFileName);
    EXPECT_FALSE(staged->installed);
    struct stat info {};
    ASSERT_EQ(::stat(staged->path().c_str(), &info), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the check also shows
    // that none of them is set.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(lw::webui::testing::read_file(staged->path()), build);
  }
  EXPECT_FALSE(staged_left());
  {
    auto staged = download();
    ASSERT_TRUE(staged);
    // Marks the file as taken over, so it stays when the object goes at the end of the block.
    staged->installed = true;
  }
  EXPECT_TRUE(staged_left());
}

struct DownloadCase {
  const char* name;
  // A function and not a string, so that the body of more than 64 MiB is made only when its case
  // runs.
  std::function<std::string()> build;    // the body served for the build
  unsigned build_status = 200;
  // An absent function means the right digest, while a function that returns an empty string means
  // an empty digest file; the two must not be mixed up.
  std::function<std::string(const std::string&)> digest;  // from the build; empty: its digest
  unsigned digest_status = 200;
  std::size_t variant = 0;               // ReleaseError index
  std::string detail;                    // a part of the message
  // Three where the failure is retried, one where the build itself arrived whole.
  std::size_t build_requests = 1;
  const char* arch = "amd64";
};

class DownloadFailureTest : public ReleaseFetchTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadFailureTest, FailsAndLeavesNoStagedFile) {
  const DownloadCase& c = GetParam();
  const std::string build = c.build();
  // A stall is 30 s of virtual time without a byte; at the usual step that
  // is 6 s of real time, which a 64 MiB answer can take to start on a loaded
  // machine under the sanitizers. A finer step keeps it a minute.
  if (build.size() > 1'000'000) step = 10ms;
  // The digest belongs to the body actually served, so a case without a digest function fails for
  // its content or its size and not for a mismatch.
  const std::string digest = c.digest ? c.digest(build) : lw::webui::testing::sha256_hex(build);
  server.script("GET", "/api/release/download/linux/amd64", {.status = c.build_status, .body = build});
  // Retried cases ask for the build three times, and the one scripted answer is repeated for them.
  server.when_empty("GET", "/api/release/download/linux/amd64", lw::fakes::WhenEmpty::repeat_last);
  server.script("GET", "/api/release/download/linux/amd64.sha256", {.status = c.digest_status, .body = digest});
  auto staged = download(c.arch);
  ASSERT_FALSE(staged);
  // The index tells which kind of error came back; the text alone could fit more than one.
  EXPECT_EQ(staged.error().index(), c.variant) << detail(staged.error());
  EXPECT_NE(detail(staged.error()).find(c.detail), std::string::npos) << detail(staged.error());
  std::size_t build_requests = 0;
  // The digest's address ends in ".sha256", so this counts the requests for the build and leaves
  // out those for its digest.
  for (const auto& request : server.requests()) build_requests += request.path.ends_with("amd64") ? 1 : 0;
  EXPECT_EQ(build_requests, c.build_requests);
  EXPECT_FALSE(staged_left());
}

using lw::webui::testing::elf_build;
// These are positions in the ReleaseError variant, so a new or moved alternative there changes
// them.
constexpr std::size_t kUnavailable = 4, kDigest = 5, kArtifact = 6;

// A body that is too large, empty or answered with 404 is fetched three times; a complete build
// with the wrong content or digest is fetched once. The limit in the first message is 64 x 1024 x
// 1024 = 67108864. Up to four leading bytes are quoted, three if the body has no more. ShortDigest
// has 63 digits, HexLookalike has 64 characters that are not hex, and DigestTooLong has 64 + 5000
// bytes, refused although the rest is blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(
        DownloadCase{"OneByteTooLarge", [] { return elf_build("amd64", release::kMaxBuildBytes + 1); }, 200, {}, 200,
                     kUnavailable, ": larger than 67108864 bytes; refusing", 3},
        DownloadCase{"HtmlPage", [] { return std::string("<!DOCTYPE html><html></html>"); }, 200, {}, 200, kArtifact,
                     "not an ELF binary (first bytes [3c, 21, 44, 4f], 28 bytes total)", 1},
        DownloadCase{"ThreeBytes", [] { return std::string("\x7f" "EL"); }, 200, {}, 200, kArtifact,
                     "(first bytes [7f, 45, 4c], 3 bytes total)", 1},
        DownloadCase{"OtherMachine", [] { return elf_build("arm64", 100); }, 200, {}, 200, kArtifact,
                     "built for another machine (ELF class 2, machine 183; this box is amd64)", 1},
        DownloadCase{"ThirtyTwoBitArm", [] { return elf_build("armhf", 100); }, 200, {}, 200, kArtifact,
                     "built for another machine (ELF class 1, machine 40", 1},
        DownloadCase{"EmptyBody", [] { return std::string(); }, 200, {}, 200, kUnavailable, ": empty body", 3},
        DownloadCase{"NotFound", [] { return std::string("gone"); }, 404, {}, 200, kUnavailable,
                     "/download/linux/amd64: HTTP 404 Not Found", 3},
        DownloadCase{"ShortDigest", [] { return elf_build("amd64", 64); },
                     200, [](const std::string& b) { return lw::webui::testing::sha256_hex(b).substr(1); }, 200,
                     kDigest, "amd64.sha256: malformed digest", 1},
        DownloadCase{"EmptyDigest", [] { return elf_build("amd64", 64); }, 200,
                     [](const std::string&) { return std::string(); }, 200, kDigest, ".sha256: malformed digest", 1},
        DownloadCase{"HexLookalike", [] { return elf_build("amd64", 64); }, 200,
                     [](const std::string&) { return std::string(64, 'g'); }, 200, kDigest, "malformed digest", 1},
        DownloadCase{"DigestMissing", [] { return elf_build("amd64", 64); }, 200, {}, 404, kDigest,
                     ".sha256: HTTP 404 Not Found", 1},
        DownloadCase{"DigestTooLong", [] { return elf_build("amd64", 64); }, 200,
                     [](const std::string& b) { return lw::webui::testing::sha256_hex(b) + std::string(5000, ' '); },
                     200, kDigest, ".sha256: ", 1},
        DownloadCase{"Mismatch", [] { return elf_build("amd64", 64); }, 200,
                     [](const std::string&) { return std::string(64, 'a'); }, 200, kDigest,
                     "/download/linux/amd64: expected " + std::string(64, 'a') + ", got ", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseFetchTest, ABuildOfExactlyTheLimitIsAccepted) {
  // The limit itself is still allowed; one byte more is the first failing case above.
  const std::string build = elf_build("amd64", release::kMaxBuildBytes);
  step = 10ms;  // as for the build one byte too large: no stall while it starts
  lw::webui::testing::script_build(server, "/api/release/download/linux/amd64", build,
                                   lw::webui::testing::sha256_hex(build));
  auto staged = download();
  ASSERT_TRUE(staged) << detail(staged.error());
  EXPECT_EQ(std::filesystem::file_size(staged->path()), release::kMaxBuildBytes);
}

TEST_F(ReleaseFetchTest, AStalledTransferEndsAfterThirtySecondsWithoutData) {
  // The server sends 100 of the 4096 bytes and then falls silent with the connection open, which
  // is a different end from a short body.
  server.script("GET", "/api/release/download/linux/amd64",
                {.body = elf_build("amd64", 4096), .stall_after_bytes = 100});
  server.when_empty("GET", "/api/release/download/linux/amd64", lw::fakes::WhenEmpty::repeat_last);
  step = 500ms;
  auto staged = download();
  ASSERT_FALSE(staged);
  // The message goes on with the amount received, which is left open here.
  EXPECT_NE(detail(staged.error()).find(": no data for 30s (stalled after "), std::string::npos)
      << detail(staged.error());
  // A stall is retried like other transport failures, so it is logged for all three attempts.
  EXPECT_EQ(capture.count("release fetch failed; retrying"), 3u);
  EXPECT_FALSE(staged_left());
}

// What someone left at the staged name (a link, or a hard link to another
// file where the kernel lets anyone make one) is removed and the download
// made afresh with O_EXCL: the file it led to is never written, truncated
// or made executable.
TEST_F(ReleaseFetchTest, WhatStandsAtTheStagedNameIsReplacedNeverWrittenThrough) {
  // Stands for a file that the staged name leads to and that must come through unchanged.
  const auto victim = dir.path() / "victim";
  const std::string build = elf_build("amd64", 64);
  lw::webui::testing::script_build(server, "/api/release/download/linux/amd64", build,
                                   lw::webui::testing::sha256_hex(build));
  // The loop downloads twice, so both the build and its digest have to be served again.
  server.when_empty("GET", "/api/release/download/linux/amd64", lw::fakes::WhenEmpty::repeat_last);
  server.when_empty("GET", "/api/release/download/linux/amd64.sha256", lw::fakes::WhenEmpty::repeat_last);
  for (const bool hard : {false, true}) {
    { std::ofstream(victim) << "keep"; }
    // With mode 0600 a later change to 0755 made through the link would be visible.
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const auto staged_name = dir.path() / release::kStagedFileName;
    if (hard) {
      // A hard link is a regular file by its type, so a check for symbolic links alone would not
      // notice it.
      ASSERT_EQ(::link(victim.c_str(), staged_name.c_str()), 0);
    } else {
      std::filesystem::create_symlink(victim, staged_name);
    }
    // Nobody marks it as installed, so it is removed at the end of the round and the staged name
    // is free for the next link.
    auto staged = download();
    ASSERT_TRUE(staged) << detail(staged.error());
    EXPECT_EQ(lw::webui::testing::read_file(victim), "keep") << (hard ? "hard link" : "link");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The hard link had raised the count to 2; a count of 1 shows that the name was unlinked and
    // not written into.
    EXPECT_EQ(st.st_nlink, 1u);
    // Uses lstat because stat would follow a link left at this name and report its target as a
    // regular file.
    ASSERT_EQ(::lstat(staged->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(lw::webui::testing::read_file(staged->path()), build);
  }
}

// ---------------------------------------------------------------- architecture

struct ArchCase {
  const char* name;
  // The body also checks its argument where it matters: a script called with another one prints
  // nothing and fails.
  const char* dpkg;   // script body; nullptr: no such program
  const char* uname;  // script body; nullptr: no such program
  std::optional<std::string> arch;  // none: unsupported
};

class ArchitectureTest : public ::testing::TestWithParam<ArchCase> {};

TEST_P(ArchitectureTest, ProbesDpkgThenUname) {
  TempDir dir;
  // The probe takes the programs as paths, so the tests can put scripts in their place. Where a
  // case gives no script, the path stays missing, as on a system without that program.
  release::ArchitectureProbe probe{(dir.path() / "dpkg").string(), (dir.path() / "uname").string()};
  if (GetParam().dpkg) lw::webui::testing::write_script(dir.path() / "dpkg", GetParam().dpkg);
  if (GetParam().uname) lw::webui::testing::write_script(dir.path() / "uname", GetParam().uname);
  auto arch = release::probe_architecture(probe);
  if (GetParam().arch) {
    ASSERT_TRUE(arch) << release::release_error_message(arch.error());
    EXPECT_EQ(*arch, *GetParam().arch);
  } else {
    ASSERT_FALSE(arch);
    // The name in the message is the one the program printed.
    EXPECT_EQ(release::release_error_message(arch.error()), "unsupported architecture: i386");
    EXPECT_EQ(release::release_error_status(arch.error()), 501);
  }
}

// The output is trimmed, so ' arm64 ' is accepted, and uname's aarch64 is translated to arm64.
// With neither program the answer is amd64. In the last case dpkg's i386 is final: uname would
// have said x86_64, but it is not used to overrule an answer that dpkg gave.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchitectureTest,
    ::testing::Values(
        ArchCase{"Dpkg", "[ \"$1\" = --print-architecture ] && echo ' arm64 '", "echo x86_64", "arm64"},
        ArchCase{"NoDpkg", nullptr, "[ \"$1\" = -m ] && echo aarch64", "arm64"},
        ArchCase{"FailingDpkg", "echo armhf; exit 2", "echo armv7l", "armhf"},
        ArchCase{"Neither", nullptr, nullptr, "amd64"},
        ArchCase{"I386", "echo i386", "echo x86_64", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetectArchitecture, RunsTheProbeOffTheRuntime) {
  TempDir dir;
  lw::webui::testing::write_script(dir.path() / "dpkg", "echo armhf");
  boost::asio::io_context io;
  lw::core::VirtualTime time;
  // The second program does not exist, so the armhf below can only come from the dpkg script.
  auto work = release::detect_architecture({(dir.path() / "dpkg").string(), "/nonexistent/uname"});
  auto arch = lw::test_support::drive_virtual(io, time, std::move(work));
  ASSERT_TRUE(arch);
  EXPECT_EQ(*arch, "armhf");
}

}  // namespace
