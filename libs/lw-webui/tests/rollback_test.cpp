/*
 * Runs the connector rollback from request to reply against a fake server, a temporary plugin
 * folder and virtual time, then checks the reply, the files left on disk, the requests sent and
 * the log lines. The fixture prepares a box ready for a rollback, except that the site's switch
 * route has no answer yet; a test scripts that answer or breaks one thing, then calls rollback().
 * Refusals are expected before the first request goes out. A failed install or flag write is
 * expected to send a second switch request that takes back a flip the site had accepted.
 */
#include "lw/webui/rollback.hpp"
#include "lw/webui/router.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/emulator.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/virtual_drive.hpp"
#include "release_test_support.hpp"
#include "web_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace release = lw::webui::release;
using lw::test_support::TempDir;
using lw::webui::testing::member_text;
using lw::webui::testing::read_file;
using lw::webui::testing::write_file;

// The last part matches what the fake dpkg prints, so the build is found only if the architecture
// is taken from there.
constexpr const char* kBuildPath = "/api/release/download/linux/amd64";
// Both the flip to legacy and its undo are posted here; the request body tells them apart.
constexpr const char* kSwitchPath = "/site/api/connector/switch";
constexpr const char* kLegacy = R"({"protocol":"legacy","connector_id":"c","display_id":"d"})";

// Each test gets its own fixture, so changed modes, owners and settings do not reach the next
// test.
class RollbackTest : public ::testing::Test {
 protected:
  RollbackTest() {
    settings.config_path = dir.path() / "config.ini";
    settings.plugin_dir = dir.path() / "plugin";
    settings.restart_script = settings.plugin_dir / "scripts" / "restart_lumenweft.sh";
    settings.site_url = server.url("/site");
    settings.release_base_url = server.url("/api");
    settings.prod_release_base_url = server.url("/api/");
    // The second path does not exist, so the architecture has to come from the dpkg script written
    // below.
    settings.probe = {(dir.path() / "dpkg").string(), "/nonexistent/uname"};
    // Also creates the plugin folder, the parent of `scripts`. This must come before the files are
    // written: an ofstream does not create folders, and its failure would go unnoticed here.
    std::filesystem::create_directories(settings.restart_script.parent_path());
    // What may be run lies where nobody else may write, whatever the umask.
    for (const auto& folder : {dir.path(), settings.plugin_dir, settings.restart_script.parent_path()})
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    lw::webui::testing::write_script(dir.path() / "dpkg", "echo amd64");
    // Written aside and renamed: the test waits for the file to exist, and
    // a plain redirect creates it empty before echo writes (a loaded machine
    // let the test read it in between).
    const std::string restarted = (dir.path() / "restarted").string();
    // The script records its own arguments, so a restart with `--force` leaves a file holding
    // "--force" and a newline. The single quotes keep a path with spaces in one piece.
    lw::webui::testing::write_script(settings.restart_script, "echo \"$@\" > '" + restarted + ".part' && mv '" +
                                                                  restarted + ".part' '" + restarted + "'");
    // V2=1 is the flag a finished rollback turns into V2=0. The token is needed for the site flip;
    // without it the flip fails before any answer matters.
    write_file(settings.config_path, "Token=tok\nV2=1\n");
    // Plain text that cannot be confused with the served build, so comparing contents shows
    // whether the program was replaced.
    write_file(settings.plugin_dir / "lumenweft-connector", "new connector");
    // A rollback rewrites this record with the release server's version and removes the v2 record
    // below; the two start out different so that each change can be seen.
    write_file(settings.plugin_dir / "lumenweft_version.txt", "2.0.0\n");
    write_file(settings.plugin_dir / "lumenweft_version_v2.txt", "3.0.0\n");
    server.script("GET", "/api/release/version", {.body = R"({"version":"2.1.7"})"});
    // Of the 3000 bytes the first 64 are header space and the other 2936 a running pattern, so a
    // shortened or shifted download would not compare equal.
    build = lw::webui::testing::elf_build("amd64", 3000);
    lw::webui::testing::script_build(server, kBuildPath, build, lw::webui::testing::sha256_hex(build));
  }

  // Starts a rollback with the settings as the test has left them and pumps `io` on the virtual
  // clock until the reply is there. Work already pending on `io`, such as an earlier rollback, can
  // move on during the call too.
  lw::webui::Response rollback() {
    auto work = lw::webui::run_rollback(settings, time, pool);
    return lw::test_support::drive_virtual(io, time, std::move(work));
  }
  // Compares the whole path and ignores the method. Only the fixture's server is counted, not one
  // a test sets up for itself.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  std::string plugin_file(std::string_view name) const { return read_file(settings.plugin_dir / name); }

  boost::asio::io_context io;
  // Declared after `io`, so joined before it goes: a pool thread may still
  // be inside handing its last result to `io` when the test ends.
  lw::core::BlockingPool pool{1};
  // Also drives the refusal gate in the test of bounded log lines, which can therefore skip a
  // minute without waiting for it.
  lw::core::VirtualTime time;
  // Plays the release server and the site at once. An empty request list thus shows that neither
  // was called, and the last request is the last across both.
  lw::fakes::Server server;
  // Not under the system's temporary folder, which anyone may write: what
  // the rollback runs must lie where nobody else may.
  TempDir dir{std::filesystem::current_path()};
  // Changed by tests before a run. Runs started from it share the flag behind `running`, which is
  // how a second rollback finds out about the first.
  lw::webui::RollbackSettings settings;
  std::string build;
  lw::log::ScopedCapture capture;
};

TEST_F(RollbackTest, ASuccessfulRollbackInstallsFlipsAndRestarts) {
  server.script("POST", kSwitchPath, {.body = kLegacy});
  auto reply = rollback();
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, R"({"site_flip":"ok","status":"restarting"})");
  EXPECT_EQ(plugin_file("lumenweft-connector"), build);
  struct stat info {};
  ASSERT_EQ(::stat((settings.plugin_dir / "lumenweft-connector").c_str(), &info), 0);
  // The mask drops the file type bits. The download carries no mode, so the execute bits must come
  // from the install step.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(plugin_file("lumenweft_version.txt"), "2.1.7\n");
  EXPECT_FALSE(std::filesystem::exists(settings.plugin_dir / "lumenweft_version_v2.txt"));
  EXPECT_FALSE(std::filesystem::exists(settings.plugin_dir / release::kStagedFileName));
  EXPECT_NE(read_file(settings.config_path).find("V2=0"), std::string::npos);
  // The flip being the last request shows that the version, the build and the digest were all
  // fetched before the site was told anything.
  EXPECT_EQ(server.requests().back().body, R"({"protocol":"legacy"})");
  // One version request: the base equals the production base but for a "/".
  EXPECT_EQ(requests_to("/api/release/version"), 1u);
  // The restart is detached, so the reply can arrive before the script has run. The script is a
  // real process that virtual time cannot hurry: this polls for up to 1000 times 10 ms, about ten
  // seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "restarted"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(dir.path() / "restarted"), "--force\n");
  EXPECT_EQ(capture.count("rollback: classic connector installed, V2=0 written; spawning detached restart"), 1u);
}

TEST_F(RollbackTest, WithoutTheRestartScriptTheBoxIsNoFppBox) {
  std::filesystem::remove(settings.restart_script);
  // A folder now bears the script's name, so a check that the path merely exists would pass; the
  // rollback has to ask for a file.
  std::filesystem::create_directory(settings.restart_script);
  auto reply = rollback();
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, R"({"error":"not_fpp_platform"})");
  EXPECT_TRUE(server.requests().empty());
}

// What the rollback would run, or the folder it puts the program in, could
// have been written by another user: it runs nothing, changes nothing and
// fetches nothing, and says why.
struct UnsafeRunCase {
  // Becomes part of the test's name, which gtest limits to letters, digits and underscores.
  const char* name;
  const char* opened;       // a folder made writable by others, relative to the test's folder
  // The text right after the full path in the message. The path itself is known only at run time,
  // since the test's folder is temporary.
  const char* reason_end;
};
// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const UnsafeRunCase& c, std::ostream* os) { *os << c.name; }

class RollbackUnsafeTest : public RollbackTest, public ::testing::WithParamInterface<UnsafeRunCase> {};

TEST_P(RollbackUnsafeTest, RunsNothingAndSaysWhy) {
  const std::filesystem::path opened = dir.path() / GetParam().opened;
  // chmod does not apply the umask, so the mode is exactly the 777 that the message quotes. It has
  // to follow the fixture, which closes these folders to writing by others.
  ASSERT_EQ(::chmod(opened.c_str(), 0777), 0);
  // An answer is ready although none should be used: the empty request list below must come from
  // the refusal, not from a site that cannot answer.
  server.script("POST", kSwitchPath, {.body = kLegacy});
  const auto reply = rollback();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(member_text(reply, "error"), "unsafe_to_run");
  const std::string message = member_text(reply, "message");
  EXPECT_NE(message.find(opened.string() + GetParam().reason_end), std::string::npos) << message;
  EXPECT_NE(message.find("ran nothing and changed nothing"), std::string::npos) << message;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(plugin_file("lumenweft-connector"), "new connector");
  EXPECT_EQ(plugin_file("lumenweft_version_v2.txt"), "3.0.0\n");
  EXPECT_EQ(read_file(settings.config_path), "Token=tok\nV2=1\n");
  EXPECT_EQ(capture.count("rollback refused: another user could change what it would run"), 1u);
  std::this_thread::sleep_for(50ms);  // nothing more happens: the script was never started
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "restarted"));
}

// Opens three places in turn: the folder holding the script, the plugin folder above it, and the
// script itself. Each one alone must be enough for a refusal.
INSTANTIATE_TEST_SUITE_P(
    Plants, RollbackUnsafeTest,
    ::testing::Values(UnsafeRunCase{"TheScriptsFolderOthersMayWrite", "plugin/scripts",
                                    " may be written by other users (mode 777)"},
                      UnsafeRunCase{"ThePluginFolderOthersMayWrite", "plugin", " may be written by other users (mode 777)"},
                      UnsafeRunCase{"TheScriptOthersMayWrite", "plugin/scripts/restart_lumenweft.sh",
                                    " may be written by other users (mode 777)"}),
    [](const auto& info) { return std::string(info.param.name); });

// On an FPP box the plugin's folder belongs to FPP's media user, whose
// plugins fppd runs as root: the rollback trusts that user as it trusts root
// when told where FPP's media folder is, and nobody else.
TEST_F(RollbackTest, FppsMediaUserIsTrustedOnlyOnAnFppBox) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the plugin's folder to another user takes root";
  // The refusal message quotes this number, so the expectation below has to change with it.
  constexpr unsigned kFppUser = 65534;
  // Covers the whole chain from the test's folder down to the script and the installed program.
  // The refusal is expected to name the topmost of them.
  for (const auto& owned : {dir.path(), settings.plugin_dir, settings.restart_script.parent_path(),
                            settings.restart_script, settings.plugin_dir / "lumenweft-connector"})
    ASSERT_EQ(::chown(owned.c_str(), kFppUser, kFppUser), 0) << owned;
  server.script("POST", kSwitchPath, {.body = kLegacy});

  // This refused run sends no request, so the version and switch answers scripted so far are still
  // there for the second run.
  const auto refused = rollback();
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(member_text(refused, "message").find(dir.path().string() + " belongs to user 65534"), std::string::npos)
      << member_text(refused, "message");
  EXPECT_TRUE(server.requests().empty());

  // The only thing changed between the two runs, so it alone accounts for the different outcome.
  settings.fpp_media_dir = dir.path();
  const auto done = rollback();
  EXPECT_EQ(done.status, 202) << done.body;
  EXPECT_EQ(plugin_file("lumenweft-connector"), build);
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "restarted"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(dir.path() / "restarted"), "--force\n");
}

// A folder another user may write stays refused on an FPP box too.
TEST_F(RollbackTest, FppsMediaUserDoesNotExcuseAFolderOthersMayWrite) {
  // The setting widens which owner is accepted, not which modes are.
  settings.fpp_media_dir = dir.path();
  ASSERT_EQ(::chmod(settings.restart_script.parent_path().c_str(), 0777), 0);
  server.script("POST", kSwitchPath, {.body = kLegacy});
  const auto reply = rollback();
  EXPECT_EQ(reply.status, 403);
  EXPECT_NE(member_text(reply, "message").find(" may be written by other users (mode 777)"), std::string::npos);
  EXPECT_EQ(plugin_file("lumenweft-connector"), "new connector");
}

TEST_F(RollbackTest, ASecondRollbackIsRefusedWhileTheFirstRuns) {
  server.script("POST", kSwitchPath, {.body = kLegacy});
  std::optional<lw::webui::Response> first;
  // The version record comes slowly, so that the first rollback is still
  // running when the second arrives.
  server.handle("GET", "/api/release/version", [](const lw::fakes::Request&) {
    return lw::fakes::Answer{.body = R"({"version":"2.1.7"})", .delay = 300ms};
  });
  // Only queues the first rollback; nothing runs until `io` is pumped below. The callback writes
  // to `first` by reference, so `first` must live until it has been called.
  boost::asio::co_spawn(io, lw::webui::run_rollback(settings, time, pool),
                        [&](std::exception_ptr e, lw::webui::Response r) {
                          // On an exception `first` stays empty, and the wait for it further down
                          // fails the test instead of reading a missing reply.
                          if (!e) first = std::move(r);
                        });
  // Once the server has seen the version request, the first rollback is known to be past admission
  // and waiting for the delayed answer.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return requests_to("/api/release/version") == 1; }));
  // This pumps the same `io` as the first rollback, so the refusal has to come before the delayed
  // answer lets the first one finish.
  auto second = rollback();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"error":"rollback_in_progress","message":"a rollback is already running on this box; wait for it to finish"})");
  EXPECT_EQ(capture.count("rollback refused: one is already running"), 1u);
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return first.has_value(); }));
  EXPECT_EQ(first->status, 202);
  // Once the first has ended, a new one is admitted.
  server.script("POST", kSwitchPath, {.body = kLegacy});
  // Besides the released permit, this shows that a box already rolled back, with V2=0 and no v2
  // version record, can go through a rollback again.
  EXPECT_EQ(rollback().status, 202);
}

// A LAN client can ask for a rollback again and again while one runs: the
// page's refusal gate keeps the line to five a minute, then one count.
TEST_F(RollbackTest, RefusalsWhileOneRunsWriteABoundedNumberOfLines) {
  constexpr std::string_view kRefused = "rollback refused: one is already running";
  lw::webui::WebState state;
  // Five lines pass per window; the gate counts what comes after them and reports it later as one
  // summary.
  state.refusals = std::make_shared<lw::log::RepeatGate>(time, lw::log::RepeatGate::Options{.lines = 5});
  // Taken through rollback_settings() rather than straight from the state, so that the wiring of
  // the real page is tested as well.
  settings.refusals = lw::webui::rollback_settings(state).refusals;
  ASSERT_EQ(settings.refusals, state.refusals) << "the page's own gate";
  // Setting the flag by hand stands for a running rollback that never ends. A refused call must
  // leave it set, or a later one of the 500 would be admitted and not answer 409.
  settings.running->store(true);  // a rollback holds the permit
  for (int i = 0; i < 500; ++i) ASSERT_EQ(rollback().status, 409);
  EXPECT_EQ(capture.count(kRefused), 5u);
  EXPECT_EQ(capture.count(lw::log::kRepeatedMessage), 0u);
  // 61 seconds carry the gate past its minute; flush() then writes the summary without waiting for
  // another refusal.
  time.advance(io, 61s);
  state.refusals->flush();
  const auto summaries = capture.with_message(lw::log::kRepeatedMessage);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].level, lw::log::Level::warn);
  // 500 refusals less the 5 that were written leave 495.
  EXPECT_EQ(summaries[0].field("count"), "495");
  EXPECT_EQ(summaries[0].field("source"), "/api/rollback");
  EXPECT_EQ(capture.count(kRefused), 5u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(plugin_file("lumenweft-connector"), "new connector");
}

TEST_F(RollbackTest, ABadChannelChangesNothingAndCallsNoSite) {
  // The unknown channel is the fault under test; the reply must blame the box's configuration, not
  // the release server.
  write_file(settings.config_path, "Token=tok\n[update]\nchannel = nightly\n");
  auto reply = rollback();
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(member_text(reply, "error"), "invalid_update_channel");
  EXPECT_TRUE(member_text(reply, "message").starts_with("this box is misconfigured: "));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(plugin_file("lumenweft-connector"), "new connector");
}

TEST_F(RollbackTest, ADigestMismatchChangesNothing) {
  // A server of its own is needed because the fixture's keeps repeating the matching digest. The
  // site stays on the fixture's server.
  lw::fakes::Server fresh;  // a release server whose digest does not match
  settings.release_base_url = fresh.url("/api");
  settings.prod_release_base_url = settings.release_base_url;
  fresh.script("GET", "/api/release/version", {.body = R"({"version":"2.1.7"})"});
  // 64 characters is the length of a SHA-256 digest in hex, so the text has the right form and
  // fails only on comparison.
  lw::webui::testing::script_build(fresh, kBuildPath, build, std::string(64, 'b'));
  auto reply = rollback();
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(member_text(reply, "error"), "digest_verification_failed");
  // The site is still the fixture's server, so zero here really shows that no flip is sent before
  // the digest has been checked.
  EXPECT_EQ(requests_to(kSwitchPath), 0u);
  EXPECT_EQ(plugin_file("lumenweft-connector"), "new connector");
  EXPECT_EQ(plugin_file("lumenweft_version.txt"), "2.0.0\n");
  EXPECT_TRUE(std::filesystem::exists(settings.plugin_dir / "lumenweft_version_v2.txt"));
  EXPECT_FALSE(std::filesystem::exists(settings.plugin_dir / release::kStagedFileName));
}

TEST_F(RollbackTest, WithoutATokenTheFlipFailsAndTheSwapGoesOn) {
  // No switch answer is scripted: without a token the flip fails on the box itself, with the error
  // checked below. The swap must still go on to a 202 that reports the flip as failed.
  write_file(settings.config_path, "V2=1\n");
  auto reply = rollback();
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, R"({"site_flip":"failed","status":"restarting"})");
  auto warned = capture.with_message(
      "rollback: site protocol flip FAILED; continuing with the box swap (never trap the customer) and saying so in "
      "the response");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "missing configuration: token");
  EXPECT_EQ(plugin_file("lumenweft-connector"), build);
}

struct InstallFailureCase {
  const char* name;
  std::vector<lw::fakes::Answer> switch_answers;  // the flip, then the undo
  // One when the flip itself fails, since there is nothing to undo; two when it succeeded and the
  // undo follows.
  std::size_t switch_requests;
  // The end of the message, which depends on whether the site was left saying legacy.
  const char* ending;
};

class InstallFailureTest : public RollbackTest, public ::testing::WithParamInterface<InstallFailureCase> {};

TEST_P(InstallFailureTest, AFailedInstallUndoesTheFlip) {
  // Answers are handed out in order, so the first goes to the flip and the second, if there is
  // one, to the undo.
  server.script_all("POST", kSwitchPath, GetParam().switch_answers);
  // A folder where the program goes: the rename cannot replace it.
  std::filesystem::remove(settings.plugin_dir / "lumenweft-connector");
  // The inner folder keeps the target from being empty, so a plain remove of it before the rename
  // would fail as well.
  std::filesystem::create_directories(settings.plugin_dir / "lumenweft-connector" / "inside");
  auto reply = rollback();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(member_text(reply, "error"), "install_failed");
  const std::string message = member_text(reply, "message");
  EXPECT_TRUE(message.starts_with("the classic connector was downloaded and verified but could not be installed ("));
  EXPECT_TRUE(message.ends_with(GetParam().ending)) << message;
  EXPECT_EQ(requests_to(kSwitchPath), GetParam().switch_requests);
  // With a second request the last one must be the undo, which asks for v2 again.
  if (GetParam().switch_requests == 2) {
    EXPECT_EQ(server.requests().back().body, R"({"protocol":"v2"})");
  }
  EXPECT_FALSE(std::filesystem::exists(settings.plugin_dir / release::kStagedFileName));
  EXPECT_EQ(capture.count("rollback: failed to install the classic connector"), 1u);
  // The flag is written only after the install, so a failed install leaves the box set to v2, in
  // line with the old program.
  EXPECT_NE(read_file(settings.config_path).find("V2=1"), std::string::npos);
}

// A flip refused with 500 and a flip that was undone end in the same advice. Only an undo that
// fails, here with 503, adds that the dashboard may still show the classic connector.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailureTest,
    ::testing::Values(
        InstallFailureCase{"FlipFailed", {{.status = 500}}, 1, " Try the rollback again."},
        InstallFailureCase{"FlipUndone", {{.body = kLegacy}, {.body = kLegacy}}, 2, " Try the rollback again."},
        InstallFailureCase{"UndoFailed", {{.body = kLegacy}, {.status = 503}}, 2,
                           " Your dashboard may still say the classic connector \u2014 set it back, then try the "
                           "rollback again."}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag write comes after the install, so the new program is already in place when it fails.
// The site goes back to v2, the program stays, and the message tells the user how to finish by
// hand.
TEST_F(RollbackTest, AFailedFlagWriteUndoesTheFlipAndKeepsTheProgram) {
  server.script_all("POST", kSwitchPath, {{.body = kLegacy}, {.body = kLegacy}});
  // The configuration writer's temporary file cannot be created.
  std::filesystem::create_directory(dir.path() / "config.ini.tmp-write");
  auto reply = rollback();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(member_text(reply, "error"), "flag_write_failed");
  EXPECT_TRUE(member_text(reply, "message").ends_with("and reboot to finish the rollback.")) << reply.body;
  // The flip and its undo.
  EXPECT_EQ(requests_to(kSwitchPath), 2u);
  EXPECT_EQ(capture.count("rollback: box swap failed; site protocol put back to v2"), 1u);
  EXPECT_EQ(plugin_file("lumenweft-connector"), build);
}

// The script loses its execute bits but is not opened to writing by others, so it passes the
// ownership and mode checks and fails only when it is started.
TEST_F(RollbackTest, AScriptThatCannotStartIsARestartFailure) {
  // Holds the reason for skipping on a machine where a failed exec would not be noticed; there the
  // rollback could not report the failure this test expects.
  if (auto unseen = lw::test_support::failed_exec_unseen()) GTEST_SKIP() << *unseen;
  server.script("POST", kSwitchPath, {.body = kLegacy});
  ::chmod(settings.restart_script.c_str(), 0644);
  auto reply = rollback();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(member_text(reply, "error"), "restart_failed");
  EXPECT_NE(read_file(settings.config_path).find("V2=0"), std::string::npos);
  EXPECT_EQ(plugin_file("lumenweft-connector"), build);
  // One request means no undo: program and flag are already switched by then, so the site's legacy
  // setting agrees with the box.
  EXPECT_EQ(requests_to(kSwitchPath), 1u);
}

TEST_F(RollbackTest, OnBetaTheProdVersionIsAskedForAndItsFailureKeepsTheVersionFile) {
  // The channel adds `release-beta` to the base, which gives the /beta/release-beta paths scripted
  // below. The production base stays at /api, so the two versions come from different routes.
  write_file(settings.config_path, "Token=tok\n[update]\nchannel = beta\nbase_url = " + server.url("/beta") + "\n");
  server.script("GET", "/beta/release-beta/version", {.body = R"({"version":"2.2.0-beta"})"});
  lw::webui::testing::script_build(server, "/beta/release-beta/download/linux/amd64", build,
                                   lw::webui::testing::sha256_hex(build));
  // The test relies on this handler taking the place of the version answer the fixture scripted
  // for the same route.
  server.handle("GET", "/api/release/version",
                [](const lw::fakes::Request&) { return lw::fakes::Answer{.status = 500}; });
  server.script("POST", kSwitchPath, {.body = kLegacy});
  auto reply = rollback();
  EXPECT_EQ(reply.status, 202);
  // Neither 2.2.0-beta nor an empty text may end up here; the old record stays when the production
  // version cannot be had.
  EXPECT_EQ(plugin_file("lumenweft_version.txt"), "2.0.0\n");
  EXPECT_EQ(capture.count("rollback: prod release version unreachable; leaving the v1 version file as it stands "
                          "(rewriting it with this channel's string is what would cause a re-download)"),
            1u);
}

TEST_F(RollbackTest, TheRouterGuardsTheRouteBeforeTheRollbackStarts) {
  lw::webui::WebState state = lw::webui::testing::state_in(dir.path());
  state.plugin_dir = settings.plugin_dir;
  state.restart_script = settings.restart_script;
  // A staged file an earlier process left behind goes when the router is built.
  write_file(settings.plugin_dir / release::kStagedFileName, "half a download");
  // No such file exists, so a request that gets as far as the rollback is answered with 501. That
  // tells it apart from the guard's 403.
  settings.restart_script = dir.path() / "no-fpp-plugin" / "restart_lumenweft.sh";
  state.rollback = lw::webui::make_rollback_handler(settings);
  const lw::webui::Router router = lw::webui::build_router(std::move(state));
  EXPECT_FALSE(std::filesystem::exists(settings.plugin_dir / release::kStagedFileName));
  auto request = lw::webui::testing::post("/api/rollback");
  // Depends on the order in which post() lists its headers: the third must be the one the
  // cross-site guard reads.
  request.headers[2].value = "cross-site";
  auto refused = router.handle(request);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"cross_site_request"})");
  // The same request with its headers unchanged passes the guard and reaches the handler.
  auto reply = router.handle(lw::webui::testing::post("/api/rollback"));
  EXPECT_EQ(reply.status, 501);
  EXPECT_TRUE(server.requests().empty());
}

// Neither the fixture's `io` nor its clock is handed over, so the handler has to bring the
// rollback to a reply without them. The missing script gives an early 501 that needs no server.
TEST_F(RollbackTest, TheHandlerRunsTheRollbackToItsEnd) {
  std::filesystem::remove(settings.restart_script);
  auto handler = lw::webui::make_rollback_handler(settings);
  auto reply = lw::webui::run_route_blocking(handler, lw::webui::testing::post("/api/rollback"));
  EXPECT_EQ(reply.status, 501);
}

}  // namespace
