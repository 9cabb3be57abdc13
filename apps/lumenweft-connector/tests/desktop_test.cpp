/*
 * Checks how the connector starts with the desktop session, opens its page or a folder, and
 * answers a second launch. The autostart tests write real desktop entries into temporary folders
 * and read them back, with the program path supplied by a function instead of the running process.
 * Tables test the quoting of a path and the comparison of a command separately, and a round trip
 * then runs both through a written file. Browser and folder calls go to a recording opener, so
 * nothing is launched, and failures are read from captured log records. The second-launch test
 * needs a thread of its own, because the function under test blocks on its listener.
 */
#include "lw/app/desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lw/log/capture.hpp"
#include "lw/platform/instance.hpp"
#include "lw/platform/opener.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/eventually.hpp"

namespace {

using lw::app::Autostart;
using lw::test_support::TempDir;

// The path is captured by value, so the returned function stays valid after the argument is gone.
// The result type leaves room for a failed lookup, which another test supplies.
Autostart::ExecutablePath fixed_exe(std::filesystem::path exe) {
  return [exe] { return std::expected<std::filesystem::path, std::error_code>(exe); };
}

// Opens in binary mode so that line ends are compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string desktop_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders and overwrites an existing file. The temporary stream closes at the
// end of the statement, so the text is in the file when this returns.
void desktop_write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Desktop, PageUrlHasThePortAndATrailingSlash) {
  EXPECT_EQ(lw::app::page_url(8089), "http://localhost:8089/");
  EXPECT_EQ(lw::app::page_url(1), "http://localhost:1/");
}

// A command line as an entry may hold it, the program's own path, and whether the two name the
// same file.
struct PointsCase {
  const char* name;
  const char* command;
  const char* exe;
  bool points_here;
};

class CommandPointsToExe : public testing::TestWithParam<PointsCase> {};

TEST_P(CommandPointsToExe, ComparesTheProgramPart) {
  const auto& row = GetParam();
  EXPECT_EQ(lw::app::command_points_to_exe(row.command, row.exe), row.points_here);
}

// A quoted program ends at its closing quote, an unquoted one at the first blank, so /opt/My
// Apps/lumenweft-connector without quotes yields /opt/My and does not match. Inside quotes a
// backslash pair gives its second character and %% gives one percent sign. What follows the
// program is ignored, even if it is the path being looked for.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandPointsToExe,
    testing::Values(
        PointsCase{"QuotedThisProgram", "\"/opt/lw/lumenweft-connector\"", "/opt/lw/lumenweft-connector", true},
        PointsCase{"QuotedThisProgramWithArgument", "\"/opt/lw/lumenweft-connector\" --console",
                   "/opt/lw/lumenweft-connector", true},
        PointsCase{"QuotedOtherProgramWithArgument", "\"/opt/other/tool\" /opt/lw/lumenweft-connector",
                   "/opt/lw/lumenweft-connector", false},
        PointsCase{"UnquotedPathWithBlankEndsAtTheBlank", "/opt/My Apps/lumenweft-connector",
                   "/opt/My Apps/lumenweft-connector", false},
        PointsCase{"UnquotedWithArgument", "/usr/bin/lumenweft-connector --console", "/usr/bin/lumenweft-connector",
                   true},
        PointsCase{"BlanksAroundAreIgnored", "  \"/usr/bin/lumenweft-connector\"  ", "/usr/bin/lumenweft-connector",
                   true},
        PointsCase{"QuoteWithoutEndRunsToTheEnd", "\"/usr/bin/lumenweft-connector", "/usr/bin/lumenweft-connector",
                   true},
        PointsCase{"EscapesInsideQuotesAreUndone", "\"/opt/a\\\"b\\$c\\\\d%%e/lw\"", "/opt/a\"b$c\\d%e/lw", true},
        PointsCase{"LetterCaseMakesAnotherFile", "\"/USR/bin/lumenweft-connector\"", "/usr/bin/lumenweft-connector",
                   false},
        PointsCase{"PrefixIsNotTheProgram", "\"/usr/bin/lumenweft\"", "/usr/bin/lumenweft-connector", false},
        PointsCase{"Empty", "", "/usr/bin/lumenweft-connector", false}),
    [](const testing::TestParamInfo<PointsCase>& info) { return std::string(info.param.name); });

struct ExecCase {
  const char* name;
  const char* path;
  const char* exec;  // nullptr: refused
};

class ExecArgument : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecArgument, QuotesTheProgramPath) {
  const auto& row = GetParam();
  const auto exec = lw::app::exec_argument(row.path);
  // A null exec marks a path that cannot be written into an entry; it must be refused with an
  // error instead of being written in altered form.
  if (row.exec == nullptr) {
    ASSERT_FALSE(exec.has_value());
    EXPECT_EQ(exec.error(), std::errc::invalid_argument);
  } else {
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(*exec, row.exec);
  }
}

// Two layers of escaping add up. Quoting the argument puts one backslash before a quote, backtick,
// dollar or backslash, and the string value then doubles each backslash. So a quote ends up behind
// two backslashes, and a single backslash becomes four. A percent sign is doubled because it would
// otherwise start a field code.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExecArgument,
    testing::Values(ExecCase{"Plain", "/usr/bin/lw", "\"/usr/bin/lw\""},
                    ExecCase{"Blank", "/opt/My Apps/lw", "\"/opt/My Apps/lw\""},
                    ExecCase{"ReservedCharacters", "/opt/a\"b`c$d/lw", "\"/opt/a\\\\\"b\\\\`c\\\\$d/lw\""},
                    ExecCase{"BackslashWrittenFourTimes", "/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
                    ExecCase{"PercentDoubled", "/opt/100%/lw", "\"/opt/100%%/lw\""},
                    ExecCase{"Relative", "bin/lw", nullptr},
                    ExecCase{"LineBreak", "/opt/a\nb", nullptr},
                    ExecCase{"NotUtf8", "/opt/\xff", nullptr}),
    [](const testing::TestParamInfo<ExecCase>& info) { return std::string(info.param.name); });

class AutostartRoundTrip : public testing::TestWithParam<const char*> {};

// Takes one entry from absent to written to removed, and reads it back through the same quoting
// that wrote it. A path passes if escaping and unescaping undo each other exactly.
TEST_P(AutostartRoundTrip, WrittenEntryPointsHere) {
  TempDir dir;
  const std::filesystem::path exe = GetParam();
  const Autostart autostart(dir.path() / "autostart", fixed_exe(exe));
  EXPECT_FALSE(autostart.enabled());
  // Without an entry there is no answer, which differs from false: false means that an entry
  // exists and starts another program.
  EXPECT_EQ(autostart.points_here(), std::nullopt);
  ASSERT_TRUE(autostart.set(true).has_value());
  EXPECT_TRUE(autostart.enabled());
  EXPECT_EQ(autostart.points_here(), true);
  // Uses the same folder with another program path. enabled() looks at the entry alone, while
  // points_here() also depends on who is asking.
  const Autostart elsewhere(dir.path() / "autostart", fixed_exe("/opt/other/lumenweft-connector"));
  EXPECT_TRUE(elsewhere.enabled());
  EXPECT_EQ(elsewhere.points_here(), false);
  // Written whole through a temp file that does not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "autostart"),
                          std::filesystem::directory_iterator()),
            1);
  // Switching off removes the file; it does not leave an entry marked as hidden.
  ASSERT_TRUE(autostart.set(false).has_value());
  EXPECT_FALSE(autostart.enabled());
  EXPECT_FALSE(std::filesystem::exists(autostart.file()));
}

// The paths cover a plain name, a blank, the characters that need escaping and a UTF-8 letter
// outside ASCII.
INSTANTIATE_TEST_SUITE_P(Paths, AutostartRoundTrip,
                         testing::Values("/usr/bin/lumenweft-connector", "/opt/My Apps/lumenweft-connector",
                                         "/opt/a\"b`c$d\\e%f/lumenweft-connector", "/opt/caf\xc3\xa9/lw"));

TEST(Autostart, EntryHasTheDesktopFields) {
  TempDir dir;
  const Autostart autostart(dir.path() / "autostart", fixed_exe("/opt/My Apps/lw"));
  ASSERT_TRUE(autostart.set(true).has_value());
  EXPECT_EQ(autostart.file(), dir.path() / "autostart" / "lumenweft-connector.desktop");
  // Compares the whole file, so the order of the fields and the final line break are fixed too.
  EXPECT_EQ(desktop_read_file(autostart.file()),
            "[Desktop Entry]\nType=Application\nName=Lumenweft Connector\nExec=\"/opt/My Apps/lw\"\nTerminal=false\n");
  // The command comes back with its quotes still on, in the form that command_points_to_exe
  // accepts.
  EXPECT_EQ(autostart.command(), "\"/opt/My Apps/lw\"");
}

// A relative folder would depend on the working directory. Switching off is refused as well,
// although it succeeds for an absolute folder without an entry.
TEST(Autostart, RelativeFolderIsNeverUsed) {
  const Autostart autostart("autostart", fixed_exe("/usr/bin/lw"));
  EXPECT_FALSE(autostart.set(true).has_value());
  EXPECT_FALSE(autostart.set(false).has_value());
  EXPECT_FALSE(autostart.enabled());
  EXPECT_FALSE(std::filesystem::exists("autostart"));
}

// Switching off is about the end state, so a missing file or folder is no error.
TEST(Autostart, DisablingWithoutAnEntrySucceeds) {
  TempDir dir;
  const Autostart autostart(dir.path() / "autostart", fixed_exe("/usr/bin/lw"));
  EXPECT_TRUE(autostart.set(false).has_value());
}

// A regular file occupies the folder's path, so the entry has no place to go and set() has to
// report that.
TEST(Autostart, FolderThatIsAFileFailsAndWritesNothing) {
  TempDir dir;
  desktop_write_file(dir.path() / "autostart", "not a folder");
  const Autostart autostart(dir.path() / "autostart", fixed_exe("/usr/bin/lw"));
  EXPECT_FALSE(autostart.set(true).has_value());
  EXPECT_FALSE(autostart.enabled());
}

// Writing an entry needs the program's path, so set() passes the lookup's error on unchanged.
// Seeing that an entry exists does not need it, but comparing the entry does, hence true and no
// answer.
TEST(Autostart, UnknownProgramPathCannotEnableNorTell) {
  TempDir dir;
  const Autostart unknown(dir.path() / "autostart", [] {
    return std::expected<std::filesystem::path, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  });
  const auto set = unknown.set(true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), std::errc::no_such_file_or_directory);
  // A second object with a known path writes the entry into the same folder, so that the first one
  // has something to find.
  ASSERT_TRUE(Autostart(dir.path() / "autostart", fixed_exe("/usr/bin/lw")).set(true).has_value());
  EXPECT_TRUE(unknown.enabled());
  EXPECT_EQ(unknown.points_here(), std::nullopt);
}

// The text of an entry and how it must be read. In these rows points_here is empty wherever
// enabled is false, since there is no active command to compare.
struct EntryCase {
  const char* name;
  const char* text;
  bool enabled;
  std::optional<bool> points_here;
};

class AutostartEntryText : public testing::TestWithParam<EntryCase> {};

TEST_P(AutostartEntryText, ReadsTheCommand) {
  const auto& row = GetParam();
  TempDir dir;
  // The temporary folder itself serves as the autostart folder, so the entry's file lies directly
  // in it.
  const Autostart autostart(dir.path(), fixed_exe("/usr/bin/lumenweft-connector"));
  desktop_write_file(autostart.file(), row.text);
  EXPECT_EQ(autostart.enabled(), row.enabled);
  EXPECT_EQ(autostart.points_here(), row.points_here);
}

// Blanks around the key and the value and a carriage return at the line end are dropped. Exec
// counts within the [Desktop Entry] group alone, the first one wins, and Hidden=true switches the
// entry off even though its command is ours.
INSTANTIATE_TEST_SUITE_P(
    Rows, AutostartEntryText,
    testing::Values(
        EntryCase{"Ours", "[Desktop Entry]\nExec=\"/usr/bin/lumenweft-connector\"\n", true, true},
        EntryCase{"CrLfAndBlanks", "[Desktop Entry]\r\n Exec = /usr/bin/lumenweft-connector --console\r\n", true,
                  true},
        EntryCase{"AnotherProgram", "[Desktop Entry]\nExec=/usr/bin/other /usr/bin/lumenweft-connector\n", true,
                  false},
        EntryCase{"HiddenIsSwitchedOff", "[Desktop Entry]\nExec=/usr/bin/lumenweft-connector\nHidden=true\n", false,
                  std::nullopt},
        EntryCase{"ExecInAnotherGroup", "[Desktop Action x]\nExec=/usr/bin/lumenweft-connector\n", false,
                  std::nullopt},
        EntryCase{"NoExec", "[Desktop Entry]\nName=x\n", false, std::nullopt},
        EntryCase{"FirstExecWins",
                  "[Desktop Entry]\nExec=/usr/bin/lumenweft-connector\nExec=/usr/bin/other\n", true, true}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// The first two lines alone would count as enabled, so the refusal comes from the 70 KiB comment
// behind them.
TEST(Autostart, OversizedEntryIsNotRead) {
  TempDir dir;
  const Autostart autostart(dir.path(), fixed_exe("/usr/bin/lw"));
  desktop_write_file(autostart.file(), "[Desktop Entry]\nExec=/usr/bin/lw\n#" + std::string(70 * 1024, 'x'));
  EXPECT_FALSE(autostart.enabled());
}

// The escapes for blank, tab, line feed and carriage return are replaced, and a doubled backslash
// becomes one. An unknown escape such as the one before q keeps its backslash, and so does a lone
// backslash at the end.
TEST(Desktop, UnescapesValueEscapes) {
  EXPECT_EQ(lw::app::unescape_desktop_value("a\\sb\\tc\\nd\\re\\\\f\\q\\"), "a b\tc\nd\re\\f\\q\\");
}

// The first call succeeds and must log nothing; the opener is then told to fail, so the warning
// can come from the second call alone.
TEST(Desktop, BrowserFailureIsLoggedWithTheAddress) {
  lw::platform::RecordingOpener opener;
  lw::log::ScopedCapture capture;
  lw::app::open_in_browser(opener, "http://localhost:8089/");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"http://localhost:8089/"});
  EXPECT_EQ(capture.count("could not open the browser"), 0u);
  opener.fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
  lw::app::open_in_browser(opener, "http://localhost:8089/");
  const auto records = capture.with_message("could not open the browser");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::warn);
  EXPECT_EQ(records[0].target, "lumenweft_connector");
  EXPECT_EQ(records[0].field("url"), "http://localhost:8089/");
  EXPECT_TRUE(records[0].field("error").has_value());
}

// A box without a desktop starts no opener (its failures would only fill
// the log) and says once where the page is.
TEST(Desktop, WithoutADisplayTheAddressIsLoggedInsteadOfOpened) {
  lw::platform::RecordingOpener opener;
  opener.set_display(false);
  lw::log::ScopedCapture capture;
  lw::app::open_in_browser(opener, "http://localhost:8089/");
  EXPECT_TRUE(opener.opened().empty());
  const auto records = capture.with_message("no display to open a browser on; open the page in a browser at its address");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::info);
  EXPECT_EQ(records[0].field("url"), "http://localhost:8089/");
  // Counts the records of every kind, so a warning next to the notice would fail the test.
  EXPECT_EQ(capture.records().size(), 1u);
}

// Neither config nor logs exists at first, so the missing parent has to be created too. The second
// call finds the folder in place and fails at the opener, and the warning names the folder.
TEST(Desktop, FolderIsCreatedBeforeItIsOpened) {
  TempDir dir;
  lw::platform::RecordingOpener opener;
  lw::log::ScopedCapture capture;
  const auto logs = dir.path() / "config" / "logs";
  lw::app::open_folder(opener, logs);
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{logs.string()});
  opener.fail_with(std::make_error_code(std::errc::permission_denied));
  lw::app::open_folder(opener, logs);
  const auto records = capture.with_message("could not open the folder");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("dir"), logs.string());
}

// Two launches are signalled, one before the page has a port and one after. The first can only be
// answered with a warning, the second opens the page at the port stored by then.
TEST(SecondLaunchWaiter, OpensThePageAtTheCurrentPortOrWarns) {
  TempDir dir;
  // The signals further down use the same folder and name, which is how they reach this listener.
  auto listener = lw::platform::OpenPageListener::create(dir.path(), "DesktopTest");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const auto tray = lw::app::new_tray_status();
  lw::platform::RecordingOpener opener;
  lw::log::ScopedCapture capture;
  // The thread works on references to locals of this test, so it has to be joined before they go
  // out of scope.
  std::thread waiter([&] { lw::app::watch_second_launch(*tray, *listener, opener); });

  ASSERT_TRUE(lw::platform::signal_open_page(dir.path(), "DesktopTest").has_value());
  // Waiting for the warning keeps the order certain: if the port were stored earlier, the first
  // signal might already find it and open the page.
  EXPECT_TRUE(lw::test_support::eventually([&] { return capture.count("the page is not listening yet") == 1; }));
  EXPECT_TRUE(opener.opened().empty());

  tray->page_port.store(8123);
  ASSERT_TRUE(lw::platform::signal_open_page(dir.path(), "DesktopTest").has_value());
  EXPECT_TRUE(lw::test_support::eventually([&] { return opener.opened().size() == 1; }));
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"http://localhost:8123/"});

  // Stopping the listener ends the loop in the waiter thread; without it the join would wait
  // forever.
  listener->stop();
  waiter.join();
  // Both launches are announced, including the one that could not open a page.
  EXPECT_EQ(capture.count("the connector was launched again; opening its page"), 2u);
}

}  // namespace
