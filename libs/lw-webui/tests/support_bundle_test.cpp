/*
 * Checks the support bundle from its smallest text helpers up to a finished upload. The first
 * tests call the helpers directly: splitting and redacting configuration lines, finding the token,
 * cutting the log and the message. The next ones build a whole gzipped tar from one sample input
 * and unpack it again to compare names, headers and bytes. The last groups post a JSON body to the
 * route, which refuses it or reads the configuration, packs it with the log and status, and sends
 * the result with the email as a query parameter. They run first against a scripted client on a
 * fixed clock, then against a local server.
 */
#include "lw/webui/support_bundle.hpp"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bundle_reader.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/webui/router.hpp"
#include "lw/wire/parse.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using testing::body_json;
using testing::find_member;
using testing::member_text;
using testing::post;
using testing::TarMember;
using testing::unpack_bundle;
using testing::write_file;

// A text that does not parse is recorded as a failure with the text itself, and an empty value is
// returned, so the calling test carries on to its own checks instead of dereferencing an error.
wire::Value parse_json(std::string_view text) {
  auto v = wire::parse(text, wire::ParseLimits{.max_bytes = 1 << 20, .max_elements = 100000});
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : wire::Value();
}

// A missing key and a value that is not a string both give "<absent>", so a comparison fails with
// readable text and no null pointer is followed.
std::string text_of(const wire::Value& object, std::string_view key) {
  const wire::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<absent>");
}

// ---- Configuration lines

struct LineCase {
  // Becomes the last part of the test's name, so it has to be unique within the list and made of
  // letters and digits.
  const char* name;
  std::string line;
  // Empty for a line that holds no setting: a section header, a blank line or a line without a
  // separator.
  std::optional<ConfigLine> expected;
};

class ParseConfigLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseConfigLineTest, SplitsAsExpected) { EXPECT_EQ(parse_config_line(GetParam().line), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseConfigLineTest,
    ::testing::Values(
        LineCase{"Plain", "Token = abc", ConfigLine{"Token ", '=', "Token", "abc", false}},
        LineCase{"ColonFirst", "url: http://a=b", ConfigLine{"url", ':', "url", "http://a=b", false}},
        LineCase{"EqualsFirst", "a=b:c", ConfigLine{"a", '=', "a", "b:c", false}},
        LineCase{"SingleQuotes", "Token='q v'", ConfigLine{"Token", '=', "Token", "q v", false}},
        LineCase{"MismatchedQuotes", "Token='q\"", ConfigLine{"Token", '=', "Token", "'q\"", false}},
        LineCase{"LoneQuote", "Token=\"", ConfigLine{"Token", '=', "Token", "\"", false}},
        LineCase{"Commented", "  #; Token = x", ConfigLine{"  #; Token ", '=', "Token", "x", true}},
        LineCase{"BomAndUnicodeBlanks", "\xEF\xBB\xBF\xE2\x80\x83" "device_token\xC2\xA0= v",
                 ConfigLine{"\xEF\xBB\xBF\xE2\x80\x83" "device_token\xC2\xA0", '=', "device_token", "v", false}},
        LineCase{"Section", "  [v2]", std::nullopt}, LineCase{"Blank", " \t ", std::nullopt},
        LineCase{"NoSeparator", "Token abc", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole name has to match: a longer name such as "tokens", or a hyphen in place of the
// underscore, is an ordinary setting whose value would stay in the bundle.
TEST(IsSecretKeyTest, TokenNamesInAnyAsciiCase) {
  EXPECT_TRUE(is_secret_key("token"));
  EXPECT_TRUE(is_secret_key("TOKEN"));
  EXPECT_TRUE(is_secret_key("Device_Token"));
  EXPECT_FALSE(is_secret_key("tokens"));
  EXPECT_FALSE(is_secret_key("display_id"));
  EXPECT_FALSE(is_secret_key("device-token"));
}

TEST(RedactConfigTest, ReplacesEveryCredentialValueAndKeepsTheRest) {
  // Mixes the forms a credential line can take: with and without blanks, either separator, inside
  // a section, commented out, and with no separator at all. The last two lines are ordinary
  // settings that have to come through.
  const std::string in =
      "Token=t1\r\n"
      "  Token = t2\r\n"
      "[v2]\r\n"
      "device_token : d1\r\n"
      "# Token = t3\r\n"
      "Token t4\r\n"
      ";token t5 more\r\n"
      "display_id = disp\r\n"
      "web_port=8089\r\n";
  // What stands before the value is kept as written, indentation and comment signs included, and
  // one blank goes before the mark, so "Token=t1" turns into "Token= <redacted>". Without a
  // separator all that follows the key goes, as in ";token t5 more". CRLF becomes LF and the final
  // line break is dropped.
  const std::string expected =
      "Token= <redacted>\n"
      "  Token = <redacted>\n"
      "[v2]\n"
      "device_token : <redacted>\n"
      "# Token = <redacted>\n"
      "Token <redacted>\n"
      ";token <redacted>\n"
      "display_id = disp\n"
      "web_port=8089";
  const std::string out = redact_config(in);
  EXPECT_EQ(out, expected);
  // Looks for each secret by itself, so a failure names the one that got through.
  for (const char* secret : {"t1", "t2", "t3", "t4", "t5", "d1"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(redact_config(""), "");
  // A blank line between settings survives, and text without a final line break gets none added.
  EXPECT_EQ(redact_config("a=1\n\nb=2"), "a=1\n\nb=2");
}

// ---- The token scan of a configuration that does not parse

struct ScanCase {
  const char* name;
  std::string text;
  std::string expected;
  // False means the by-key scan has to take over, which is expected to leave exactly one warning.
  bool parses;
};

class ScanConfigTokenTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanConfigTokenTest, FindsTheTopLevelToken) {
  // Has to exist before the scan runs, or the warning would not be captured.
  log::ScopedCapture capture;
  EXPECT_EQ(scan_config_token(GetParam().text), GetParam().expected);
  const auto warned =
      capture.with_message("support bundle: config did not parse; falling back to a by-key scan for Token");
  // Stops the test on a wrong count; the checks below then read the first entry only when there is
  // one.
  ASSERT_EQ(warned.size(), GetParam().parses ? 0u : 1u);
  if (!warned.empty()) {
    EXPECT_EQ(warned[0].target, "lw_webui::support");
    EXPECT_TRUE(warned[0].field("err").has_value());
  }
}

// A section given twice makes the file refuse to parse.
constexpr std::string_view kBroken = "\n[v2]\nx=1\n[v2]\ny=2\n";

// The broken text starts with a line break, so a Token line put before it ends properly and still
// stands above the first section. The fallback accepts only that place and the exact spelling
// "Token": a commented line, a lower-case key and a key after a section header all give an empty
// result. Matching single quotes are taken off, as in 'quoted'.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScanConfigTokenTest,
    ::testing::Values(ScanCase{"Parsed", "Token = parsed\n[v2]\ndisplay_id=d\n", "parsed", true},
                      ScanCase{"ParsedWithout", "[v2]\ndisplay_id=d\n", "", true},
                      ScanCase{"ScannedSingleQuotes", "Token = 'quoted'" + std::string(kBroken), "quoted", false},
                      ScanCase{"ScannedCommented", "# Token = c" + std::string(kBroken), "", false},
                      ScanCase{"ScannedLowerCase", "token = l" + std::string(kBroken), "", false},
                      ScanCase{"ScannedAfterSection", std::string(kBroken) + "Token = late\n", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The log tail

TEST(SupportLogTailTest, KeepsTheLastTenMebibytesFromALineStart) {
  // Exactly at the cap nothing is cut, not even back to a line start.
  const std::string exact(kSupportLogCap, 'a');
  EXPECT_EQ(support_log_tail(exact).size(), exact.size());
  std::string longer = "x" + std::string(100, 'b') + "\nrest\nend";
  // The text so far is 110 bytes (1 + 100 + 9), so adding cap - 109 more makes it one byte longer
  // than the cap. The filler has no line break, which leaves the one after the first line as the
  // first that the cut can find.
  longer += std::string(kSupportLogCap - longer.size() + 1, 'c');
  // One byte over: the last cap bytes start in the first line, so the tail
  // starts after its line break.
  EXPECT_EQ(support_log_tail(longer), std::string_view(longer).substr(longer.find('\n') + 1));
  // A cut inside a character moves to the next character; without any line
  // break the rest is taken.
  EXPECT_EQ(support_log_tail("\xC3\xA9\xC3\xA9xy", 5), "\xC3\xA9xy");
  // The last four bytes are "d\nef", which begin inside the line "cd", so that partial line is
  // dropped and "ef" remains.
  EXPECT_EQ(support_log_tail("ab\ncd\nef", 4), "ef");
}

// ---- Whole bundles

SupportBundleInput sample_input() {
  // The configuration holds both kinds of credential and ends in a line break, so redaction and
  // the dropped line break both show in the unpacked member.
  SupportBundleInput in;
  in.email = "user@example.test";
  in.message = "it stopped";
  in.token_set = true;
  in.log = "line one\nline two";
  in.config = "Token = secret-classic\n[v2]\ndevice_token=secret-device\ndisplay_id = disp-1\n";
  // The null currentFile and the unknown key extra are there to tell the two JSON members apart:
  // status.json keeps both, data.json has neither.
  in.status = wire::Value(wire::Object{{"connected", wire::Value(true)},
                                       {"logLevel", wire::Value("info")},
                                       {"currentFile", wire::Value(nullptr)},
                                       {"connectorType", wire::Value("xschedule")},
                                       {"extra", wire::Value("kept")}});
  in.mtime = 1'700'000'000;
  return in;
}

TEST(BuildSupportBundleTest, MembersInOrderWithUstarHeaders) {
  auto gz = build_support_bundle(sample_input());
  ASSERT_TRUE(gz.has_value()) << gz.error();
  // gzip header: magic, deflate, no flags (no name or comment), MTIME 0.
  ASSERT_GE(gz->size(), 10u);
  // The explicit length is needed because the fourth byte is zero and would end a plain literal
  // early.
  EXPECT_EQ(gz->substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));

  const auto members = unpack_bundle(*gz);
  // Stops here on a wrong count, since the loop below uses each member's index to look up its
  // expected name.
  ASSERT_EQ(members.size(), 4u);
  const std::vector<std::string> names{"lumenweft-connector.log", "config.ini", "status.json", "data.json"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    const TarMember& m = members[i];
    EXPECT_EQ(m.name, names[i]);
    EXPECT_EQ(m.type, '0');
    // Readable and writable by the owner alone, because the members hold a user's log and
    // settings.
    EXPECT_EQ(m.mode, 0600u);
    EXPECT_EQ(m.uid, 0u);
    EXPECT_EQ(m.gid, 0u);
    EXPECT_EQ(m.uname, "");
    EXPECT_EQ(m.gname, "");
    EXPECT_EQ(m.mtime, 1'700'000'000u);
    // Magic and version together are eight bytes with a zero in the middle, hence the explicit
    // length. The literal is split because "\000" would be read as a single octal escape.
    EXPECT_EQ(m.magic_version, std::string("ustar\0" "00", 8));
    EXPECT_TRUE(m.checksum_ok) << m.name;
  }
  EXPECT_EQ(members[0].data, "line one\nline two");
  EXPECT_EQ(members[1].data, "Token = <redacted>\n[v2]\ndevice_token= <redacted>\ndisplay_id = disp-1");

  // status.json: pretty, sorted keys, the status unchanged.
  EXPECT_EQ(members[2].data,
            "{\n  \"email\": \"user@example.test\",\n  \"message\": \"it stopped\",\n  \"status\": {\n"
            "    \"connected\": true,\n    \"connectorType\": \"xschedule\",\n    \"currentFile\": null,\n"
            "    \"extra\": \"kept\",\n    \"logLevel\": \"info\"\n  }\n}");
  // data.json: compact, sorted, status keys copied when not null, no token.
  EXPECT_EQ(members[3].data,
            R"({"connected":true,"connectorType":"xschedule","connectorVersion":"2.2.0","email":"user@example.test",)"
            R"("logLevel":"info","message":"it stopped","token_set":true})");
}

// Without a configuration the member is left out rather than packed empty, so the two JSON members
// move up one place. A status that is not an object adds no keys to data.json, and connectorType
// falls back to "FPP".
TEST(BuildSupportBundleTest, NoConfigurationAndAStatusThatIsNotAnObject) {
  SupportBundleInput in = sample_input();
  in.config.reset();
  in.token_set = false;
  in.status = wire::Value("not an object");
  // A time before 1970 is written as 0, as the check on the first member's header shows.
  in.mtime = -5;
  auto gz = build_support_bundle(in);
  ASSERT_TRUE(gz.has_value());
  const auto members = unpack_bundle(*gz);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "lumenweft-connector.log");
  EXPECT_EQ(members[1].name, "status.json");
  EXPECT_EQ(members[0].mtime, 0u);
  const wire::Value data = parse_json(members[2].data);
  EXPECT_EQ(text_of(data, "connectorType"), "FPP");
  EXPECT_EQ(text_of(data, "connectorVersion"), "2.2.0");
  EXPECT_EQ(data.find("connected"), nullptr);
  ASSERT_NE(data.find("token_set"), nullptr);
  EXPECT_FALSE(data.find("token_set")->as_bool());
}

struct MessageCase {
  const char* name;
  std::string message;
  std::string in_data;
};

class DataMessageTest : public ::testing::TestWithParam<MessageCase> {};

// Only data.json carries the shortened message. status.json has to keep the full text, because the
// marker sends the reader there.
TEST_P(DataMessageTest, CutAtTheCapOnACharacterBoundary) {
  SupportBundleInput in = sample_input();
  in.message = GetParam().message;
  auto gz = build_support_bundle(in);
  ASSERT_TRUE(gz.has_value());
  const auto members = unpack_bundle(*gz);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(text_of(parse_json(members[3].data), "message"), GetParam().in_data);
  EXPECT_EQ(text_of(parse_json(members[2].data), "message"), GetParam().message);
}

// Starts with the three bytes of the ellipsis character. The marker is added after the cut and
// does not count against the 8192 bytes, so a shortened message ends up longer than the cap.
const std::string kMarker = "\xE2\x80\xA6 (truncated; full message in status.json)";

INSTANTIATE_TEST_SUITE_P(
    Messages, DataMessageTest,
    ::testing::Values(MessageCase{"Exact", std::string(8192, 'm'), std::string(8192, 'm')},
                      MessageCase{"OneOver", std::string(8193, 'm'), std::string(8192, 'm') + kMarker},
                      // A two-byte character at bytes 8191 and 8192 is dropped whole.
                      MessageCase{"Straddling", std::string(8191, 'm') + "\xC3\xA9" + "zz",
                                  std::string(8191, 'm') + kMarker}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the archive with an independent program, so a mistake shared by the packer and the tests'
// own unpacker would still show.
TEST(BuildSupportBundleTest, TheSystemTarUnpacksIt) {
  ASSERT_EQ(std::system("tar --version > /dev/null 2>&1"), 0) << "tar is not installed (every Debian system has it)";
  test_support::TempDir dir;
  auto gz = build_support_bundle(sample_input());
  ASSERT_TRUE(gz.has_value());
  write_file(dir.path() / "bundle.tar.gz", *gz);
  std::filesystem::create_directory(dir.path() / "out");
  const std::string command =
      "tar -xzf '" + (dir.path() / "bundle.tar.gz").string() + "' -C '" + (dir.path() / "out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(testing::read_file(dir.path() / "out" / "lumenweft-connector.log"), "line one\nline two");
  EXPECT_NE(testing::read_file(dir.path() / "out" / "config.ini").find("device_token= <redacted>"), std::string::npos);
  // Looks only at the bits for other users, which the stored mode 0600 leaves clear.
  const auto perms = std::filesystem::status(dir.path() / "out" / "data.json").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
}

TEST(AppendBundleMemberTest, RefusesANameThatDoesNotFit) {
  std::string archive;
  // The ustar name field has 100 bytes, and a name may fill it without a closing zero; 101 bytes
  // cannot fit.
  EXPECT_FALSE(append_bundle_member(archive, std::string(101, 'n'), "x", 0).has_value());
  EXPECT_TRUE(append_bundle_member(archive, std::string(100, 'n'), "x", 0).has_value());
  // One 512-byte header plus one data byte padded to 512. The total also shows that the refused
  // call before it left nothing in the archive.
  EXPECT_EQ(archive.size(), 1024u);
}

TEST(WithQueryParamTest, FormEncodesAndKeepsTheQuery) {
  // Form encoding turns a blank into '+', so a real '+' has to become %2B to be told apart; '@'
  // becomes %40 and '.' stays.
  EXPECT_EQ(with_query_param("https://h/support-upload", "id", "a b+c@d.e"),
            "https://h/support-upload?id=a+b%2Bc%40d.e");
  // The joining character depends on the URL: '&' after an existing query, none after a bare '?',
  // and a new '?' placed ahead of the fragment.
  EXPECT_EQ(with_query_param("https://h/u?k=v", "id", "x"), "https://h/u?k=v&id=x");
  EXPECT_EQ(with_query_param("https://h/u?", "id", "x"), "https://h/u?id=x");
  EXPECT_EQ(with_query_param("https://h/u#f", "id", "x"), "https://h/u?id=x#f");
}

// ---- The route

struct UploadFixture {
  test_support::TempDir dir;
  // Has to be declared before http, whose initializer uses it: members are built in the order of
  // declaration.
  core::VirtualTime time;
  std::shared_ptr<net::testing::FakeHttpClient> http = std::make_shared<net::testing::FakeHttpClient>(time);
  WebState state = testing::state_in(dir.path());

  UploadFixture() {
    state.support_url = "https://logs.example.test/support-upload";
    state.log_buffer.push("first line");
    state.log_buffer.push("second line");
  }

  // Works from the state as it is at the call, so a test has to change state, for example
  // config_path, before it asks for the router.
  Router router() {
    SupportUpload upload = support_upload_of(state);
    // Captures its own shared pointer to the fake client, so the route sends through the same
    // object whose requests the test inspects afterwards.
    upload.build_client = [http = http]() -> std::expected<net::HttpClientPtr, net::HttpBuildError> { return http; };
    // A fixed clock gives the members a modification time the test can compare exactly.
    upload.unix_seconds = [] { return std::int64_t{1'234'567'890}; };
    WebState with_route = state;
    with_route.upload_support = support_upload_route(std::move(upload));
    return build_router(std::move(with_route));
  }
};

TEST(UploadSupportRouteTest, SendsTheBundleThroughTheRouter) {
  UploadFixture f;
  write_file(f.state.config_path, "Token = classic-value\n[v2]\ndevice_token = dev-value\n");
  // An empty 204 answer counts as success just as 200 does.
  f.http->script("POST", "/support-upload", net::testing::FakeAnswer::ok(204));
  log::ScopedCapture capture;
  const Response r = f.router().handle(post("/api/upload-support", R"({"email":"a@b.c","message":"help"})"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member_text(r, "status"), "success");
  ASSERT_EQ(capture.count("support bundle uploaded"), 1u);
  EXPECT_EQ(capture.with_message("support bundle uploaded")[0].target, "lw_webui");

  const auto sent = f.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://logs.example.test/support-upload?id=a%40b.c");
  EXPECT_EQ(sent[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-tar");
  const auto members = unpack_bundle(sent[0].body);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].data, "first line\nsecond line");
  EXPECT_EQ(members[0].mtime, 1'234'567'890u);
  EXPECT_EQ(members[1].data, "Token = <redacted>\n[v2]\ndevice_token = <redacted>");
  const wire::Value data = parse_json(members[3].data);
  EXPECT_TRUE(data.find("token_set")->as_bool());
  // Only the fact that a token is set may leave the device, not the token.
  EXPECT_EQ(data.find("token"), nullptr);
  EXPECT_EQ(text_of(parse_json(members[2].data), "message"), "help");
}

struct RefusalCase {
  const char* name;
  std::string body;
  std::uint16_t status;
  // Only a part is compared, so the rest of the reply's wording may change without breaking the
  // case.
  std::string reply_part;  // found in the reply's body
};

class UploadSupportRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The body has to be judged before the configuration is read: with the order reversed, the 400 and
// 422 cases would all end in 500.
TEST_P(UploadSupportRefusalTest, NothingIsSent) {
  UploadFixture f;
  // A folder where the file should be: any read would fail with 500.
  std::filesystem::create_directory(f.state.config_path);
  const Response r = f.router().handle(post("/api/upload-support", GetParam().body));
  EXPECT_EQ(r.status, GetParam().status) << r.body;
  EXPECT_NE(r.body.find(GetParam().reply_part), std::string::npos) << r.body << " " << GetParam().reply_part;
  EXPECT_EQ(f.http->request_count(), 0u);
}

// Text that is not JSON and an empty email give 400, while JSON of the wrong shape gives 422. The
// last body passes those checks although it has no message, so the message is optional, and the
// request gets as far as the folder standing in for the file.
INSTANTIATE_TEST_SUITE_P(
    Bodies, UploadSupportRefusalTest,
    ::testing::Values(RefusalCase{"EmptyEmail", R"({"email":"","message":"m"})", 400, R"("message":"Invalid email")"},
                      RefusalCase{"MissingEmail", R"({"message":"m"})", 422, "missing field `email`"},
                      RefusalCase{"DuplicateKey", R"({"email":"a","email":"b"})", 422, "duplicate field `email`"},
                      RefusalCase{"WrongType", R"({"email":5})", 422, "invalid type"},
                      RefusalCase{"NotJson", "{", 400, "Failed to parse the request body as JSON"},
                      RefusalCase{"UnreadableConfig", R"({"email":"a"})", 500, R"(: Is a directory")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration in a folder others may write, made a link to another
// user's file: nothing of that file is read out, nothing is sent, and the
// reply says why.
TEST(UploadSupportRouteTest, ALinkedConfigurationInAnOpenFolderIsNotReadOut) {
  UploadFixture f;
  const std::filesystem::path open = f.dir.path() / "open";
  std::filesystem::create_directories(open);
  // Set in a separate step because the process's umask would take write bits away from a folder as
  // it is created.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  write_file(f.dir.path() / "victim", "Token = another user's secret\n");
  std::filesystem::create_symlink(f.dir.path() / "victim", open / "plugin.fpp-lumenweft");
  // Done before the router is built, which copies the path along with the state.
  f.state.config_path = open / "plugin.fpp-lumenweft";
  const Response r = f.router().handle(post("/api/upload-support", R"({"email":"a"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(f.state.config_path.string() +
                        ": a symbolic link in a folder that other users may change is where the file should be"),
            std::string::npos)
      << r.body;
  // The refusal may name the path but must not quote what the link leads to.
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  EXPECT_EQ(f.http->request_count(), 0u);
}

TEST(UploadSupportRouteTest, ArrayFormAndNoConfigurationFile) {
  UploadFixture f;
  f.http->script("POST", "/support-upload", net::testing::FakeAnswer::ok(201));
  // An array fills the fields by position: the first entry is the email, the second the message,
  // and a third is accepted and ignored.
  const Response r = f.router().handle(post("/api/upload-support", R"(["x", "msg", "ignored"])"));
  EXPECT_EQ(r.status, 200) << r.body;
  const auto sent = f.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto members = unpack_bundle(sent[0].body);
  // No configuration file was written, which is not an error here: the bundle goes out without
  // that member and with token_set false.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(find_member(members, "config.ini"), nullptr);
  const wire::Value data = parse_json(members[2].data);
  EXPECT_EQ(text_of(data, "email"), "x");
  EXPECT_EQ(text_of(data, "message"), "msg");
  EXPECT_FALSE(data.find("token_set")->as_bool());
}

TEST(UploadSupportRouteTest, ConfigurationThatIsNotUtf8IsAFailure) {
  UploadFixture f;
  // The byte 0xFF cannot occur in UTF-8, so the whole upload fails instead of sending damaged
  // text.
  write_file(f.state.config_path, "Token = \xFF\n");
  const Response r = f.router().handle(post("/api/upload-support", R"({"email":"a"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(f.http->request_count(), 0u);
}

TEST(UploadSupportRouteTest, TransportFailureRepliesWithTheClientsText) {
  UploadFixture f;
  f.http->script("POST", "/support-upload",
                 net::testing::FakeAnswer::error(net::HttpErrorKind::connect, "could not connect"));
  const Response r = f.router().handle(post("/api/upload-support", R"({"email":"a"})"));
  EXPECT_EQ(r.status, 500);
  // The client's own error text reaches the page unchanged.
  EXPECT_EQ(member_text(r, "message"), "could not connect");
}

TEST(UploadSupportRouteTest, AnUnusableSupportUrlIsARequestFailure) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  state.support_url = "not a url";
  const Router router = build_router(std::move(state));
  const Response r = router.handle(post("/api/upload-support", R"({"email":"a"})"));
  EXPECT_EQ(r.status, 500);
  // Asks only that the reply carries some message, as the exact wording is not part of the rule.
  EXPECT_NE(member_text(r, "message"), "<absent>");
}

// ---- The upload over a real connection

struct AnswerCase {
  const char* name;
  unsigned status;
  std::string body;
  std::uint16_t reply_status;
  // Also picks the check: when empty, the reply's status member is compared, otherwise its
  // message.
  std::string reply_message;  // empty: success
};

class UploadToServerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(UploadToServerTest, AnswerDecidesTheReply) {
  fakes::Server server;
  server.script("POST", "/support-upload", {.status = GetParam().status, .body = GetParam().body});
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  // Starts with a query of its own, to show that adding the id keeps it.
  state.support_url = server.url("/support-upload?src=page");
  state.log_buffer.push("a log line");
  write_file(state.config_path, "Token = tk\n");
  // The router fills in the support upload itself.
  const Router router = build_router(std::move(state));

  const Response r = router.handle(post("/api/upload-support", R"({"email":"me@x.y","message":"m"})"));
  EXPECT_EQ(r.status, GetParam().reply_status) << r.body;
  if (GetParam().reply_message.empty()) {
    EXPECT_EQ(member_text(r, "status"), "success");
  } else {
    EXPECT_EQ(member_text(r, "message"), GetParam().reply_message);
  }
  const auto requests = server.requests();
  // One request for each answer, the refusals included: a failed upload is not tried again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query_param("id"), "me@x.y");
  EXPECT_EQ(requests[0].query_param("src"), "page");
  EXPECT_EQ(requests[0].header("content-encoding"), "gzip");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-tar");
  const auto members = unpack_bundle(requests[0].body);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].data, "a log line");
  EXPECT_EQ(members[1].data, "Token = <redacted>");
}

// The 2xx answers all become a plain 200 for the page, and the others become 500 with the server's
// code, reason and body in the message. A code without a known reason phrase, such as 471, gets a
// placeholder in its place.
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadToServerTest,
    ::testing::Values(AnswerCase{"Ok", 200, "", 200, ""}, AnswerCase{"Created", 201, "", 200, ""},
                      AnswerCase{"NoContent", 204, "", 200, ""},
                      AnswerCase{"TooBig", 413, "too big", 500, "support upload failed: 413 Payload Too Large, body: too big"},
                      AnswerCase{"UnknownCode", 471, "x", 500, "support upload failed: 471 <unknown status code>, body: x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UploadToServerTest, ClosedPortIsATransportFailure) {
  std::string url;
  {
    // Lives only inside this block: the URL keeps a port that was in use a moment ago and has no
    // listener once the server is destroyed.
    fakes::Server gone;
    url = gone.url("/support-upload");
  }
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  state.support_url = url;
  // Runs the route directly, without a router around it, so the failure has to be turned into a
  // reply by the route itself.
  const Response r =
      run_route_blocking(support_upload_route(support_upload_of(state)), post("/api/upload-support", R"({"email":"a"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(member_text(r, "message"), "<absent>");
}

}  // namespace
}  // namespace lw::webui
