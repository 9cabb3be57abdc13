/*
 * Checks the settings path of the web page in layers: folder text is cleaned, a parsed JSON body
 * becomes config edits or a refusal naming one field, and the routes apply those edits to a file
 * in a temporary folder. Table cases cover the pure functions. The route tests share a fixture
 * whose state they change before sending a request, then compare the answer, the file, the
 * captured log or a restart counter. The last test covers how the file is compared with what the
 * connector started with, which decides whether a restart is asked for.
 */
#include "lw/webui/settings.hpp"

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using config::ConfigEdit;
using config::ConfigSection;
using config::PlayerKind;
using testing::get;
using testing::post;

struct FolderCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold just
  // letters, digits and underscores.
  const char* name;
  const char* text;
  const char* want;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
class NormalizeFolderTest : public ::testing::TestWithParam<FolderCase> {};
TEST_P(NormalizeFolderTest, CleansUp) { EXPECT_EQ(normalize_folder(GetParam().text), GetParam().want); }
// Blanks are trimmed both outside and inside a pair of quotes: the Quoted case loses its outer
// blanks, the quotes, the inner blank and then two trailing backslashes. Trailing separators go
// except where they make a root, so "/" stays and C: with two backslashes keeps one. A lone quote
// has no partner and is kept, and blank text becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Folders, NormalizeFolderTest,
    ::testing::Values(FolderCase{"Trimmed", "  /show  ", "/show"}, FolderCase{"Quoted", " \" C:\\Show\\\\\" ", "C:\\Show"},
                      FolderCase{"TrailingSlashes", "/home/x///", "/home/x"}, FolderCase{"Root", "/", "/"},
                      FolderCase{"DriveRoot", "C:\\\\", "C:\\"}, FolderCase{"TwoCharacters", "a/", "a"},
                      FolderCase{"LoneQuote", "\"", "\""}, FolderCase{"Blank", "   ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValidateCase {
  const char* name;
  SettingsBody body;
  bool windows;
  std::vector<ConfigEdit> edits;   // when accepted
  // Picks the branch of the test: when set, the edits above are not looked at; nullopt means the
  // body must be accepted.
  std::optional<SettingRefusal> refusal;
};
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }
class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, EditsOrRefusal) {
  const ValidateCase& c = GetParam();
  // Only these folders exist.
  auto is_folder = [](const std::filesystem::path& p) {
    // Path equality tells /srv/show from /srv/show/, so a case with quotes or trailing separators
    // passes only if the check is handed the cleaned folder.
    return p == "/srv/show" || p == "C:\\Show" || p == "\\\\nas\\show";
  };
  // The platform and the folder test are arguments, so the Windows cases need neither a Windows
  // host nor real folders.
  auto result = validate_setting(c.body, c.windows, is_folder);
  if (c.refusal) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.refusal);
  } else {
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.edits);
  }
}

// Builds the expected edit with the config library's own function, so a case compares section, key
// and value together.
ConfigEdit v2(const char* key, const char* value) { return config::config_edit_set(ConfigSection::SectionV2, key, value); }
ConfigEdit top(const char* key, const char* value) { return config::config_edit_set(ConfigSection::TopLevel, key, value); }

// Absent fields give no edit, while an empty or blank value removes the key. Interface treats
// "Default" the same way, but the match is case-sensitive: "default" is stored as a name. Limits
// are tried at their edges: 255 bytes pass and 256 fail, a slash plus 4096 letters is one byte too
// long, and port 1023 is one too low. With several bad fields the first in checking order is
// reported, so port 80 hides log level "x". Edits come out in that same order: player, log level,
// show folder.
INSTANTIATE_TEST_SUITE_P(
    Validate, ValidateTest,
    ::testing::Values(
        ValidateCase{"Empty", {}, false, {}, std::nullopt},
        ValidateCase{"PlayerCapitalsBlanks", {.player = " XSchedule "}, false, {v2("player", "xschedule")}},
        ValidateCase{"FppOnLinux", {.player = "fpp"}, false, {v2("player", "fpp")}},
        ValidateCase{"FppOnWindows", {.player = "fpp"}, true, {},
                     SettingRefusal{"FPP runs on its own device, not on Windows — choose xSchedule, EZPlayer or "
                                    "Light-O-Rama",
                                    "player"}},
        ValidateCase{"UnknownPlayer", {.player = " vixen"}, false, {},
                     SettingRefusal{"\u201c vixen\u201d is not a show player this connector knows", "player"}},
        ValidateCase{"LowPort", {.web_port = 1023}, false, {},
                     SettingRefusal{"choose a port from 1024 to 65535", "web_port"}},
        ValidateCase{"Port", {.web_port = 8090}, false, {v2("web_port", "8090")}},
        ValidateCase{"LevelWarn", {.log_level = " warn "}, false, {top("LogLevel", "WARN")}},
        ValidateCase{"LevelTrace", {.log_level = "trace"}, false, {},
                     SettingRefusal{"the log level is DEBUG, INFO, WARN or ERROR", "log_level"}},
        ValidateCase{"InterfaceDefault", {.interface = "Default"}, false,
                     {config::config_edit_remove(ConfigSection::TopLevel, "Interface")}},
        ValidateCase{"InterfaceBlank", {.interface = "  "}, false,
                     {config::config_edit_remove(ConfigSection::TopLevel, "Interface")}},
        ValidateCase{"InterfaceLowerDefault", {.interface = "default"}, false, {top("Interface", "default")}},
        ValidateCase{"InterfaceAtItsLimit", {.interface = std::string(255, 'e')}, false,
                     {top("Interface", std::string(255, 'e').c_str())}},
        ValidateCase{"InterfacePastItsLimit", {.interface = std::string(256, 'e')}, false, {},
                     SettingRefusal{"a network interface name is at most 255 bytes long", "interface"}},
        ValidateCase{"FolderPastItsLimit", {.show_dir = "/" + std::string(4096, 's')}, false, {},
                     SettingRefusal{"a folder path is at most 4096 bytes long", "show_dir"}},
        ValidateCase{"InterfaceLineBreak", {.interface = "eth0\nx"}, false, {},
                     SettingRefusal{"not a network interface name", "interface"}},
        ValidateCase{"ShowDirQuoted", {.show_dir = "\"C:\\Show\\\\\""}, true, {v2("show_dir", "C:\\Show")}},
        ValidateCase{"ShowDirRelative", {.show_dir = "Show"}, true, {},
                     SettingRefusal{"use a full folder path, like C:\\Users\\you\\Documents\\Show", "show_dir"}},
        ValidateCase{"NetworkShare", {.show_dir = "\\\\nas\\show"}, true, {v2("show_dir", "\\\\nas\\show")}},
        ValidateCase{"LinuxRelative", {.media_dir = "show"}, false, {},
                     SettingRefusal{"use a full folder path, like /home/you/show", "media_dir"}},
        ValidateCase{"MissingFolder", {.videos_dir = "/srv/none/"}, false, {},
                     SettingRefusal{"/srv/none is not a folder on this computer", "videos_dir"}},
        ValidateCase{"EmptyRemoves", {.show_dir = ""}, false,
                     {config::config_edit_remove(ConfigSection::SectionV2, "show_dir")}},
        ValidateCase{"FirstRefusalWins", {.web_port = 80, .log_level = "x"}, false, {},
                     SettingRefusal{"choose a port from 1024 to 65535", "web_port"}},
        ValidateCase{"EditOrder", {.player = "lor", .log_level = "debug", .show_dir = "/srv/show"}, false,
                     {v2("player", "lor"), top("LogLevel", "DEBUG"), v2("show_dir", "/srv/show")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsBody, ReaderRefusesUnknownAndOutOfRange) {
  auto parse = [](std::string_view text) {
    // The parse result is dereferenced unchecked, so each text here must be well-formed JSON
    // within these limits; what is under test is the reader behind it.
    return read_settings_body(*wire::parse(text, wire::ParseLimits{.max_bytes = 4096, .max_elements = 100}));
  };
  // An explicit null is accepted like an absent field, and 65535 is the largest value a u16 holds;
  // 70000 below does not fit and is refused by the reader, before the range check for ports.
  EXPECT_TRUE(parse(R"({"player":null,"web_port":65535})").has_value());
  EXPECT_TRUE(parse(R"({"colour":"red"})").error().starts_with("unknown field `colour`, expected one of `player`"));
  EXPECT_TRUE(parse(R"({"web_port":70000})").error().starts_with("invalid value: integer `70000`, expected u16"));
  // A repeated field is an error even though both values are text; neither the first nor the last
  // one wins.
  EXPECT_TRUE(parse(R"({"show_dir":"/a","show_dir":"/b"})").error().starts_with("duplicate field `show_dir`"));
}

// Gives each test a fresh folder, a context with LOR detected, and a restart hook that counts
// calls instead of restarting anything.
class SettingsRouteTest : public ::testing::Test {
 protected:
  SettingsRouteTest() : state_(testing::state_in(dir_.path())) {
    state_.context.emplace();
    state_.context->detected = {PlayerKind::Lor};
    state_.context->restart_hook = [this] { ++restarts_; };
  }
  // The router is built anew for each request, so changes a test makes to the state between two
  // requests are seen by the next one.
  Response handle(const Request& r) { return build_router(state_).handle(r); }
  // Must be declared before the state: members are initialised in declaration order, and the state
  // is built from this folder's path.
  test_support::TempDir dir_;
  WebState state_;
  int restarts_ = 0;
};

// A missing file is no error: the model shows the defaults, such as INFO and 8089. A restart is
// required because the absent player means fpp while no player was recorded at start. The whole
// body is compared as text, so the order of its members matters too.
TEST_F(SettingsRouteTest, ModelOfMissingFile) {
  const Response r = handle(get("/api/config"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"detected":["lor"],"interface":null,"log_level":"INFO","media_dir":null,"platform":"linux",)"
            R"("player":"fpp","players":[{"detected":false,"label":"FPP","value":"fpp"},)"
            R"({"detected":false,"label":"xSchedule","value":"xschedule"},)"
            R"({"detected":false,"label":"EZPlayer","value":"ezplayer"},)"
            R"({"detected":true,"label":"LOR","value":"lor"}],"restart_available":true,"restart_required":true,)"
            R"("running_player":null,"show_dir":null,"show_dir_default":null,"videos_dir":null,"web_port":8089,)"
            R"("web_port_in_use":null})");
}

TEST_F(SettingsRouteTest, ModelOfMalformedFileOnWindows) {
  // The section header lacks its closing bracket, so the file cannot be parsed. The model is still
  // returned, with the error as text and the player as null, so the page has something to show.
  testing::write_file(state_.config_path, "[v2\n");
  state_.context->windows = true;
  state_.context->page_port->store(8090);
  const wire::Value v = testing::body_json(handle(get("/api/config")));
  EXPECT_TRUE(v.find("config_error")->is_string());
  EXPECT_EQ(v.find("platform")->as_string(), "windows");
  EXPECT_EQ(v.find("players")->as_array().size(), 3u);
  EXPECT_TRUE(v.find("player")->is_null());
  EXPECT_EQ(v.find("web_port_in_use")->as_number().u64(), 8090u);
  EXPECT_TRUE(v.find("restart_required")->as_bool());  // 8089 by default, 8090 in use
}

struct UnknownPlayerCase {
  const char* name;
  bool windows;
  config::FppSupport fpp;
  const char* want;
};
void PrintTo(const UnknownPlayerCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from the GoogleTest base class, so the parameter comes from
// WithParamInterface; TestWithParam would bring in that base a second time.
class UnknownPlayerModel : public SettingsRouteTest, public ::testing::WithParamInterface<UnknownPlayerCase> {};

// The message beside the chooser lists what the chooser offers, no more.
TEST_P(UnknownPlayerModel, NamesOnlyTheOfferedPlayers) {
  testing::write_file(state_.config_path, "[v2]\nplayer = vixen\n");
  state_.context->windows = GetParam().windows;
  state_.context->fpp = GetParam().fpp;
  const wire::Value v = testing::body_json(handle(get("/api/config")));
  // A missing member is a null pointer, which the next line would dereference, so this must be
  // ASSERT and not EXPECT. It differs from a member that is present with a JSON null, as the
  // player is below.
  ASSERT_NE(v.find("player_error"), nullptr);
  EXPECT_EQ(v.find("player_error")->as_string(), GetParam().want);
  ASSERT_NE(v.find("player_unknown"), nullptr);
  EXPECT_EQ(v.find("player_unknown")->as_string(), "vixen");
  EXPECT_TRUE(v.find("player")->is_null());
}

// The fixture marks LOR as detected in both cases, yet the Linux message leaves it out: the
// expected list depends on the machine, not on what was found there.
INSTANTIATE_TEST_SUITE_P(
    Machines, UnknownPlayerModel,
    ::testing::Values(
        UnknownPlayerCase{"LinuxWithoutFpp", false, config::FppSupport::when_chosen,
                          "unknown [v2] player `vixen` (expected xschedule or ezplayer)"},
        UnknownPlayerCase{"Windows", true, config::FppSupport::none,
                          "unknown [v2] player `vixen` (expected xschedule, ezplayer or lor)"}),
    [](const ::testing::TestParamInfo<UnknownPlayerCase>& info) { return std::string(info.param.name); });

// An FPP box runs FPP whatever player text the file holds: the model says
// what runs, with no error and no restart to ask for, and names the value
// the connector did not know, so the page can name it.
TEST_F(SettingsRouteTest, AnUnknownPlayerOnAnFppBoxReadsAsTheFppThatRuns) {
  testing::write_file(state_.config_path, "[v2]\nplayer = vixen\n");
  state_.context->windows = false;
  state_.context->fpp = config::FppSupport::default_player;
  const auto file = config::read_config(state_.config_path);
  ASSERT_TRUE(file.has_value());
  // Resolves the same file into the start-up settings, as if the connector had started with it.
  // Without this there would be no running player, and the comparison would ask for a restart.
  state_.context->startup = resolve_settings(*file, config::FppSupport::default_player);
  EXPECT_EQ(state_.context->startup.player, PlayerKind::Fpp);
  const wire::Value v = testing::body_json(handle(get("/api/config")));
  EXPECT_EQ(v.find("player")->as_string(), "fpp");
  EXPECT_EQ(v.find("running_player")->as_string(), "fpp");
  // The member must be absent altogether, not present with a null.
  EXPECT_EQ(v.find("player_error"), nullptr);
  ASSERT_NE(v.find("player_unknown"), nullptr);
  EXPECT_EQ(v.find("player_unknown")->as_string(), "vixen");
  EXPECT_FALSE(v.find("restart_required")->as_bool());
}

TEST_F(SettingsRouteTest, SaveThenRestartRequired) {
  testing::write_file(state_.config_path, "[v2]\nplayer=lor\n");
  // Matches the player in the file, so at first nothing differs and each answer below depends on
  // what that save changed.
  state_.context->startup.player = PlayerKind::Lor;
  std::filesystem::create_directories(dir_.path() / "show");
  log::ScopedCapture capture;
  Response r = handle(post("/api/config", R"({"log_level":"debug"})"));
  // A new log level does not call for a restart, unlike the show folder saved next.
  EXPECT_EQ(r.body, R"({"restart_required":false,"status":"success"})");
  auto saved = capture.with_message("settings saved via web UI");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].field("keys"), "LogLevel");
  EXPECT_EQ(saved[0].target, "lw_webui::settings");
  // The folder is sent with a trailing slash and must be stored without it; it was created above
  // because a folder that does not exist is refused.
  r = handle(post("/api/config", R"({"show_dir":")" + (dir_.path() / "show").string() + R"(/"})"));
  EXPECT_EQ(r.body, R"({"restart_required":true,"status":"success"})");
  auto file = config::read_config(state_.config_path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->show_dir, dir_.path() / "show");
  // The second save must keep what the first one wrote, here in the capitals that validation gave
  // it.
  EXPECT_EQ(file->LogLevel, "DEBUG");
}

TEST_F(SettingsRouteTest, EmptyBodySavesNothingAndAnswers) {
  testing::write_file(state_.config_path, "LogLevel=INFO\n");
  log::ScopedCapture capture;
  const Response r = handle(post("/api/config", "{}"));
  EXPECT_EQ(r.status, 200);
  // The save is logged even with no edits, with an empty list of keys; at(0) throws if the message
  // is missing.
  EXPECT_EQ(capture.with_message("settings saved via web UI").at(0).field("keys"), "");
  EXPECT_EQ(testing::read_file(state_.config_path), "LogLevel=INFO\n");
}

TEST_F(SettingsRouteTest, PortChecks) {
  testing::write_file(state_.config_path, "LogLevel=INFO\n");
  std::vector<std::uint16_t> probed;
  // Stands in for the real port probe: it records each port asked about and reports 9000 alone as
  // taken.
  state_.port_available = [&](std::uint16_t port) {
    probed.push_back(port);
    return port != 9000;
  };
  state_.context->page_port->store(8089);
  Response r = handle(post("/api/config", R"({"web_port":9000})"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"field":"web_port","message":"port 9000 is already in use by another program"})");
  EXPECT_EQ(testing::read_file(state_.config_path), "LogLevel=INFO\n");
  // The page itself holds 8089, so a probe would find it taken and refuse a port that is already
  // right.
  EXPECT_EQ(handle(post("/api/config", R"({"web_port":8089})")).status, 200);  // the port in use: no probe
  EXPECT_EQ(probed, std::vector<std::uint16_t>{9000});
  // Too large for the field's type, so the reader refuses it, with the same status as a failed
  // port check.
  EXPECT_EQ(handle(post("/api/config", R"({"web_port":70000})")).status, 422);
}

TEST_F(SettingsRouteTest, RefusalNamesField) {
  // The player is acceptable and checked first, but one bad field refuses the whole body, and the
  // answer names that field.
  const Response r = handle(post("/api/config", R"({"player":"fpp","log_level":"loud"})"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"field":"log_level","message":"the log level is DEBUG, INFO, WARN or ERROR"})");
}

// Reading tolerates a malformed file, saving does not: a valid edit is refused and the text stays
// byte for byte, so the user can still mend it by hand.
TEST_F(SettingsRouteTest, MalformedFileIsNotRewritten) {
  testing::write_file(state_.config_path, "[v2\n");
  const Response r = handle(post("/api/config", R"({"log_level":"WARN"})"));
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(testing::member_text(r, "message").starts_with(state_.config_path.string() + " was not changed"));
  EXPECT_EQ(testing::read_file(state_.config_path), "[v2\n");
}

// A file made too long by hand: a settings save, with edits or without,
// says why, where and what to do, and leaves the file as it was.
TEST_F(SettingsRouteTest, AFileMadeTooLongByHandIsRefusedWithWhatToDo) {
  // The key, the equals sign and the line break put the file 11 bytes over the limit.
  const std::string before = "Interface=" + std::string(config::kMaxConfigBytes, 'e') + "\n";
  testing::write_file(state_.config_path, before);
  // The empty body is tried as well, since the file is read, and its length checked, even when
  // there is nothing to change.
  for (const char* body : {R"({"log_level":"WARN"})", "{}"}) {
    const Response r = handle(post("/api/config", body));
    EXPECT_EQ(r.status, 413) << body;
    EXPECT_EQ(testing::member_text(r, "message"),
              state_.config_path.string() +
                  " was not changed: failed to read config: the file is longer than 1048576 bytes, too long for a "
                  "configuration; shorten it by hand, or move it aside to start afresh, then save again")
        << body;
  }
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of a megabyte each.
  EXPECT_TRUE(testing::read_file(state_.config_path) == before) << "the file changed";
}

TEST_F(SettingsRouteTest, Restart) {
  const Response r = handle(post("/api/restart", "{}"));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"restarting":true})");
  // The hook has run by the time the answer is returned, so the count can be checked at once.
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(handle(post("/api/restart", "")).status, 400);  // the body must be JSON
  // With a context but no hook, the route still answers and says that a restart is not possible.
  state_.context->restart_hook = nullptr;
  EXPECT_EQ(handle(post("/api/restart", "{}")).body, R"({"error":"this connector cannot restart itself"})");
  // Without a context, both settings routes and the restart route are refused. This comes last
  // because the steps above need the context.
  state_.context.reset();
  EXPECT_EQ(handle(post("/api/restart", "{}")).status, 404);
  EXPECT_EQ(handle(get("/api/config")).body, R"({"error":"settings are not available on this connector"})");
  EXPECT_EQ(handle(post("/api/config", "{}")).status, 404);
  // Still one: the post with an empty body was refused while the hook was set, and must not have
  // called it.
  EXPECT_EQ(restarts_, 1);
}

TEST(NeedsRestart, ComparesPlayerFoldersAndPort) {
  WebContext context;
  config::ConnectorConfig file;
  EXPECT_TRUE(needs_restart(context, file));  // absent player means fpp; none at start
  context.startup.show_dir = "/srv/show";
  file.player = "xschedule";
  context.startup.player = PlayerKind::Xschedule;
  // Doubled and trailing slashes do not count as a change: this is the same folder as /srv/show.
  file.show_dir = "/srv//show/";
  EXPECT_FALSE(needs_restart(context, file));
  file.web_port = 9000;
  EXPECT_FALSE(needs_restart(context, file));  // the page does not listen yet
  context.page_port->store(8089);
  EXPECT_TRUE(needs_restart(context, file));
  // An absent port means the default 8089, which is the port in use, so the difference just seen
  // is gone.
  file.web_port.reset();
  // The log level and the interface differ from the start-up settings too, but neither asks for a
  // restart.
  file.LogLevel = "DEBUG";
  file.Interface = "eth1";
  EXPECT_FALSE(needs_restart(context, file));
  // No media folder was set at start, so setting one in the file counts as a change.
  file.media_dir = "/m";
  EXPECT_TRUE(needs_restart(context, file));
}

}  // namespace
}  // namespace lw::webui
