#include "lw/app/command_line.hpp"

#include <gtest/gtest.h>

namespace {

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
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

}  // namespace
