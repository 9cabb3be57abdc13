/*
 * Checks how configuration text becomes a ConnectorConfig and how the rest of the component
 * interprets that struct. Some tests go through the parser or a file on disk, while others fill in
 * the fields directly to try one decision alone, such as the player, the web hosts or the
 * connector's name. Rules with many inputs are tables of cases run by a parameterised test. Tests
 * that depend on environment variables hold an EnvGuard, and those that need files work in a
 * TempDir. The last tests walk the shared key table, so that reading, comparing and recovering
 * keys stay in step.
 */
#include "lw/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "env_guard.hpp"
#include "lw/config/flattened.hpp"
#include "lw/config/save.hpp"
#include "lw/config/machine.hpp"
#include "temp_dir.hpp"

namespace lw::config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. The streamed
// c.error() is evaluated just when the check fails, so a good result is never asked for its error.
// After a failure the test goes on with an empty config.
ConnectorConfig parse_ok(const std::string& text) {
  auto c = parse_config(text);
  EXPECT_TRUE(c) << display_config_warning(c.error());
  return c ? *c : ConnectorConfig{};
}

TEST(ConfigDir, LocalAppDataThenAppDataThenXdgThenHome) {
  EnvGuard env;
  // An empty variable counts as unset, so the lookup moves on to APPDATA.
  env.set("LOCALAPPDATA", "");
  env.set("APPDATA", "/roaming");
  env.set("XDG_CONFIG_HOME", "/xdg");
  env.set("HOME", "/home/show");
  EXPECT_EQ(config_dir(), std::filesystem::path("/roaming/lumenweft"));
  EXPECT_EQ(config_file_path(), std::filesystem::path("/roaming/lumenweft/plugin.fpp-lumenweft"));
  EXPECT_EQ(default_state_dir(), config_dir());
  // Set to a real value, LOCALAPPDATA wins although the three later variables are still set.
  env.set("LOCALAPPDATA", "/local");
  EXPECT_EQ(config_dir(), std::filesystem::path("/local/lumenweft"));
  env.unset("LOCALAPPDATA");
  env.unset("APPDATA");
  EXPECT_EQ(config_dir(), std::filesystem::path("/xdg/lumenweft"));
  env.set("XDG_CONFIG_HOME", "relative/xdg");  // invalid: ignored
  EXPECT_EQ(config_dir(), std::filesystem::path("/home/show/.config/lumenweft"));
  env.unset("XDG_CONFIG_HOME");
  env.set("TMPDIR", "/scratch");  // never the temporary folder
  EXPECT_EQ(config_dir(), std::filesystem::path("/home/show/.config/lumenweft"));
  env.unset("HOME");
  // Without HOME the answer depends on the machine, so the test checks just that the folder is not
  // under TMPDIR and still has its usual name.
  EXPECT_FALSE(config_dir().string().starts_with("/scratch"));
  EXPECT_EQ(config_dir().filename(), "lumenweft");
}

TEST(PrepareConfigDir, CreatesAPrivateFolder) {
  TempDir temp;
  // The parent "a" does not exist either, so the call has to create more than one level.
  const auto dir = temp.path() / "a" / "lumenweft";
  // The second call in the message runs just when the first one failed, to fetch its error text.
  ASSERT_TRUE(prepare_config_dir(dir)) << prepare_config_dir(dir).error();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(prepare_config_dir(dir));  // an existing own folder is fine
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_TRUE(prepare_config_dir(dir));  // readable by others: the files inside are 0600
}

TEST(PrepareConfigDir, RefusesAFolderOthersMayWriteOrOwn) {
  TempDir temp;
  const auto dir = temp.path() / "lumenweft";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // chmod sets the mode exactly, whereas the mode given to mkdir is reduced by the process's
  // umask.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto refused = prepare_config_dir(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("may be written by other users (mode 777)"), std::string::npos) << refused.error();
  // Write permission for the group alone is enough for a refusal, even though other users have no
  // access at all.
  ASSERT_EQ(::chmod(dir.c_str(), 0720), 0);
  EXPECT_FALSE(prepare_config_dir(dir));

  // Back to a private mode, so that the owner is the one remaining reason for the refusal below.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // Skipping leaves the test at this point. The mode checks above have already run and still count
  // for a user who is not root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  refused = prepare_config_dir(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is owned by user 65534, not by this user (0)"), std::string::npos)
      << refused.error();
}

TEST(PrepareConfigDir, RefusesAFileInThePlaceOfTheFolder) {
  TempDir temp;
  const auto dir = temp.path() / "lumenweft";
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the folder check looks at it.
  std::ofstream(dir) << "x";
  auto refused = prepare_config_dir(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a folder"), std::string::npos) << refused.error();
}

// Each key gets a value of its own and the whole struct is compared, so a key read into the wrong
// field fails as surely as one not read. The blanks around player, web_hosts and base_url are part
// of the test: the expected values are without them.
TEST(ParseConfig, EveryKeyFromItsSection) {
  const ConnectorConfig c = parse_ok(
      "Token=t\r\nV2=1\r\nLogLevel=DEBUG\r\nInterface=eth0\r\n"
      "[v2]\r\nauthority_url=https://a\r\ndisplay_id=d\r\ndevice_token=dt\r\nbootstrap_url=https://b\r\n"
      "connector_id=c\r\nplayer= lor \r\nmedia_dir=/m\r\nvideos_dir=/v\r\nshow_dir=/s\r\nlumen_socket=/tmp/L\r\n"
      "rf_log=/r.log\r\nstate_dir=/st\r\nweb_port=8089\r\nheartbeat_interval_ms=5000\r\nsupport_url=https://su\r\n"
      "fpp_api_url=http://f\r\nsite_url=https://si\r\nswitch_call_home=off\r\nweb_hosts= fpp.fritz.box \r\n"
      "[audience]\r\nplaylist=Pool\r\n[update]\r\nbase_url= https://u \r\nchannel=beta\r\n");
  ConnectorConfig want;
  want.Token = "t", want.V2 = "1", want.LogLevel = "DEBUG", want.Interface = "eth0";
  want.authority_url = "https://a", want.display_id = "d", want.device_token = "dt";
  want.bootstrap_url = "https://b", want.connector_id = "c", want.player = "lor";
  want.media_dir = "/m", want.videos_dir = "/v", want.show_dir = "/s", want.lumen_socket = "/tmp/L";
  want.rf_log = "/r.log", want.state_dir = "/st", want.web_port = 8089, want.heartbeat_interval_ms = 5000;
  want.support_url = "https://su", want.playlist = "Pool", want.fpp_api_url = "http://f";
  want.site_url = "https://si", want.switch_call_home = "off", want.base_url = "https://u", want.channel = "beta";
  want.web_hosts = "fpp.fritz.box";
  EXPECT_EQ(c, want);
}

// One web_hosts value, the host names it should yield, and the pieces that name no host. The last
// list defaults to empty, so a row gives it just when something is refused.
struct WebHostsCase {
  const char* name;
  std::optional<std::string> value;
  std::vector<std::string> want;
  std::vector<std::string> unusable = {};
};
// gtest finds this by overload and prints the case's name in place of the raw bytes of the struct.
void PrintTo(const WebHostsCase& c, std::ostream* os) { *os << c.name; }
class WebHostNames : public ::testing::TestWithParam<WebHostsCase> {};

// Both functions read the same setting: one returns the usable hosts, the other the pieces left
// over, so a refused piece is reported and does not vanish silently.
TEST_P(WebHostNames, ReadAsTheHostsTheyName) {
  ConnectorConfig c;
  c.web_hosts = GetParam().value;
  EXPECT_EQ(web_host_names(c), GetParam().want);
  EXPECT_EQ(unusable_web_hosts(c), GetParam().unusable);
}

// A piece is reduced to its host before duplicates are dropped: "fpp.corp, fpp.corp:8089" gives
// one name. "FPP.Fritz.Box.:80" loses its port, its final dot and its capitals. An IPv6 address
// needs brackets, so "fd00::5" is refused while "[fd00::5]:8089" gives "[fd00::5]". Refused pieces
// keep their spelling and order, and do not stop "box.corp" after them from being accepted. The
// case names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, WebHostNames,
    ::testing::Values(WebHostsCase{"Absent", std::nullopt, {}}, WebHostsCase{"One", "fpp.fritz.box", {"fpp.fritz.box"}},
                      WebHostsCase{"Several", " fpp.fritz.box , showpc.corp,box.tail1.ts.net",
                                   {"fpp.fritz.box", "showpc.corp", "box.tail1.ts.net"}},
                      WebHostsCase{"BlanksLeftOut", ",, a.corp ,", {"a.corp"}},
                      // Written as the address bar shows them: the host they name.
                      WebHostsCase{"WithAPort", "fpp.fritz.box:8089", {"fpp.fritz.box"}},
                      WebHostsCase{"WithAFinalDot", "fpp.fritz.box.", {"fpp.fritz.box"}},
                      WebHostsCase{"WithAFinalDotAndAPort", "FPP.Fritz.Box.:80", {"fpp.fritz.box"}},
                      WebHostsCase{"BracketedIpv6WithAPort", "[fd00::5]:8089", {"[fd00::5]"}},
                      WebHostsCase{"SameNameTwice", "fpp.corp, fpp.corp:8089", {"fpp.corp"}},
                      WebHostsCase{"NoHostNamed",
                                   "http://fpp.corp/, fpp corp, fpp.corp:80x, fd00::5, a..corp, box.corp",
                                   {"box.corp"},
                                   {"http://fpp.corp/", "fpp corp", "fpp.corp:80x", "fd00::5", "a..corp"}}),
    [](const ::testing::TestParamInfo<WebHostsCase>& info) { return std::string(info.param.name); });

// A repeated section and a header in the wrong case each yield no config at all, not a partly
// filled one. The error must also be distinguishable from a failure to read the file, which is
// what is_io_failure tells apart.
TEST(ParseConfig, LintFindingFailsTheWholeLoad) {
  for (const char* text : {"Token=a\n[v2]\nplayer=lor\n[v2]\n", "Token=a\n[V2]\nplayer=lor\n"}) {
    const auto c = parse_config(text);
    ASSERT_FALSE(c) << text;
    EXPECT_FALSE(is_io_failure(c.error()));
  }
}

// Top-level keys are matched with their exact case. parse_ok also fails on a warning, so this
// shows that the lower-case spelling passes without one.
TEST(ParseConfig, LowerCaseTokenIsNotReadAndNoFinding) {
  const ConnectorConfig c = parse_ok("token=abc\n");
  EXPECT_EQ(c.Token, std::nullopt);
}

// Blank values follow different rules per key. Token and connector_id stay present as empty text,
// while player, media_dir, show_dir, playlist, base_url and channel become absent, even when the
// blanks are in quotes. An empty videos_dir is kept as an empty path, because there it means no
// video folder, whereas an absent one means the default folder.
TEST(ParseConfig, EmptyTextsArePresentExceptWhereTheRuleSaysAbsent) {
  const ConnectorConfig c = parse_ok(
      "Token=\n[v2]\nplayer=   \nmedia_dir=\nvideos_dir=\nshow_dir=\"  \"\nconnector_id=\n[audience]\nplaylist=\n"
      "[update]\nbase_url=\nchannel=\" \"\n");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.connector_id, "");
  EXPECT_EQ(c.player, std::nullopt);
  EXPECT_EQ(c.media_dir, std::nullopt);
  EXPECT_EQ(c.videos_dir, std::filesystem::path());
  EXPECT_EQ(c.show_dir, std::nullopt);
  EXPECT_EQ(c.playlist, std::nullopt);
  EXPECT_EQ(c.base_url, std::nullopt);
  EXPECT_EQ(c.channel, std::nullopt);
}

// Blanks around an unquoted value are dropped, but inside quotes they belong to the path.
TEST(ParseConfig, ShowDirIsTakenAsTheReaderGivesIt) {
  EXPECT_EQ(parse_ok("[v2]\nshow_dir=   /shows  \n").show_dir, std::filesystem::path("/shows"));
  EXPECT_EQ(parse_ok("[v2]\nshow_dir=\" /shows \"\n").show_dir, std::filesystem::path(" /shows "));
}

// The same text is tried as a 16-bit port and as a 64-bit interval, so each row holds both
// expected results. An empty optional means the key reads as absent.
struct NumberCase {
  const char* name;
  const char* value;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> interval;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberRule : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberRule, PortAndInterval) {
  const NumberCase& c = GetParam();
  // parse_ok demands a config without a warning, so a malformed number has to read as absent and
  // must not fail the load.
  const ConnectorConfig conf = parse_ok(std::string("[v2]\nweb_port=") + c.value +
                                        "\nheartbeat_interval_ms=" + c.value + "\n");
  EXPECT_EQ(conf.web_port, c.port);
  EXPECT_EQ(conf.heartbeat_interval_ms, c.interval);
}

// The rows sit on both sides of each limit. 65535 fits both fields, while 65536 is too large for
// the port but still a valid interval. 18446744073709551615 is the largest 64-bit value, and one
// more is refused for both. A leading plus or zero is accepted. A minus, a blank kept by quotes
// and a digit outside ASCII are not.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberRule,
    ::testing::Values(NumberCase{"Plain", "8089", 8089, 8089}, NumberCase{"Plus", "+8089", 8089, 8089},
                      NumberCase{"LeadingZero", "08089", 8089, 8089}, NumberCase{"Zero", "0", 0, 0},
                      NumberCase{"PortMax", "65535", 65535, 65535},
                      NumberCase{"PortOverflow", "65536", std::nullopt, 65536},
                      NumberCase{"U64Max", "18446744073709551615", std::nullopt, UINT64_MAX},
                      NumberCase{"U64Overflow", "18446744073709551616", std::nullopt, std::nullopt},
                      NumberCase{"Minus", "-1", std::nullopt, std::nullopt},
                      NumberCase{"LonePlus", "+", std::nullopt, std::nullopt},
                      NumberCase{"LoneMinus", "-", std::nullopt, std::nullopt},
                      NumberCase{"Empty", "", std::nullopt, std::nullopt},
                      NumberCase{"BlankInsideQuotes", "\" 80\"", std::nullopt, std::nullopt},
                      NumberCase{"QuotedDigits", "\"80\"", 80, 80},
                      NumberCase{"DoublePlus", "++1", std::nullopt, std::nullopt},
                      NumberCase{"Letters", "80a", std::nullopt, std::nullopt},
                      NumberCase{"FullWidthDigit", "\uFF18", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadConfig, MissingFileIsReadFailureWithNotFound) {
  TempDir dir;
  const auto c = read_config(dir.path() / "absent");
  ASSERT_FALSE(c);
  // Has to be an ASSERT: std::get below throws if the warning is of another kind.
  ASSERT_TRUE(is_io_failure(c.error()));
  EXPECT_EQ(std::get<warning::Read>(c.error()).error, std::errc::no_such_file_or_directory);
}

TEST(ReadConfig, FolderInPlaceOfFileAndInvalidUtf8AreReadFailures) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  const auto folder = read_config(dir.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(is_io_failure(folder.error()));

  // The byte E9 starts a three-byte sequence in UTF-8, but a line feed follows it, so the text
  // does not decode. In Latin-1 it would be a letter.
  testing::write_bytes(dir.path() / "latin1", "[v2]\nplayer=f\xE9\n");
  const auto latin1 = read_config(dir.path() / "latin1");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(display_config_warning(latin1.error()), "failed to read config: stream did not contain valid UTF-8");
}

// What may sit at the configuration's path instead of a small file. Each is
// refused at once, by the reader and by a save, without waiting on the
// thing or reading it to its end.
struct NotAConfigCase {
  const char* name;
  // Puts the object at the path. The lambdas in the table capture nothing, which is what lets them
  // convert to this plain function pointer.
  void (*place)(const std::filesystem::path& path);
  const char* want;  // the warning's text
};
void PrintTo(const NotAConfigCase& c, std::ostream* os) { *os << c.name; }

// The ASSERT in the first row leaves just its lambda, not the test that called it. A plain open of
// a FIFO for reading blocks until a writer comes, so a reader that did so would hang on that row.
const NotAConfigCase kNotAConfigCases[] = {
    {"Fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "failed to read config: not a regular file"},
    {"LinkToDevZero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
     "failed to read config: not a regular file"},
    {"HundredMegabytes", [](const std::filesystem::path& p) {
       testing::write_bytes(p, "LogLevel=INFO\n");
       std::filesystem::resize_file(p, 100'000'000);  // sparse: costs no disk
     },
     "failed to read config: the file is longer than 1048576 bytes, too long for a configuration"},
    {"OneByteOverTheCap", [](const std::filesystem::path& p) {
       // "LogLevel=INFO\n" is 14 bytes, so adding the cap minus 13 makes the file one byte longer
       // than the cap.
       testing::write_bytes(p, "LogLevel=INFO\n" + std::string(kMaxConfigBytes - 13, '\n'));
     },
     "failed to read config: the file is longer than 1048576 bytes, too long for a configuration"},
};

class NotAConfig : public ::testing::TestWithParam<NotAConfigCase> {};

// A save reads the old file before it edits anything, so it meets the same obstacle and must
// answer with the same text as the reader.
TEST_P(NotAConfig, ReadAndSaveFailAtOnce) {
  TempDir dir;
  const auto path = dir.path() / "plugin.fpp-lumenweft";
  GetParam().place(path);
  const auto read = read_config(path);
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_io_failure(read.error()));
  EXPECT_EQ(display_config_warning(read.error()), GetParam().want);
  const auto saved = set_top_level_setting(path, "LogLevel", "DEBUG");
  ASSERT_FALSE(saved);
  EXPECT_EQ(display_config_warning(saved.error()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(ReadConfig, NotAConfig, ::testing::ValuesIn(kNotAConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadConfig, FileOfExactlyTheCapIsRead) {
  TempDir dir;
  const auto path = dir.path() / "f";
  // 14 bytes of setting and the cap minus 14 line feeds make exactly the cap, the largest size
  // still accepted. The empty lines are valid text, so nothing but the size could cause a refusal.
  testing::write_bytes(path, "LogLevel=INFO\n" + std::string(kMaxConfigBytes - 14, '\n'));
  ASSERT_EQ(std::filesystem::file_size(path), kMaxConfigBytes);
  const auto c = read_config(path);
  ASSERT_TRUE(c) << display_config_warning(c.error());
  EXPECT_EQ(c->LogLevel, "INFO");
}

TEST(ReadConfig, ReadsAFileWithByteOrderMark) {
  TempDir dir;
  // The header directly follows the mark. If the mark were kept, the first line would not begin
  // with a bracket and the section would not be recognised.
  testing::write_bytes(dir.path() / "f", "\xEF\xBB\xBF[v2]\r\nplayer=ezplayer\r\n");
  const auto c = read_config(dir.path() / "f");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->player, "ezplayer");
}

// The outcome has three forms: a player, no player without an error (want is empty), and an
// unknown name (unknown holds the text the error must carry).
struct PlayerCase {
  const char* name;
  std::optional<std::string> setting;
  bool fpp_unavailable;
  std::optional<PlayerKind> want;  // when not an error
  std::optional<std::string> unknown;
};
void PrintTo(const PlayerCase& c, std::ostream* os) { *os << c.name; }

class ConfiguredPlayer : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(ConfiguredPlayer, Decides) {
  const PlayerCase& c = GetParam();
  ConnectorConfig conf;
  conf.player = c.setting;
  const auto got = configured_player(conf, c.fpp_unavailable);
  // The result is an optional inside an expected, so the test first settles whether there is an
  // error and compares the player after that.
  if (c.unknown) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, *c.unknown);
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Choosing FPP where it is unavailable gives no player and no error, the same as leaving the
// setting out there. An unrecognised name is an error. Case and surrounding blanks do not matter,
// as in " XSchedule\t".
INSTANTIATE_TEST_SUITE_P(
    Players, ConfiguredPlayer,
    ::testing::Values(PlayerCase{"AbsentWithoutFpp", std::nullopt, true, std::nullopt, std::nullopt},
                      PlayerCase{"AbsentWithFpp", std::nullopt, false, PlayerKind::Fpp, std::nullopt},
                      PlayerCase{"FppWithoutFpp", "FPP", true, std::nullopt, std::nullopt},
                      PlayerCase{"FppWithFpp", "FPP", false, PlayerKind::Fpp, std::nullopt},
                      PlayerCase{"XScheduleAnyCase", " XSchedule\t", true, PlayerKind::Xschedule, std::nullopt},
                      PlayerCase{"Lor", "lor", false, PlayerKind::Lor, std::nullopt},
                      PlayerCase{"Unknown", "fpp2", false, std::nullopt, "fpp2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePlayerKind, UnknownHoldsTrimmedTextAndDisplays) {
  const auto kind = parse_player_kind("  Fpp2 ");
  ASSERT_FALSE(kind);
  // The message repeats the name in the case it was typed, without the blanks around it.
  EXPECT_EQ(kind.error().display(), "unknown [v2] player `Fpp2` (expected fpp, xschedule, ezplayer or lor)");
  EXPECT_FALSE(parse_player_kind(""));
  EXPECT_EQ(parse_player_kind("EZPLAYER"), PlayerKind::Ezplayer);
  // Pins the numeric value, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(PlayerKind::Lor), 3);
}

// v2_section holds the lines under the [v2] header, each with its own line feed. The test adds the
// header itself.
struct FoldersCase {
  const char* name;
  std::string v2_section;
  std::vector<std::filesystem::path> want;
};
void PrintTo(const FoldersCase& c, std::ostream* os) { *os << c.name; }

class MediaFolders : public ::testing::TestWithParam<FoldersCase> {};

TEST_P(MediaFolders, Lists) {
  const ConnectorConfig conf = parse_ok("[v2]\n" + GetParam().v2_section);
  EXPECT_EQ(media_folders(conf), GetParam().want);
}

// Without a player, with FPP and with an unknown player, missing folders fall back to the FPP
// defaults. The other players get just what is set, so lor without folders has none. Two spellings
// of one folder count once: "/shows/media" and "/shows/media/" leave the first.
INSTANTIATE_TEST_SUITE_P(
    Folders, MediaFolders,
    ::testing::Values(
        FoldersCase{"FppDefaults", "", {"/home/fpp/media/music", "/home/fpp/media/videos"}},
        FoldersCase{"UnknownPlayerGetsFppDefaults", "player=other\n", {"/home/fpp/media/music", "/home/fpp/media/videos"}},
        FoldersCase{"EmptyMediaDirWithFpp", "player=FPP\nmedia_dir=\n", {"/home/fpp/media/music", "/home/fpp/media/videos"}},
        FoldersCase{"EmptyVideosDirMeansNone", "videos_dir=\n", {"/home/fpp/media/music"}},
        FoldersCase{"LorWithoutFolders", "player=lor\n", {}},
        FoldersCase{"XscheduleOwnFolders", "player=xschedule\nmedia_dir=/a\nvideos_dir=/b\n", {"/a", "/b"}},
        FoldersCase{"OnlyVideosForEzplayer", "player=ezplayer\nvideos_dir=/b\n", {"/b"}},
        FoldersCase{"TrailingSeparatorIsSameFolder", "media_dir=/shows/media\nvideos_dir=/shows/media/\n", {"/shows/media"}},
        FoldersCase{"DoubledSeparatorIsSameFolder", "media_dir=/shows//media\nvideos_dir=/shows/media\n", {"/shows//media"}},
        FoldersCase{"DifferentFoldersBothKept", "media_dir=/shows/a\nvideos_dir=/shows/b\n", {"/shows/a", "/shows/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flags, SettingIsTrue) {
  // A null pointer stands for a setting that is absent from the file.
  auto v2 = [](const char* text) {
    ConnectorConfig c;
    if (text) c.V2 = text;
    return setting_is_true(c);
  };
  EXPECT_FALSE(v2(nullptr));
  EXPECT_FALSE(v2("  "));
  EXPECT_FALSE(v2("2"));
  EXPECT_TRUE(v2("1"));
  EXPECT_TRUE(v2("On"));
  EXPECT_TRUE(v2("TRUE"));
  EXPECT_TRUE(setting_is_true(parse_ok("V2=\" YES \"\n")));
}

// The default is the reverse of setting_is_true: a missing, blank or unrecognised value leaves
// this on, and it takes a clear no to turn it off. "2" is therefore true here and false for V2.
TEST(Flags, SwitchCallHome) {
  auto enabled = [](const char* text) {
    ConnectorConfig c;
    if (text) c.switch_call_home = text;
    return switch_call_home_enabled(c);
  };
  EXPECT_TRUE(enabled(nullptr));
  EXPECT_TRUE(enabled(" "));
  EXPECT_TRUE(enabled("2"));
  EXPECT_FALSE(enabled("Off"));
  EXPECT_FALSE(enabled(" 0 "));
  EXPECT_FALSE(enabled("FALSE"));
  EXPECT_FALSE(enabled("no"));
}

TEST(DefaultConnectorName, IdThenHostThenConnector) {
  EnvGuard env;
  env.unset("HOSTNAME");
  env.set("COMPUTERNAME", " PC1 ");
  EXPECT_EQ(default_connector_name(std::string("  my-id "), PlayerKind::Lor), "my-id");
  // A blank id counts as none, so the name is built from the player and the trimmed host name.
  EXPECT_EQ(default_connector_name(std::string("   "), PlayerKind::Ezplayer), "ezplayer-PC1");
  env.set("HOSTNAME", "SHOWPC");
  EXPECT_EQ(default_connector_name(std::nullopt, PlayerKind::Xschedule), "xschedule-SHOWPC");
  env.set("HOSTNAME", "  ");
  // These bytes are not valid UTF-8. With HOSTNAME blank as well, neither variable yields a usable
  // name.
  env.set("COMPUTERNAME", "\xFF\xFE");
  TempDir dir;
  // The missing path keeps the test from picking up the real host name of the machine it runs on.
  EXPECT_EQ(default_connector_name(std::nullopt, PlayerKind::Lor, dir.path() / "no-hostname"), "lor-connector");
}

// A daemon has neither variable: the machine's host name file names it.
TEST(DefaultConnectorName, WithoutTheVariablesTheHostNameFileNamesTheMachine) {
  EnvGuard env;
  env.unset("HOSTNAME");
  env.unset("COMPUTERNAME");
  TempDir dir;
  // Host name files usually end in a line feed, which must not become part of the name.
  testing::write_bytes(dir.path() / "hostname", "stage-box\n");
  EXPECT_EQ(machine_host_name(dir.path() / "hostname"), std::optional<std::string>("stage-box"));
  EXPECT_EQ(default_connector_name(std::nullopt, PlayerKind::Xschedule, dir.path() / "hostname"),
            "xschedule-stage-box");
  testing::write_bytes(dir.path() / "blank", " \n");
  EXPECT_EQ(default_connector_name(std::nullopt, PlayerKind::Fpp, dir.path() / "blank"), "fpp-connector");
  // The variable takes precedence over the file, which still holds "stage-box".
  env.set("HOSTNAME", "from-env");
  EXPECT_EQ(default_connector_name(std::nullopt, PlayerKind::Fpp, dir.path() / "hostname"), "fpp-from-env");
}

// On an FPP box the file FPP's plugin settings write is the configuration;
// elsewhere the per-user folder's.
TEST(ConfigFilePath, FppsConfigFolderOnAnFppBoxElsePerUser) {
  EnvGuard env;
  // Both variables must be gone, since they rank above XDG_CONFIG_HOME and would change the
  // per-user path expected below.
  env.unset("LOCALAPPDATA");
  env.unset("APPDATA");
  env.set("XDG_CONFIG_HOME", "/xdg");
  TempDir dir;
  const auto media = dir.path() / "media";
  EXPECT_FALSE(is_fpp_box(media));
  EXPECT_EQ(machine_config_file_path(media), std::filesystem::path("/xdg/lumenweft/plugin.fpp-lumenweft"));
  std::filesystem::create_directories(media);
  // The media folder alone decides. Its config subfolder has not been created, yet the path below
  // is already given inside it.
  EXPECT_TRUE(is_fpp_box(media));
  EXPECT_EQ(machine_config_file_path(media), media / "config" / "plugin.fpp-lumenweft");
  // A file where the folder should be is no FPP box.
  testing::write_bytes(dir.path() / "file", "x");
  EXPECT_FALSE(is_fpp_box(dir.path() / "file"));
}

struct SupportCase {
  const char* name;
  std::optional<std::string> setting;
  FppSupport support;
  std::optional<PlayerKind> want;
};
void PrintTo(const SupportCase& c, std::ostream* os) { *os << c.name; }

class ConfiguredPlayerBySupport : public ::testing::TestWithParam<SupportCase> {};

// Uses the overload that takes an FppSupport. None of these rows is an error, so an empty want
// means that no player is configured.
TEST_P(ConfiguredPlayerBySupport, AbsentIsFppOnlyOnAnFppBox) {
  const SupportCase& c = GetParam();
  ConnectorConfig conf;
  conf.player = c.setting;
  const auto got = configured_player(conf, c.support);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, c.want);
}

// With none, FPP is not even available by choice. With when_chosen it has to be named in the
// setting, and with default_player it is also what an absent setting means.
INSTANTIATE_TEST_SUITE_P(
    Machines, ConfiguredPlayerBySupport,
    ::testing::Values(SupportCase{"AbsentOnWindows", std::nullopt, FppSupport::none, std::nullopt},
                      SupportCase{"AbsentOnLinux", std::nullopt, FppSupport::when_chosen, std::nullopt},
                      SupportCase{"AbsentOnAnFppBox", std::nullopt, FppSupport::default_player, PlayerKind::Fpp},
                      SupportCase{"FppOnWindows", "fpp", FppSupport::none, std::nullopt},
                      SupportCase{"FppChosenOnLinux", "fpp", FppSupport::when_chosen, PlayerKind::Fpp},
                      SupportCase{"XscheduleOnLinux", "xschedule", FppSupport::when_chosen, PlayerKind::Xschedule}),
    [](const ::testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

TEST(FppSupportOf, WindowsThenFppBox) {
  // Both arguments are true, which shows that the first one decides before the second is looked
  // at.
  EXPECT_EQ(fpp_support(true, true), FppSupport::none);
  EXPECT_EQ(fpp_support(false, true), FppSupport::default_player);
  EXPECT_EQ(fpp_support(false, false), FppSupport::when_chosen);
}

TEST(SameSettings, PathsCompareByComponents) {
  ConnectorConfig a, b;
  a.media_dir = "/home/fpp/media/";
  b.media_dir = "/home/fpp/media";
  EXPECT_TRUE(same_settings(a, b));
  // The plain comparison differs because a trailing separator adds an empty last component to a
  // std::filesystem::path. same_settings does not count that as a change.
  EXPECT_FALSE(a == b);
  b.media_dir = "/home/fpp/other";
  EXPECT_FALSE(same_settings(a, b));
  b.media_dir.reset();
  EXPECT_FALSE(same_settings(a, b));
  ConnectorConfig c, d;
  c.web_port = 1;
  EXPECT_FALSE(same_settings(c, d));
  // Makes the ports equal again, so that the next check rests on channel alone: empty text is not
  // the same as an absent value.
  d.web_port = 1;
  d.channel = "";
  EXPECT_FALSE(same_settings(c, d));
}

// Reading, comparison and the flattened-key recovery share one key table:
// every section key is read into a field, that field makes a difference to
// same_settings, and its flattened top-level copy reads back the same.
TEST(ConfigKeys, EverySectionKeyIsReadComparedAndRecovered) {
  std::size_t keys = 0;
  for (const SectionKeys& s : section_keys()) {
    for (const std::string_view key : s.keys) {
      ++keys;
      // "7" is valid as text, as a path and as a number, so one value serves every key in the
      // table.
      const std::string line = std::string(key) + "=7\n";
      const auto in_section = parse_config("[" + std::string(s.section) + "]\n" + line);
      ASSERT_TRUE(in_section) << key;
      EXPECT_NE(*in_section, ConnectorConfig{}) << key;
      EXPECT_FALSE(same_settings(*in_section, ConnectorConfig{})) << key;
      // The same line without its section header, as a file with flattened keys holds it.
      const auto flattened = parse_config(line);
      ASSERT_TRUE(flattened) << key;
      EXPECT_EQ(*flattened, *in_section) << key;
    }
  }
  // Keeps the test from passing on an empty or shortened table. Adding a section key means raising
  // this number, and the key belongs in EveryKeyFromItsSection as well.
  EXPECT_EQ(keys, 22u);
}

// These four are listed by hand because the table walked above holds just the keys that belong to
// a section.
TEST(ConfigKeys, TopLevelKeysAreReadAndCompared) {
  for (const char* key : {"Token", "V2", "LogLevel", "Interface"}) {
    const auto c = parse_config(std::string(key) + "=7\n");
    ASSERT_TRUE(c) << key;
    EXPECT_FALSE(same_settings(*c, ConnectorConfig{})) << key;
  }
}

}  // namespace
}  // namespace lw::config
