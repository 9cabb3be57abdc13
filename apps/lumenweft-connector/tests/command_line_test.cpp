/*
 * Checks how command-line arguments and one environment value become options, a configuration path
 * and a list of unknown options, and what the usage and version texts say. Two tables feed
 * parse_command_line: the first covers the console switch, positional paths and unknown options,
 * the second help, version and the named configuration. A new case is normally one more row.
 */
#include "lw/app/command_line.hpp"

#include <gtest/gtest.h>

namespace {

struct CommandLineCase {
  // Becomes the end of the test's name, so it must be unique in its table and made of letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> args;
  // No value means the variable is not set, which is a different case from an empty string.
  std::optional<std::string> console_env;
  bool console;
  std::optional<std::string> config_path;
  std::vector<std::string> unknown;
};

class CommandLineTable : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTable, ReadsOptionsAndTheConfigPath) {
  const auto& row = GetParam();
  const auto parsed = lw::app::parse_command_line(row.args, row.console_env);
  EXPECT_EQ(parsed.console_requested, row.console);
  EXPECT_EQ(parsed.config_path, row.config_path);
  EXPECT_EQ(parsed.unknown_options, row.unknown);
}

// The first positional is the path, and a second one is dropped without being called unknown.
// Options are matched by exact case, and unknown ones keep their order: "--b", "x", "--a" gives
// the path "x" and the unknowns "--b" and "--a". An argument that is not valid UTF-8 counts as a
// path despite its dashes. For the environment only "1" turns the console on, not "true" or "01".
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineTable,
    testing::Values(
        CommandLineCase{"Empty", {}, std::nullopt, false, std::nullopt, {}},
        CommandLineCase{"Console", {"--console"}, std::nullopt, true, std::nullopt, {}},
        CommandLineCase{"FirstPositionalIsConfig", {"a.toml", "b.toml"}, std::nullopt, false, "a.toml", {}},
        CommandLineCase{"UnknownOptionKeptAndSkipped", {"--verbose", "c.toml"}, std::nullopt, false, "c.toml", {"--verbose"}},
        CommandLineCase{"EnvExactlyOne", {}, "1", true, std::nullopt, {}},
        CommandLineCase{"EnvOtherValue", {}, "true", false, std::nullopt, {}},
        CommandLineCase{"EnvEmpty", {}, "", false, std::nullopt, {}},
        CommandLineCase{"SingleDashIsPositional", {"-x"}, std::nullopt, false, "-x", {}},
        CommandLineCase{"ConsoleAfterThePath", {"a.toml", "--console"}, std::nullopt, true, "a.toml", {}},
        CommandLineCase{"CapitalConsoleIsUnknown", {"--Console"}, std::nullopt, false, std::nullopt, {"--Console"}},
        CommandLineCase{"DoubleDashAloneIsUnknown", {"--"}, std::nullopt, false, std::nullopt, {"--"}},
        CommandLineCase{"UnknownOptionsInOrder", {"--b", "x", "--a"}, std::nullopt, false, "x", {"--b", "--a"}},
        CommandLineCase{"NotTextIsPositional", {"--\xff"}, std::nullopt, false, "--\xff", {}},
        CommandLineCase{"EnvZeroOne", {}, "01", false, std::nullopt, {}}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

struct AskCase {
  const char* name;
  std::vector<std::string> args;
  bool help;
  bool version;
  std::optional<std::string> config_path;
};

class AskTable : public testing::TestWithParam<AskCase> {};

// What a Linux user types to learn what the program is.
TEST_P(AskTable, HelpAndVersionAreOptionsNotPaths) {
  const auto& row = GetParam();
  const auto parsed = lw::app::parse_command_line(row.args, std::nullopt);
  EXPECT_EQ(parsed.help_requested, row.help);
  EXPECT_EQ(parsed.version_requested, row.version);
  EXPECT_EQ(parsed.config_path, row.config_path);
  // Without this, an option could set its flag and still be listed as unknown.
  EXPECT_TRUE(parsed.unknown_options.empty());
}

// A path after --config beats a positional one wherever it stands: "a.conf", "--config", "b.conf"
// gives "b.conf". Of two named paths the last wins, the reverse of the rule for positionals.
// Asking for help does not discard a path given beside it.
INSTANTIATE_TEST_SUITE_P(
    Rows, AskTable,
    testing::Values(AskCase{"LongHelp", {"--help"}, true, false, std::nullopt},
                    AskCase{"ShortHelp", {"-h"}, true, false, std::nullopt},
                    AskCase{"Version", {"--version"}, false, true, std::nullopt},
                    AskCase{"HelpBesideAPath", {"my.conf", "--help"}, true, false, "my.conf"},
                    AskCase{"Both", {"--version", "-h"}, true, true, std::nullopt},
                    AskCase{"NamedConfig", {"--config", "/etc/show.conf"}, false, false, "/etc/show.conf"},
                    AskCase{"NamedConfigWithEquals", {"--config=/etc/show.conf"}, false, false, "/etc/show.conf"},
                    AskCase{"NamedConfigWinsOverPositional", {"a.conf", "--config", "b.conf"}, false, false, "b.conf"},
                    AskCase{"LastNamedConfigWins", {"--config=a.conf", "--config", "b.conf"}, false, false, "b.conf"}),
    [](const testing::TestParamInfo<AskCase>& info) { return std::string(info.param.name); });

TEST(Usage, NamesTheOptionsAndTheDefaultFile) {
  const std::string usage = lw::app::usage_text("/home/show/.config/lumenweft/plugin.fpp-lumenweft");
  EXPECT_TRUE(usage.starts_with("Usage: lumenweft-connector [OPTION]... [CONFIG_FILE]\n")) << usage;
  // The trailing spaces and line ends are part of the match: the default path must end its line,
  // and an option must be followed by a space.
  for (const char* part : {"/home/show/.config/lumenweft/plugin.fpp-lumenweft\n", "  -h, --help ", "  --version ",
                           "  --console ", "LW_WEB_BIND=ADDRESS"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(usage.ends_with("\n"));
  // The whole text is compared, so this line has to change together with the program's version.
  EXPECT_EQ(lw::app::version_text(), "lumenweft-connector 2.2.0\n");
}

}  // namespace
