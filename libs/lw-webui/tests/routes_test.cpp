/*
 * Exercises the web interface's HTTP routes by passing hand-made requests straight to the router.
 * A fixture owns a temporary folder and a WebState whose configuration path and hooks a test may
 * replace; requests then go through a router built from that state, and the test compares status,
 * body, log records and the configuration file on disk. Saves are checked from both sides: what a
 * success writes, and that a refusal leaves the file as it was. Tables of cases drive the
 * parameterised suites, while single tests cover answers that depend on a sequence of requests or
 * on hooks changed along the way. The token and base64url decoders are called directly.
 */
#include "lw/webui/router.hpp"

#include <array>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lw/config/config.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/repeat.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using testing::get;
using testing::member_text;
using testing::post;

// Shared ground for the route tests. The state starts out pointing into a temporary folder, and a
// test changes state_ before calling handle() to set up its case.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : state_(testing::state_in(dir_.path())) {}
  // Builds a new router for each request, so a change made to state_ between two calls takes
  // effect on the next one. It also means that whatever build_router does at start-up, such as
  // clearing an orphaned download, runs on each call.
  Response handle(const Request& r) { return build_router(state_).handle(r); }
  // Reads back what a save wrote, through the same reader the program uses. If the file can't be
  // read the test is marked as failed but goes on with an empty configuration, so later
  // comparisons may fail as a consequence of the first.
  config::ConnectorConfig config() {
    auto c = config::read_config(state_.config_path);
    EXPECT_TRUE(c.has_value());
    return c.value_or(config::ConnectorConfig{});
  }
  // Must stay declared above state_: members are initialised in declaration order, and state_ is
  // built from dir_.path().
  test_support::TempDir dir_;
  WebState state_;
};

// ---- router ----

TEST_F(RoutesTest, ListedPathWithOtherMethodIs405) {
  // A path that exists under another method gets 405 with an Allow header naming the method that
  // would work, which tells it apart from the 404 of an unknown path.
  const Response r = handle(get("/api/restart"));
  EXPECT_EQ(r.status, 405);
  ASSERT_NE(r.header("allow"), nullptr);
  EXPECT_EQ(*r.header("allow"), "POST");
  EXPECT_EQ(handle(post("/api/status")).status, 405);
}

TEST_F(RoutesTest, UnlistedApiPathIsNotFound) {
  const Response r = handle(get("/api/nothing-here"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
}

// The clean-up happens while the router is being built, before any request. The first build
// deletes the staged file and logs once; the second finds nothing, so the record count stays at 1.
TEST_F(RoutesTest, BuildRemovesOrphanedDownload) {
  std::filesystem::create_directories(state_.plugin_dir);
  testing::write_file(state_.plugin_dir / ".lumenweft-connector.staged", "x");
  log::ScopedCapture capture;
  build_router(state_);
  EXPECT_FALSE(std::filesystem::exists(state_.plugin_dir / ".lumenweft-connector.staged"));
  EXPECT_EQ(capture.count("removed an orphaned download"), 1u);
  build_router(state_);
  EXPECT_EQ(capture.records().size(), 1u);  // nothing logged for an absent file
}

// ---- JSON bodies ----

struct BodyCase {
  // Becomes part of the test's name through the lambda at the end of the table. GoogleTest wants
  // such names unique within the suite and made of letters, digits and underscores only.
  const char* name;
  const char* type;
  std::string body;
  std::uint16_t status;
  // Only the start of the body is compared, so the parser's own detail after a prefix such as
  // "Failed to parse the request body as JSON: " may vary.
  const char* prefix;
};
// GoogleTest calls this to show the parameter of a test. Printing the name alone keeps the
// oversized body of the TooLarge case out of the output.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
class BodyRefusalTest : public RoutesTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyRefusalTest, RefusedBeforeTheHandler) {
  const BodyCase& c = GetParam();
  testing::write_file(state_.config_path, "LogLevel=INFO\n");
  Request request = post("/api/log-level", c.body);
  // Relies on post() putting the content type fourth among the headers. If the helper's header
  // order changes, this index has to change with it, or the case would alter some other header.
  request.headers[3].value = c.type;
  const Response r = handle(request);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
  // These refusals are plain text, unlike the handlers' own refusals, which carry a JSON "message"
  // member. The unchanged file below shows that the handler did not save anything.
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(testing::read_file(state_.config_path), "LogLevel=INFO\n");
}

// The status tells how far the body got: 415 for the wrong type, 413 for a body of kMaxBodyBytes +
// 1 bytes, 400 for text that is not JSON, and 422 for valid JSON of the wrong shape. A member
// given twice counts as a wrong shape, so neither WARN nor INFO wins.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyRefusalTest,
    ::testing::Values(
        BodyCase{"TextType", "text/plain", R"({"logLevel":"WARN"})", 415,
                 "Expected request with `Content-Type: application/json`"},
        BodyCase{"NotJson", "application/json", "logLevel=WARN", 400, "Failed to parse the request body as JSON: "},
        BodyCase{"TooLarge", "application/json", std::string(kMaxBodyBytes + 1, ' '), 413,
                 "Failed to buffer the request body: "},
        BodyCase{"MissingMember", "application/json", "{}", 422,
                 "Failed to deserialize the JSON body into the target type: missing field `logLevel`"},
        BodyCase{"WrongType", "application/json", R"({"logLevel":3})", 422,
                 "Failed to deserialize the JSON body into the target type: invalid type: integer `3`"},
        BodyCase{"TwiceGiven", "application/json", R"({"logLevel":"WARN","logLevel":"INFO"})", 422,
                 "Failed to deserialize the JSON body into the target type: duplicate field `logLevel`"}),
    [](const auto& info) { return std::string(info.param.name); });

// A media type with a +json suffix and a charset parameter counts as JSON, and an array is taken
// by position: the first element of ["DEBUG"] fills logLevel.
TEST_F(RoutesTest, SuffixJsonTypeAndArrayFormAreAccepted) {
  Request request = post("/api/log-level", R"(["DEBUG"])");
  request.headers[3].value = "application/merge-patch+json; charset=utf-8";
  EXPECT_EQ(handle(request).status, 200);
  EXPECT_EQ(config().LogLevel, "DEBUG");
}

// ---- token, network, log level ----

std::string token_for(std::string_view sub_json) {
  // base64url of the payload, without padding
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Holds the bits not yet written out, in its low end. Older bits are shifted off the top of the
  // 32-bit value, which does no harm because each output character is masked to its own 6 bits.
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : sub_json) {
    acc = (acc << 8) | c;
    bits += 8;
    // Each byte adds 8 bits and each character takes 6, so one byte yields one or two characters.
    // After three bytes the count is back at 0, having produced four characters.
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Two or four bits may be left over; they are moved to the top of a last 6-bit group and filled
  // with zeros. For the single byte "a" (01100001) the loop writes 011000 as Y, and the remaining
  // 01 becomes 010000, written as Q, giving "YQ".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  // The fixed first part and its dot take 20 characters, so the payload starts at index 20. The
  // token id cases further down count on that offset.
  return "eyJhbGciOiJub25lIn0." + out + ".sig";
}

// One save request against a given starting file. On success only `after` matters, and a position
// left out of it means the key must be absent; on refusal only `message` and the untouched file
// do.
struct SaveCase {
  const char* name;
  const char* route;
  std::string body;
  std::string file_before;
  std::uint16_t status;
  std::string message;  // for errors; a refusal leaves the file as it was
  // After a success: Token, Interface, LogLevel, [v2] device_token, connector_id.
  std::array<std::optional<std::string>, 5> after{};
};
// Shows the name only, since some bodies and files in the table are a megabyte or more.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }
class SaveRouteTest : public RoutesTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveRouteTest, SavesOrRefuses) {
  const SaveCase& c = GetParam();
  testing::write_file(state_.config_path, c.file_before);
  const Response r = handle(post(c.route, c.body));
  EXPECT_EQ(r.status, c.status) << r.body;
  if (c.status == 200) {
    EXPECT_EQ(r.body, R"({"status":"success"})");
  } else {
    // Compares just the first message.size() characters, so an entry with an empty message checks
    // the status and the file but accepts any wording.
    EXPECT_EQ(member_text(r, "message").substr(0, c.message.size()), c.message);
  }
  if (c.status != 200) {
    // A plain truth check with a short note: EXPECT_EQ would print both file contents on a
    // mismatch, and one case starts from a file of nearly the reader's cap.
    EXPECT_TRUE(testing::read_file(state_.config_path) == c.file_before) << "the file changed";
    return;
  }
  const config::ConnectorConfig now = config();
  // The order here must match the order described for SaveCase::after, since the two arrays are
  // compared position by position. Optionals keep an absent key (nullopt) apart from one that is
  // present but empty.
  const std::array<std::optional<std::string>, 5> seen{now.Token, now.Interface, now.LogLevel, now.device_token,
                                                        now.connector_id};
  EXPECT_EQ(seen, c.after);
}

// The blanks around the id are deliberate: the saves below expect "conn-new", so the id is trimmed
// before it is compared or stored.
const std::string kOtherToken = token_for(R"({"sub":" conn-new "})");

using Fields = std::array<std::optional<std::string>, 5>;
// A token naming another connector drops device_token and replaces connector_id, but only if a
// device token was saved; an opaque token such as "abc" names none and leaves [v2] alone. Limits
// are inclusive: 8192 characters for a token, 255 for an interface. "Default" removes the
// Interface key, while "default" is stored as a name. In the cap case the file holds 10 + (cap -
// 20) + 1 = cap - 9 bytes, and the 14 bytes of a LogLevel=WARN line would bring it to cap + 5.
INSTANTIATE_TEST_SUITE_P(
    Saves, SaveRouteTest,
    ::testing::Values(
        SaveCase{"EmptyToken", "/api/save-token", R"({"token":""})", "Token=a\n", 400, "Invalid token length"},
        SaveCase{"PairedIsNoToken", "/api/save-token", R"({"token":"paired"})", "Token=a\n", 422,
                 "that is not a token — reload this page, then paste a real token or use Connect to Lumenweft."},
        SaveCase{"BlankPairedIsSaved", "/api/save-token", R"({"token":" paired"})", "Token=a\n", 200, "",
                 Fields{" paired"}},
        SaveCase{"OpaqueTokenLeavesV2", "/api/save-token", R"({"token":"abc"})",
                 "Token=a\n[v2]\ndevice_token=d\nconnector_id=c1\n", 200, "",
                 Fields{"abc", std::nullopt, std::nullopt, "d", "c1"}},
        SaveCase{"OtherConnectorDropsDeviceToken", "/api/save-token", R"({"token":")" + kOtherToken + R"("})",
                 "Token=a\n[v2]\ndevice_token=d\nconnector_id=c1\n", 200, "",
                 Fields{kOtherToken, std::nullopt, std::nullopt, std::nullopt, "conn-new"}},
        SaveCase{"SameConnectorKeepsDeviceToken", "/api/save-token", R"({"token":")" + kOtherToken + R"("})",
                 "Token=a\n[v2]\ndevice_token=d\nconnector_id= conn-new\n", 200, "",
                 Fields{kOtherToken, std::nullopt, std::nullopt, "d", "conn-new"}},
        SaveCase{"NoDeviceTokenChangesOnlyToken", "/api/save-token", R"({"token":")" + kOtherToken + R"("})",
                 "[v2]\nconnector_id=c1\n", 200, "", Fields{kOtherToken, std::nullopt, std::nullopt, std::nullopt, "c1"}},
        SaveCase{"MalformedFileUntouched", "/api/save-token", R"({"token":"abc"})", "[v2\nx\n", 422, ""},
        SaveCase{"TokenAtItsLimit", "/api/save-token", R"({"token":")" + std::string(8192, 't') + R"("})",
                 "Token=a\n", 200, "", Fields{std::string(8192, 't')}},
        SaveCase{"TokenPastItsLimit", "/api/save-token", R"({"token":")" + std::string(8193, 't') + R"("})",
                 "Token=a\n", 400, "Invalid token length"},
        SaveCase{"MegabyteToken", "/api/save-token", R"({"token":")" + std::string(1'500'000, 't') + R"("})",
                 "Token=a\n", 400, "Invalid token length"},
        SaveCase{"EmptyInterface", "/api/save-network", R"({"interface":""})", "Interface=eth0\n", 400,
                 "Invalid interface length"},
        SaveCase{"InterfaceAtItsLimit", "/api/save-network", R"({"interface":")" + std::string(255, 'e') + R"("})",
                 "Interface=eth0\n", 200, "", Fields{std::nullopt, std::string(255, 'e')}},
        SaveCase{"InterfacePastItsLimit", "/api/save-network", R"({"interface":")" + std::string(256, 'e') + R"("})",
                 "Interface=eth0\n", 400, "Invalid interface length"},
        // Every field within its limit, the file already near the reader's
        // cap: the file the save would write is refused as a whole.
        SaveCase{"FileWouldPassTheReadersCap", "/api/log-level", R"({"logLevel":"WARN"})",
                 "Interface=" + std::string(config::kMaxConfigBytes - 20, 'e') + "\n", 413, ""},
        SaveCase{"DefaultRemoves", "/api/save-network", R"({"interface":"Default"})", "Interface=eth0\n", 200, ""},
        SaveCase{"DefaultWithoutKey", "/api/save-network", R"({"interface":"Default"})", "LogLevel=INFO\n", 200,
                 "", Fields{std::nullopt, std::nullopt, "INFO"}},
        SaveCase{"LowerDefaultIsAName", "/api/save-network", R"({"interface":"default"})", "", 200, "",
                 Fields{std::nullopt, "default"}},
        SaveCase{"LowerLevelRefused", "/api/log-level", R"({"logLevel":"info"})", "LogLevel=INFO\n", 400,
                 "Invalid log level"},
        SaveCase{"WarnSaved", "/api/log-level", R"({"logLevel":"WARN"})", "LogLevel=INFO\n", 200, "",
                 Fields{std::nullopt, std::nullopt, "WARN"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The section header lacks its closing bracket. The message is compared up to the colon only,
// leaving the parser's description free.
TEST_F(RoutesTest, MalformedFileNamesItsPath) {
  testing::write_file(state_.config_path, "[v2\n");
  const Response r = handle(post("/api/log-level", R"({"logLevel":"WARN"})"));
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(member_text(r, "message").starts_with(state_.config_path.string() +
                                                    " was not changed because it is malformed: "))
      << r.body;
}

TEST_F(RoutesTest, AFilePastTheReadersCapIsRefusedWithItsLength) {
  // 10 bytes of "Interface=", 1040576 of value and a newline make 1040587 bytes, which is within
  // the cap, so the file itself can still be read.
  const std::string before = "Interface=" + std::string(config::kMaxConfigBytes - 8000, 'e') + "\n";
  testing::write_file(state_.config_path, before);
  // The new line takes 6 + 8000 + 1 = 8007 bytes, and 1040587 + 8007 is the 1048594 named in the
  // message. The shorter LogLevel line sent afterwards adds only 14 bytes and fits.
  const Response r = handle(post("/api/save-token", R"({"token":")" + std::string(8000, 't') + R"("})"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(member_text(r, "message"), state_.config_path.string() +
                                           " was not changed: the file would be 1048594 bytes, longer than the "
                                           "1048576 bytes a configuration may hold");
  EXPECT_TRUE(testing::read_file(state_.config_path) == before) << "the file changed";
  // A save that keeps the file within the cap still goes through.
  EXPECT_EQ(handle(post("/api/log-level", R"({"logLevel":"WARN"})")).status, 200);
}

// A file that a save cannot read because of what someone wrote into it by
// hand blocks every save until it is mended: each save route answers with a
// refusal that names the file, says what is wrong and (for a file too long)
// what to do, and leaves the file as it was.
struct UnreadableFileCase {
  const char* name;
  const char* path;
  std::string body;
  // Chooses which broken file is written before the request, and with it which of the two messages
  // is expected.
  bool too_long;  // else not UTF-8
  std::uint16_t status;
};
void PrintTo(const UnreadableFileCase& c, std::ostream* os) { *os << c.name; }
class UnreadableFileTest : public RoutesTest, public ::testing::WithParamInterface<UnreadableFileCase> {};

TEST_P(UnreadableFileTest, EverySaveSaysWhyWhereAndWhatToDo) {
  const UnreadableFileCase& c = GetParam();
  // The long file comes to cap + 11 bytes, so reading it already fails; this differs from the test
  // above, where only the result of the save would be too long. The bytes 0xFF and 0xFE can't
  // occur anywhere in valid UTF-8.
  const std::string before =
      c.too_long ? "Interface=" + std::string(config::kMaxConfigBytes, 'e') + "\n" : "Interface=\xff\xfe\n";
  testing::write_file(state_.config_path, before);
  const Response r = handle(post(c.path, c.body));
  EXPECT_EQ(r.status, c.status) << r.body;
  const std::string path = state_.config_path.string();
  EXPECT_EQ(member_text(r, "message"),
            c.too_long ? path + " was not changed: failed to read config: the file is longer than 1048576 bytes, too "
                                "long for a configuration; shorten it by hand, or move it aside to start afresh, "
                                "then save again"
                       : path + " was not changed because it is malformed: failed to read config: stream did not "
                                "contain valid UTF-8");
  EXPECT_TRUE(testing::read_file(state_.config_path) == before) << "the file changed";
}

// The over-long file is tried on all three save routes, since each has to report it in the same
// words. The UTF-8 fault answers 422 like other malformed content, not 413.
INSTANTIATE_TEST_SUITE_P(
    Saves, UnreadableFileTest,
    ::testing::Values(
        UnreadableFileCase{"LogLevelTooLong", "/api/log-level", R"({"logLevel":"WARN"})", true, 413},
        UnreadableFileCase{"TokenTooLong", "/api/save-token", R"({"token":"t1"})", true, 413},
        UnreadableFileCase{"NetworkTooLong", "/api/save-network", R"({"interface":"eth0"})", true, 413},
        UnreadableFileCase{"LogLevelNotUtf8", "/api/log-level", R"({"logLevel":"WARN"})", false, 422}),
    [](const auto& info) { return std::string(info.param.name); });

// What stands in the configuration's place and is not the program's to read
// or replace: every save names the file, says what is there and what to do,
// and changes nothing.
enum class InPlace { folder, link_in_open_folder };
struct InPlaceCase {
  const char* name;
  InPlace what;
  const char* path;
  std::string body;
  const char* words;  // after "{path} was not changed: "
};
void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }
class InPlaceTest : public RoutesTest, public ::testing::WithParamInterface<InPlaceCase> {};

// Moves the configuration into a folder of its own, puts a folder or a link where the file should
// be, and expects a 409. The file outside that folder is written in both cases, but it matters for
// the link, whose target it is.
TEST_P(InPlaceTest, EverySaveNamesTheFileAndWhatToDo) {
  const InPlaceCase& c = GetParam();
  const std::filesystem::path open = dir_.path() / "open";
  std::filesystem::create_directories(open);
  // chmod sets the mode exactly, whereas the mode given by create_directories is cut down by the
  // umask. The link case needs a folder that other users may write to, because its expected
  // message says so.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  state_.config_path = open / "plugin.fpp-lumenweft";
  const std::filesystem::path elsewhere = dir_.path() / "another user's";
  testing::write_file(elsewhere, "LogLevel=INFO\n");
  switch (c.what) {
    // Creating a subfolder makes the configuration path itself a folder, and one that isn't empty.
    case InPlace::folder: std::filesystem::create_directories(state_.config_path / "inside"); break;
    case InPlace::link_in_open_folder: std::filesystem::create_symlink(elsewhere, state_.config_path); break;
  }
  const Response r = handle(post(c.path, c.body));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(member_text(r, "message"), state_.config_path.string() + " was not changed: " + c.words);
  // Had the save written through the symbolic link, the new setting would show up here.
  EXPECT_EQ(testing::read_file(elsewhere), "LogLevel=INFO\n");
}

constexpr const char* kFolderInPlace =
    "it is a folder, not a file; move the folder aside (or remove it if it holds nothing of yours), then save again";
constexpr const char* kLinkInPlace =
    "a symbolic link in a folder that other users may change is where the file should be; left alone; put the "
    "settings file itself there, then save again";

// Each obstacle is tried on the log level route and on one other save route, so the wording is
// checked for more than one handler.
INSTANTIATE_TEST_SUITE_P(
    Saves, InPlaceTest,
    ::testing::Values(
        InPlaceCase{"FolderOnLogLevel", InPlace::folder, "/api/log-level", R"({"logLevel":"WARN"})", kFolderInPlace},
        InPlaceCase{"FolderOnSettings", InPlace::folder, "/api/save-network", R"({"interface":"eth0"})",
                    kFolderInPlace},
        InPlaceCase{"LinkOnLogLevel", InPlace::link_in_open_folder, "/api/log-level", R"({"logLevel":"WARN"})",
                    kLinkInPlace},
        InPlaceCase{"LinkOnToken", InPlace::link_in_open_folder, "/api/save-token", R"({"token":"t1"})",
                    kLinkInPlace}),
    [](const auto& info) { return std::string(info.param.name); });

// Saves in a loop from the LAN: the first lines of each kind as they are,
// then one count per interval instead of a line per save.
TEST_F(RoutesTest, ASaveStormLogsAFewLinesAndACount) {
  core::VirtualTime time;
  // Declared after the clock it reads: the gate goes first.
  WebState state = state_;
  // The gate goes into a local copy of the state because state_ belongs to the fixture and
  // outlives the clock declared above. With lines = 5, the first five records of each message pass
  // and the rest are counted.
  state.saves = std::make_shared<log::RepeatGate>(time, log::RepeatGate::Options{.lines = 5});
  // One router serves the whole loop, unlike handle(), which would build a new one for each of the
  // 400 requests.
  const Router router = build_router(state);
  log::ScopedCapture capture;
  constexpr int kSaves = 200;
  for (int i = 0; i < kSaves; ++i) {
    ASSERT_EQ(router.handle(post("/api/save-token", R"({"token":"t)" + std::to_string(i) + R"("})")).status, 200);
    ASSERT_EQ(router.handle(post("/api/log-level", R"({"logLevel":"WARN"})")).status, 200);
  }
  EXPECT_EQ(config().Token, "t199");
  EXPECT_EQ(capture.count("token saved via web UI; uplink reconnects on config reload"), 5u);
  EXPECT_EQ(capture.count("log level saved via web UI"), 5u);
  EXPECT_EQ(capture.count(log::kRepeatedMessage), 0u);
  boost::asio::io_context io;
  // Virtual time moves on by a minute without waiting, and the flush then writes the held-back
  // counts. Before this point no count line may have appeared.
  time.advance(io, std::chrono::seconds(60));
  state.saves->flush();
  const auto counts = capture.with_message(log::kRepeatedMessage);
  // One count line for each of the two messages: 200 saves less the 5 logged leaves 195. Together
  // with the 2 x 5 ordinary lines that makes 12 records.
  ASSERT_EQ(counts.size(), 2u);
  for (const auto& line : counts) EXPECT_EQ(line.field("count"), "195");
  EXPECT_EQ(capture.records().size(), 12u);
}

// When a token moves the device to another connector, the one record logged carries both ids as
// fields, with the new one already trimmed of its blanks.
TEST_F(RoutesTest, TokenForAnotherConnectorLogsBothIds) {
  testing::write_file(state_.config_path, "[v2]\ndevice_token=d\nconnector_id=c1\n");
  log::ScopedCapture capture;
  ASSERT_EQ(handle(post("/api/save-token", R"({"token":")" + kOtherToken + R"("})")).status, 200);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].message.starts_with("token saved via web UI for a different connector"));
  EXPECT_EQ(records[0].field("previous_connector_id"), "c1");
  EXPECT_EQ(records[0].field("connector_id"), "conn-new");
}

// Puts "==" at the end of the payload, just before the last dot. The parameter is taken by value,
// so the caller's token is left unchanged.
std::string padded(std::string token) { return token.insert(token.rfind('.'), "=="); }

struct TokenIdCase {
  const char* name;
  std::string token;
  std::optional<std::string> id;
};
void PrintTo(const TokenIdCase& c, std::ostream* os) { *os << c.name; }
class TokenIdTest : public ::testing::TestWithParam<TokenIdCase> {};
TEST_P(TokenIdTest, ReadsSub) { EXPECT_EQ(token_connector_id(GetParam().token), GetParam().id); }
// The payload for "c9" is 16 characters long, so index 24 puts the padding after its first four,
// where it is refused; at the end it is stripped, even though 15 characters plus two signs is not
// a multiple of four. The NotJson case cuts out the four characters that encode "xyz", giving
// valid base64url around something that isn't JSON. An id that is blank or a number counts as
// none.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenIdTest,
    ::testing::Values(TokenIdCase{"Sub", token_for(R"({"sub":"c9"})"), "c9"},
                      TokenIdCase{"PaddingInside", token_for(R"({"sub":"c9"})").insert(24, "=="), std::nullopt},
                      TokenIdCase{"TrailingPaddingStripped", padded(token_for(R"({"sub":"c"})")), "c"},
                      TokenIdCase{"BlankSub", token_for(R"({"sub":"  "})"), std::nullopt},
                      TokenIdCase{"NumberSub", token_for(R"({"sub":5})"), std::nullopt},
                      TokenIdCase{"TwoParts", "a.b", std::nullopt},
                      TokenIdCase{"FourParts", "a.b.c.d", std::nullopt},
                      TokenIdCase{"NotBase64", "a.!!.c", std::nullopt},
                      TokenIdCase{"NotJson", "a." + token_for("xyz").substr(20, 4) + ".c", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepts one spelling per value and nothing else. In "YR" the last character is 010001, whose low
// four bits belong to no byte and must be zero, as they are in "YQ". A lone "Y" holds 6 bits, too
// few for a byte, and "+" belongs to the ordinary base64 alphabet, not the URL one.
TEST(Base64Url, StrictDecoding) {
  EXPECT_EQ(decode_base64url("YQ"), "a");
  EXPECT_EQ(decode_base64url("YWI"), "ab");
  EXPECT_EQ(decode_base64url("_-8"), "\xff\xef");
  EXPECT_EQ(decode_base64url("YR"), std::nullopt);  // non-zero trailing bits
  EXPECT_EQ(decode_base64url("Y"), std::nullopt);
  EXPECT_EQ(decode_base64url("YQ=="), std::nullopt);
  EXPECT_EQ(decode_base64url("Y+"), std::nullopt);
}

// ---- status, logs, networks ----

TEST_F(RoutesTest, StatusAddsUiRelative) {
  // The reader's own ui_relative is false, yet the answer says true: the route overwrites the
  // member instead of keeping it. A status that isn't an object can't take the member and is
  // passed on unchanged.
  state_.status_reader = [] {
    return wire::Value(wire::Object{{"zeta", wire::Value(wire::Number::from_f64(1.5))}, {"ui_relative", wire::Value(false)}});
  };
  const Response r = handle(get("/api/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ui_relative":true,"zeta":1.5})");
  state_.status_reader = [] { return wire::Value(wire::Array{}); };
  EXPECT_EQ(handle(get("/api/status")).body, "[]");
}

TEST_F(RoutesTest, LogsAreTheLastLinesJoined) {
  EXPECT_EQ(handle(get("/api/get-logs")).body, R"({"logs":""})");
  for (int i = 0; i < 5; ++i) state_.log_buffer.push("line " + std::to_string(i));
  EXPECT_EQ(member_text(handle(get("/api/get-logs")), "logs"), "line 0\nline 1\nline 2\nline 3\nline 4");
  for (int i = 5; i < 2001; ++i) state_.log_buffer.push("line " + std::to_string(i));
  const std::string logs = member_text(handle(get("/api/get-logs")), "logs");
  EXPECT_TRUE(logs.starts_with("line 1801\n")) << logs.substr(0, 20);
  EXPECT_TRUE(logs.ends_with("\nline 2000"));
}

TEST_F(RoutesTest, NetworksListFirstIpv4OfEachNameWithoutLoopback) {
  state_.interfaces = [] {
    using platform::Ipv4Interface;
    return std::expected<std::vector<Ipv4Interface>, std::error_code>(std::vector<Ipv4Interface>{
        {.name = "lo", .address = {127, 0, 0, 1}},
        {.name = "eth0", .address = {192, 168, 1, 5}},
        {.name = "eth0", .address = {10, 0, 0, 5}},
        {.name = "wlan0", .address = {169, 254, 3, 4}},
        {.name = "odd", .address = {127, 9, 9, 9}},
    });
  };
  EXPECT_EQ(handle(get("/api/get-networks")).body,
            R"([{"name":"eth0","ip":"192.168.1.5"},{"name":"wlan0","ip":"169.254.3.4"}])");
  state_.interfaces = [] {
    return std::expected<std::vector<platform::Ipv4Interface>, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::io_error)));
  };
  EXPECT_EQ(handle(get("/api/get-networks")).body, "[]");
}

// ---- switch state ----

TEST_F(RoutesTest, SwitchStateBeforeAPlayerIsChosen) {
  // The key is present but its value is empty: device_token_set is then true while provisioned
  // stays false.
  testing::write_file(state_.config_path, "[v2]\ndevice_token=\n");
  ::setenv("HOSTNAME", "box", 1);
  // The connector id "fpp-box" is made from HOSTNAME, so the request has to run while the variable
  // is set. It is removed straight afterwards because the environment is shared by the whole
  // process.
  const Response r = handle(get("/api/switch-state"));
  ::unsetenv("HOSTNAME");
  EXPECT_EQ(r.body,
            R"({"auto_provision":null,"connector_id":"fpp-box","credential_mode":null,"device_token_set":true,)"
            R"("display_id":null,"protocol":"v2","provisioned":false,"rollback_available":false,"session_state":null,)"
            R"("unlinked":null,"update_base_url":"https://api.example.test/connectorapi","update_channel":"stable"})");
}

TEST_F(RoutesTest, SwitchStateInARun) {
  // The ids in the file differ from those of the link on purpose: the answer must show d-link and
  // c-link, so the running link takes precedence over the saved values.
  testing::write_file(state_.config_path,
                      "[v2]\ndevice_token=t\ndisplay_id=d-file\nconnector_id=c-file\n[update]\nchannel=nightly\n");
  std::filesystem::create_directories(state_.restart_script.parent_path());
  // rollback_available depends on this script being present as a regular file; the test after this
  // one puts a folder there and expects false.
  testing::write_file(state_.restart_script, "#!/bin/sh\n");
  state_.link_hooks = LinkHooks{[] {
                                  return LinkSummary{.session_state = "active",
                                                     .credential_mode = "device_token",
                                                     .display_id = "d-link",
                                                     .connector_id = "c-link"};
                                },
                                [] { return std::optional<std::uint64_t>(); }};
  state_.auto_provision_status = [] { return AutoProvisionView{"failed", 1, "http_500"}; };
  const wire::Value v = testing::body_json(handle(get("/api/switch-state")));
  EXPECT_EQ(v.find("connector_id")->as_string(), "c-link");
  EXPECT_EQ(v.find("display_id")->as_string(), "d-link");
  EXPECT_EQ(v.find("session_state")->as_string(), "active");
  EXPECT_EQ(v.find("update_channel")->as_string(), "nightly");
  EXPECT_TRUE(v.find("provisioned")->as_bool());
  EXPECT_TRUE(v.find("rollback_available")->as_bool());
  const wire::Value* auto_provision = v.find("auto_provision");
  EXPECT_EQ(auto_provision->find("state")->as_string(), "failed");
  EXPECT_EQ(auto_provision->find("retry_in_s")->as_number().u64(), 1u);
  EXPECT_EQ(auto_provision->find("reason")->as_string(), "http_500");
}

// An unreadable configuration doesn't fail the request. The reason goes into config_error after
// the file's path, and values that would come from the file turn null or false instead of falling
// back to defaults such as "stable".
TEST_F(RoutesTest, SwitchStateWithMalformedFile) {
  testing::write_file(state_.config_path, "[v2\n");
  std::filesystem::create_directories(state_.restart_script);  // a folder does not count
  const wire::Value v = testing::body_json(handle(get("/api/switch-state")));
  EXPECT_TRUE(v.find("config_error")->as_string().starts_with(state_.config_path.string() + ": "));
  EXPECT_TRUE(v.find("update_channel")->is_null());
  EXPECT_TRUE(v.find("connector_id")->is_null());
  EXPECT_FALSE(v.find("device_token_set")->as_bool());
  EXPECT_FALSE(v.find("rollback_available")->as_bool());
}

// ---- viewer control ----

TEST_F(RoutesTest, ViewerControl) {
  EXPECT_EQ(member_text(handle(post("/api/viewer-control", R"({"disabled":true})")), "message"),
            "viewer control is not configured on this display");
  bool on = true;
  std::vector<std::pair<bool, bool>> calls;
  // Stands in for the real switch: it records its arguments, then reports whether the setting
  // changed. The error branch is reached only when disabling without preserve while already off,
  // which the third request does.
  state_.viewer_control = [&](bool disabled, bool preserve) -> std::expected<bool, std::string> {
    calls.emplace_back(disabled, preserve);
    if (disabled && !preserve && !on) return std::unexpected(std::string("disk full"));
    // `on` and `disabled` are opposites, so equal values mean the request changes something. The
    // first call finds true == true and reports a change; the second finds false == true and
    // reports none.
    const bool changed = on == disabled;
    on = !disabled;
    return changed;
  };
  log::ScopedCapture capture;
  EXPECT_EQ(handle(post("/api/viewer-control", R"({"disabled":true,"preserve_resident_winner":true})")).status, 200);
  EXPECT_EQ(handle(post("/api/viewer-control", R"({"disabled":true,"preserve_resident_winner":true})")).status, 200);
  // Both requests answer 200, but only the one that changed the setting is logged.
  EXPECT_EQ(capture.count("viewer control toggled at the display (§13.5)"), 1u);
  const Response failed = handle(post("/api/viewer-control", R"({"disabled":true})"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(member_text(failed, "message"), "disk full");
  EXPECT_EQ(handle(post("/api/viewer-control", R"({"disabled":"true"})")).status, 422);
  // The request with the string "true" was refused while its body was read, so the hook saw three
  // calls, not four.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], std::make_pair(true, false));  // omitted preserve is false
}

// ---- pairing and link ----

class FakePairing final : public PairingService {
 public:
  // Moves to Requesting at once and counts the call. Tests set `current` directly to put the
  // pairing into any other state.
  PairingState start_pairing() override {
    ++starts;
    current = pairing::Requesting{};
    return current;
  }
  PairingState pairing_status() override { return current; }
  PairingState current = pairing::Idle{};
  int starts = 0;
};

// Without a pairing service or link hooks in the state, these routes answer 404 with an "error"
// member, distinct from the plain "not found" of an unknown path.
TEST_F(RoutesTest, PairingAbsentIs404) {
  const Response start = handle(post("/api/provision/start", ""));
  EXPECT_EQ(start.status, 404);
  EXPECT_EQ(start.body, R"({"error":"provisioning is not available on this connector"})");
  EXPECT_EQ(handle(get("/api/provision/status")).status, 404);
  const Response recheck = handle(post("/api/link/recheck", ""));
  EXPECT_EQ(recheck.status, 404);
  EXPECT_EQ(recheck.body, R"({"error":"link control is not available on this connector"})");
}

TEST_F(RoutesTest, PairingViews) {
  auto pairing = std::make_shared<FakePairing>();
  // An expiry of 0 stands for none and is left out of the answer; the later state with 99 does
  // include expires_at.
  pairing->current = pairing::AwaitingApproval{"ABCD", "https://x/claim", 0};
  state_.provisioner = pairing;
  LinkSummary summary{.session_state = "active", .display_id = "d1", .connector_id = "c1", .display_name = "Porch"};
  state_.link_hooks = LinkHooks{[&] { return summary; }, [] { return std::optional<std::uint64_t>(); }};
  EXPECT_EQ(handle(get("/api/provision/status")).body,
            R"({"state":"awaiting_approval","user_code":"ABCD","verification_uri_complete":"https://x/claim"})");
  EXPECT_EQ(handle(post("/api/provision/start", "")).body, R"({"state":"requesting"})");
  EXPECT_EQ(pairing->starts, 1);
  pairing->current = pairing::AwaitingApproval{"ABCD", "u", 99};
  EXPECT_EQ(testing::body_json(handle(get("/api/provision/status"))).find("expires_at")->as_number().u64(), 99u);
  // The link's name "Porch" belongs to display d1. While the pairing reports d2 the id itself is
  // shown, and once the ids agree the name is used.
  pairing->current = pairing::Succeeded{"d2"};
  EXPECT_EQ(handle(get("/api/provision/status")).body,
            R"({"connector_name":"c1","display_name":"d2","state":"succeeded"})");
  pairing->current = pairing::Succeeded{"d1"};
  EXPECT_EQ(handle(get("/api/provision/status")).body,
            R"({"connector_name":"c1","display_name":"Porch","state":"succeeded"})");
  // Failed, while an earlier pairing's device token is saved: the paired view.
  pairing->current = pairing::Failed{"expired"};
  EXPECT_EQ(handle(get("/api/provision/status")).body, R"({"reason":"expired","state":"failed"})");
  // With a device token saved, a failed new attempt no longer hides the earlier pairing, so the
  // answer turns from failed to succeeded.
  testing::write_file(state_.config_path, "[v2]\ndevice_token=t\ndisplay_id=d1\n");
  EXPECT_EQ(handle(get("/api/provision/status")).body,
            R"({"connector_name":"c1","display_name":"Porch","state":"succeeded"})");
  // Without the link the display name falls back to the id in the file and connector_name is left
  // out. The empty device token written next doesn't count as paired, so the state is idle again.
  state_.link_hooks.reset();
  pairing->current = pairing::Idle{};
  EXPECT_EQ(handle(get("/api/provision/status")).body, R"({"display_name":"d1","state":"succeeded"})");
  testing::write_file(state_.config_path, "[v2]\ndevice_token=\n");
  EXPECT_EQ(handle(get("/api/provision/status")).body, R"({"state":"idle"})");
}

struct RecheckCase {
  const char* name;
  LinkSummary summary;
  // What the link's re-check hook returns: nothing if it accepts the request, otherwise the
  // milliseconds to wait before asking again.
  std::optional<std::uint64_t> refusal_ms;
  std::uint16_t status;
  const char* body;
};
void PrintTo(const RecheckCase& c, std::ostream* os) { *os << c.name; }
class RecheckTest : public RoutesTest, public ::testing::WithParamInterface<RecheckCase> {};

TEST_P(RecheckTest, Answers) {
  const RecheckCase& c = GetParam();
  int requests = 0;
  state_.link_hooks = LinkHooks{[&] { return c.summary; }, [&] {
                                  ++requests;
                                  return c.refusal_ms;
                                }};
  const Response r = handle(post("/api/link/recheck", ""));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  // A 409 is decided from the summary alone, without troubling the link; in the other cases the
  // hook is asked exactly once, including when it refuses.
  EXPECT_EQ(requests, c.status == 409 ? 0 : 1);
}

constexpr const char* kNotParked = R"({"error":"this connector is not parked unlinked; there is nothing to re-check"})";
// Backing off alone is an ordinary network retry and gets 409; with a disconnect reason it counts
// as parked. The seconds in the message are rounded up, so 5001 ms reads as 6 s, while
// retry_after_ms keeps the exact figure.
INSTANTIATE_TEST_SUITE_P(
    Recheck, RecheckTest,
    ::testing::Values(
        RecheckCase{"Active", {.session_state = "active"}, std::nullopt, 409, kNotParked},
        RecheckCase{"Connecting", {.session_state = "connecting"}, std::nullopt, 409, kNotParked},
        RecheckCase{"NetworkBackOff", {.session_state = "backing_off"}, std::nullopt, 409, kNotParked},
        RecheckCase{"ToldToDisconnect", {.session_state = "backing_off", .disconnect_reason = "revoked"},
                    std::nullopt, 200, R"({"rechecking":true})"},
        RecheckCase{"Unlinked", {.session_state = "unlinked", .unlinked = true}, std::nullopt, 200,
                    R"({"rechecking":true})"},
        // The link tried when it was asked before and is parked again: the
        // answer does not say it is retrying.
        RecheckCase{"TooSoon", {.session_state = "unlinked", .unlinked = true}, 6000, 429,
                    R"({"error":"a re-check was requested less than 10 s ago; another can be asked in 6 s",)"
                    R"("retry_after_ms":6000})"},
        RecheckCase{"TooSoonByAPart", {.session_state = "backing_off", .disconnect_reason = "revoked"}, 5001, 429,
                    R"({"error":"a re-check was requested less than 10 s ago; another can be asked in 6 s",)"
                    R"("retry_after_ms":5001})"}),
    [](const auto& info) { return std::string(info.param.name); });

// credential_mode is not set by the test and comes out as "none", the value of a new link status
// once summarised.
TEST(LinkSummary, CopiesTheLinkStatus) {
  uplink::LinkStatus status = uplink::new_link_status();
  status.state = "unlinked";
  status.unlinked = true;
  status.display_name = "Porch";
  const LinkSummary s = link_summary_of(status);
  EXPECT_EQ(s.session_state, "unlinked");
  EXPECT_TRUE(s.unlinked);
  EXPECT_EQ(s.display_name, "Porch");
  EXPECT_EQ(s.credential_mode, "none");
}

}  // namespace
}  // namespace lw::webui
