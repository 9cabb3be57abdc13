/*
 * Checks how the log filter is chosen and what it lets through. The first half covers the choice:
 * a valid filter in the environment variable wins, otherwise the configured level word counts,
 * otherwise info. The second half covers the filter syntax itself, matching by target, and writing
 * a filter back as text. ScopedEnv sets the variable in each test that calls apply_log_level and
 * restores it afterwards, so the tests do not depend on the shell they run in.
 */
#include "lw/log/filter.hpp"

#include <gtest/gtest.h>

#include "log_test_support.hpp"

namespace lw::log {
namespace {

using testing::ScopedEnv;

// ---- the configured level ----------------------------------------------------

struct LevelCase {
  const char* name;
  std::optional<std::string> log_level;
  Level want;
};
// GoogleTest finds this overload by argument lookup and prints the case's name in failure messages
// instead of its raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLevelTable : public ::testing::TestWithParam<LevelCase> {};

// The variable is unset first, since a valid value inherited from the environment would override
// every row of the table.
TEST_P(LogLevelTable, MapsTheConfiguredText) {
  ScopedEnv unset(filter_variable, std::nullopt);
  EXPECT_EQ(level_for_log_level(GetParam().log_level), GetParam().want);
  EXPECT_EQ(apply_log_level(GetParam().log_level), LogFilter::at_level(GetParam().want));
}

// Runs the same rows again to show that the configured text is not even mixed in: lw_uplink's
// submodule gets trace, and lw_config falls to the filter's default of error, so its warn is
// dropped whatever the row says.
TEST_P(LogLevelTable, HasNoEffectWhileTheVariableHoldsAValidFilter) {
  ScopedEnv set(filter_variable, "lw_uplink=trace,error");
  const LogFilter got = apply_log_level(GetParam().log_level);
  EXPECT_EQ(got, *LogFilter::parse("lw_uplink=trace,error"));
  EXPECT_TRUE(got.allows(Level::trace, "lw_uplink::queue"));
  EXPECT_FALSE(got.allows(Level::warn, "lw_config"));
}

// Case is ignored but nothing else is forgiven: blanks are not trimmed, and unknown words mean
// info. "trace" is also unknown here, although the filter syntax accepts it. The last row ends in
// a non-ASCII letter and must not pass for "debug".
INSTANTIATE_TEST_SUITE_P(
    Table, LogLevelTable,
    ::testing::Values(LevelCase{"Absent", std::nullopt, Level::info}, LevelCase{"Info", "INFO", Level::info},
                      LevelCase{"DebugUpper", "DEBUG", Level::debug}, LevelCase{"DebugMixed", "Debug", Level::debug},
                      LevelCase{"DebugLower", "debug", Level::debug}, LevelCase{"Warn", "warn", Level::warn},
                      LevelCase{"ErrorMixed", "ErRoR", Level::error},
                      LevelCase{"WarningIsNotWarn", "WARNING", Level::info},
                      LevelCase{"TraceIsInfo", "trace", Level::info}, LevelCase{"Empty", "", Level::info},
                      LevelCase{"LeadingBlankNotTrimmed", " debug", Level::info},
                      LevelCase{"TrailingBlankNotTrimmed", "debug ", Level::info},
                      LevelCase{"NonAsciiLookalike", "DEBU\xC4\x9E", Level::info}),
    [](const auto& info) { return std::string(info.param.name); });

// A cached first reading would fail at the second check. Once the variable is gone, the configured
// "ERROR" takes effect.
TEST(ApplyLogLevel, ReadsTheVariableAnewOnEveryCall) {
  ScopedEnv env(filter_variable, "trace");
  EXPECT_EQ(apply_log_level("ERROR"), LogFilter::at_level(Level::trace));
  env.set("warn");
  EXPECT_EQ(apply_log_level("ERROR"), LogFilter::at_level(Level::warn));
  env.set(std::nullopt);
  EXPECT_EQ(apply_log_level("ERROR"), LogFilter::at_level(Level::error));
}

class UnparsableVariable : public ::testing::TestWithParam<const char*> {};

// One bad item discards the whole value; the good part is not used. With "debug,bogus" and no
// configured level the result is info, not debug.
TEST_P(UnparsableVariable, IsIgnoredSilently) {
  ScopedEnv env(filter_variable, GetParam());
  EXPECT_EQ(apply_log_level("DEBUG"), LogFilter::at_level(Level::debug));
  EXPECT_EQ(apply_log_level(std::nullopt), LogFilter::at_level(Level::info));
}

// The cases differ in kind: nothing but blanks and commas, an unknown level, an empty target, a
// blank inside a target, and a second equals sign.
INSTANTIATE_TEST_SUITE_P(Table, UnparsableVariable,
                         ::testing::Values("", " , ", "verbose", "lw_uplink=loud", "=debug", "debug,bogus",
                                           "lw uplink=debug", "lw_uplink=debug=trace"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- the filter syntax -------------------------------------------------------

struct AllowCase {
  const char* name;
  const char* filter;
  Level level;
  const char* target;
  bool want;
};
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }

class FilterAllows : public ::testing::TestWithParam<AllowCase> {};

// Parsing is asserted first, because the next line dereferences the result.
TEST_P(FilterAllows, Event) {
  const auto& c = GetParam();
  const auto filter = LogFilter::parse(c.filter);
  ASSERT_TRUE(filter) << c.filter;
  EXPECT_EQ(filter->allows(c.level, c.target), c.want);
}

// A directive covers its target and whatever follows it after "::", so lw_uplink covers
// lw_uplink::queue but not lw_uplinks. Among those that cover a target the longest decides:
// lw_uplink::queue::x matches both lw_uplink=error and lw_uplink::queue=trace, and gets trace. For
// the same target the later directive wins. Targets that no directive covers use the bare level
// word, or info when there is none.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterAllows,
    ::testing::Values(
        AllowCase{"LevelWordPassesItsLevel", "debug", Level::debug, "lw_config", true},
        AllowCase{"LevelWordDropsMoreVerbose", "debug", Level::trace, "lw_config", false},
        AllowCase{"LevelWordsIgnoreCase", "WARN", Level::info, "lw_config", false},
        AllowCase{"WarningMeansWarn", "warning", Level::warn, "x", true},
        AllowCase{"ErrMeansError", "err", Level::warn, "x", false},
        AllowCase{"CriticalMeansError", "critical", Level::error, "x", true},
        AllowCase{"OffPassesNothing", "off", Level::error, "x", false},
        AllowCase{"TargetDirectiveExact", "lw_uplink=trace,info", Level::trace, "lw_uplink", true},
        AllowCase{"TargetDirectiveCoversSubmodule", "lw_uplink=trace,info", Level::trace, "lw_uplink::queue",
                  true},
        AllowCase{"TargetDirectiveNotAPlainPrefix", "lw_uplink=trace,info", Level::trace, "lw_uplinks", false},
        AllowCase{"OtherTargetsUseTheDefault", "lw_uplink=trace,info", Level::debug, "lw_config", false},
        AllowCase{"DefaultIsInfoWithoutLevelWord", "lw_uplink=trace", Level::info, "lw_config", true},
        AllowCase{"DefaultInfoDropsDebug", "lw_uplink=trace", Level::debug, "lw_config", false},
        AllowCase{"LongestTargetWins", "lw_uplink=error,lw_uplink::queue=trace", Level::trace, "lw_uplink::queue::x",
                  true},
        AllowCase{"ShorterTargetStillAppliesElsewhere", "lw_uplink=error,lw_uplink::queue=trace", Level::warn,
                  "lw_uplink::session", false},
        AllowCase{"OrderOfDirectivesDoesNotMatter", "lw_uplink::queue=trace,lw_uplink=error", Level::trace,
                  "lw_uplink::queue", true},
        AllowCase{"TargetOff", "trace,lumenweft_connector::tray=off", Level::error, "lumenweft_connector::tray", false},
        AllowCase{"ParentNotCoveredByChild", "trace,lumenweft_connector::tray=off", Level::error,
                  "lumenweft_connector", true},
        AllowCase{"LaterDirectiveForSameTargetWins", "x=trace,x=error", Level::warn, "x", false},
        AllowCase{"BlanksAndEmptyItemsIgnored", " lw_uplink = debug , , warn ", Level::debug, "lw_uplink", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The text form is normalised: the default level first, lower-case words, no blanks, and here
// lw_config ahead of lw_uplink although it was given after it. Parsing that text must give an
// equal filter.
TEST(LogFilter, WritesItselfInItsOwnSyntax) {
  EXPECT_EQ(LogFilter::at_level(Level::warn).to_string(), "warn");
  EXPECT_EQ(LogFilter::off().to_string(), "off");
  const auto filter = LogFilter::parse(" lw_uplink = Trace , ERROR, lw_config=off");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->to_string(), "error,lw_config=off,lw_uplink=trace");
  EXPECT_EQ(LogFilter::parse(filter->to_string()), filter);
}

// A single target can raise the result above the default, as debug does over error. When nothing
// at all passes there is no level to name, hence nullopt.
TEST(LogFilter, MostVerboseLevelOverAllTargets) {
  EXPECT_EQ(LogFilter::at_level(Level::warn).most_verbose(), Level::warn);
  EXPECT_EQ(LogFilter::parse("error,lw_uplink=debug")->most_verbose(), Level::debug);
  EXPECT_EQ(LogFilter::off().most_verbose(), std::nullopt);
  EXPECT_EQ(LogFilter::parse("off,x=off")->most_verbose(), std::nullopt);
}

}  // namespace
}  // namespace lw::log
