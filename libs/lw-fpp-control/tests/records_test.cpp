/*
 * Checks how JSON answers are turned into typed records, and where the reading is strict and where
 * it is lenient. The strict tests pass a text through json and read_as into read_record, where a
 * member of the wrong type makes the whole read fail. The status, uptime and hostname lookups work
 * directly on the parsed value and answer unusable members with a default, with nothing, or by
 * skipping them. The integer rule for numbers given as text is also tested alone, through
 * lenient_integer. No state is shared between the tests.
 */
#include "lw/fpp/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::fpp {
namespace {

// A text that doesn't parse marks the test as failed and prints the text, but a default value is
// still returned. ASSERT_TRUE can't be used here, as it returns without a value and so needs a
// void function.
wire::Value json(std::string_view text) {
  auto v = wire::parse(text, kFppAnswerLimits);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(wire::Value());
}

template <class T>
wire::ReadResult<T> read_as(std::string_view text) {
  // Starts from a value-initialised record, so members missing from the JSON keep their defaults.
  // After a failure only the error is returned and the partly filled record is dropped.
  T out{};
  auto done = read_record(json(text), out);
  if (!done) return std::unexpected(done.error());
  return out;
}

// An unknown member is ignored and a missing version reads as empty, but a null version, a
// repeated member and 9.0 for an integer are refused. An array is read by position and may end
// early: ["9.1", 9] leaves the minor version absent.
TEST(FppSystemInfoRecord, VersionAndIntegers) {
  auto empty = read_as<FppSystemInfo>(R"({"HostName":"x"})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->version, "");
  auto full = read_as<FppSystemInfo>(R"({"Version":"9.5","majorVersion":9,"minorVersion":-5})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (FppSystemInfo{"9.5", 9, -5}));
  EXPECT_FALSE(read_as<FppSystemInfo>(R"({"majorVersion":9.0})").has_value());
  EXPECT_FALSE(read_as<FppSystemInfo>(R"({"Version":null})").has_value());
  EXPECT_FALSE(read_as<FppSystemInfo>(R"({"Version":"a","Version":"b"})").has_value());
  auto array = read_as<FppSystemInfo>(R"(["9.1", 9])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (FppSystemInfo{"9.1", 9, std::nullopt}));
  // A bare string is neither of the two accepted forms, and the message has to name the record
  // that was being read.
  auto wrong = read_as<FppSystemInfo>(R"("9.1")");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("struct FppSystemInfo"), std::string::npos) << wrong.error().message;
}

// The maximum has to be written as an integer: 1e2 is refused although its value is 100. A null
// argument list is refused as well.
TEST(FppCommandRecord, ArgumentMaximum) {
  auto commands = read_as<std::vector<FppCommand>>(R"([{"name":"C","args":[{"name":"startItem","type":"int","max":100}]}])");
  ASSERT_TRUE(commands.has_value());
  EXPECT_EQ(commands->at(0).args.at(0).max, 100);
  EXPECT_FALSE(read_as<std::vector<FppCommand>>(R"([{"name":"C","args":[{"max":1.5}]}])").has_value());
  EXPECT_FALSE(read_as<std::vector<FppCommand>>(R"([{"name":"C","args":[{"max":1e2}]}])").has_value());
  EXPECT_FALSE(read_as<std::vector<FppCommand>>(R"([{"name":"C","args":null}])").has_value());
  // One more than the largest signed 64-bit integer, so it is refused rather than wrapped or
  // clamped.
  EXPECT_FALSE(read_as<std::vector<FppCommand>>(R"([{"name":"C","args":[{"max":9223372036854775808}]}])").has_value());
}

// A null "enabled" reads as absent, but the text "1" and true are refused, since only an integer
// will do. A missing lead-in gives an empty list, while a null one is an error. One bad entry
// fails the whole playlist, even behind a good one.
TEST(FppPlaylistRecord, EntriesAreStrict) {
  auto ok = read_as<FppPlaylist>(R"({"name":"p","mainPlaylist":[{"type":"media","enabled":1,"duration":2.5},{"type":"x","enabled":null}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->lead_in.empty());
  EXPECT_EQ(ok->main_playlist.at(0).enabled, 1);
  EXPECT_EQ(ok->main_playlist.at(0).duration, 2.5);
  EXPECT_FALSE(ok->main_playlist.at(1).enabled.has_value());
  EXPECT_FALSE(read_as<FppPlaylist>(R"({"mainPlaylist":[{"enabled":"1"}]})").has_value());
  EXPECT_FALSE(read_as<FppPlaylist>(R"({"mainPlaylist":[{"enabled":true}]})").has_value());
  EXPECT_FALSE(read_as<FppPlaylist>(R"({"leadIn":null})").has_value());
  EXPECT_FALSE(read_as<FppPlaylist>(R"({"mainPlaylist":[{"type":"media"},{"type":1}]})").has_value());
}

// The playlist's members lie in the same object as "repeat" and "random", so "name" ends up in the
// nested playlist. Unlike FppSystemInfo, this record has no array form.
TEST(FppRunningPlaylistRecord, MustBeAnObject) {
  auto ok = read_as<FppRunningPlaylist>(R"({"repeat":1,"random":0,"name":"p","currentEntry":{"x":1}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->repeat, 1);
  EXPECT_EQ(ok->playlist.name, "p");
  auto array = read_as<FppRunningPlaylist>(R"([1,0])");
  ASSERT_FALSE(array.has_value());
  EXPECT_NE(array.error().message.find("struct FppRunningPlaylist"), std::string::npos);
}

// A null playlist and a missing "enabled" both leave the defaults, so the result equals a fresh
// entry.
TEST(FppScheduleRecord, NullPlaylistAndNoEnabled) {
  auto entries = read_as<std::vector<FppScheduleEntry>>(R"([{"playlist":null}])");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->at(0), FppScheduleEntry{});
}

// Members of the wrong type leave the defaults in place instead of failing. Seconds given as text
// may have spaces and a plus sign, so " +12 " is 12; negative, fractional, too large or digitless
// values give 0. A text index doesn't stop the count beside it from being read.
TEST(FppNowPlayingLookup, IsLenient) {
  EXPECT_EQ(parse_fppd_status(json(R"({"current_playlist":"x","status_name":3})")), FppNowPlaying{});
  EXPECT_EQ(parse_fppd_status(json(R"({"seconds_remaining":"12"})")).seconds_remaining, 12u);
  EXPECT_EQ(parse_fppd_status(json(R"({"seconds_remaining":" +12 "})")).seconds_remaining, 12u);
  EXPECT_EQ(parse_fppd_status(json(R"({"seconds_remaining":"-3"})")).seconds_remaining, 0u);
  EXPECT_EQ(parse_fppd_status(json(R"({"seconds_remaining":2.5})")).seconds_remaining, 0u);
  EXPECT_EQ(parse_fppd_status(json(R"({"seconds_remaining":"99999999999999999999"})")).seconds_remaining, 0u);
  EXPECT_EQ(parse_fppd_status(json(R"({"seconds_remaining":"+"})")).seconds_remaining, 0u);
  EXPECT_EQ(parse_fppd_status(json(R"({"current_playlist":{"index":"2","count":3}})")).count, 3u);
}

// The milliseconds into the entry, where fppd gives them (a number while it
// plays, absent while idle), and whether the playlist repeats ("repeat_mode"
// a number while it plays, a string while idle).
TEST(FppNowPlayingLookup, MillisecondsAndRepeatWhereFppdGivesThem) {
  EXPECT_EQ(parse_fppd_status(json(R"({"milliseconds_elapsed":17840})")).milliseconds_elapsed, 17840u);
  EXPECT_EQ(parse_fppd_status(json(R"({"milliseconds_elapsed":" 20 "})")).milliseconds_elapsed, 20u);
  // Unusable milliseconds are absent, not 0 as with seconds_remaining, so a missing position can't
  // be taken for the start of an entry.
  EXPECT_EQ(parse_fppd_status(json(R"({"milliseconds_elapsed":null})")).milliseconds_elapsed, std::nullopt);
  EXPECT_EQ(parse_fppd_status(json(R"({"milliseconds_elapsed":-10})")).milliseconds_elapsed, std::nullopt);
  EXPECT_EQ(parse_fppd_status(json(R"({"milliseconds_elapsed":12.5})")).milliseconds_elapsed, std::nullopt);
  EXPECT_EQ(parse_fppd_status(json(R"({})")).milliseconds_elapsed, std::nullopt);
  EXPECT_FALSE(parse_fppd_status(json(R"({"repeat_mode":0})")).repeats);
  EXPECT_FALSE(parse_fppd_status(json(R"({"repeat_mode":"0"})")).repeats);
  EXPECT_TRUE(parse_fppd_status(json(R"({"repeat_mode":1})")).repeats);
  EXPECT_TRUE(parse_fppd_status(json(R"({"repeat_mode":"1"})")).repeats);
  // Only a number, plain or as text, can switch repeating on; a JSON true is not read as 1.
  EXPECT_FALSE(parse_fppd_status(json(R"({"repeat_mode":true})")).repeats);
}

// An unusable uptime gives nothing rather than 0, which would read as a fresh start. The "uptime"
// text is not used as a substitute, and a value that isn't an object is accepted and gives
// nothing.
TEST(FppdUptimeLookup, WholeSecondsOrNothing) {
  EXPECT_EQ(fppd_uptime_seconds(json(R"({"uptimeTotalSeconds":10})")), 10u);
  EXPECT_EQ(fppd_uptime_seconds(json(R"({"uptimeTotalSeconds":" 12 "})")), 12u);
  EXPECT_EQ(fppd_uptime_seconds(json(R"({"uptimeTotalSeconds":-1})")), std::nullopt);
  EXPECT_EQ(fppd_uptime_seconds(json(R"({"uptimeTotalSeconds":1.5})")), std::nullopt);
  EXPECT_EQ(fppd_uptime_seconds(json(R"({"uptime":"00:10"})")), std::nullopt);
  EXPECT_EQ(fppd_uptime_seconds(json("[]")), std::nullopt);
}

// The second argument decides whether spaces around the digits are allowed: " 1 " gives 1 with
// true and nothing with false. A null pointer gives nothing, so the result of a failed member
// lookup can be passed on directly. The smallest 64-bit value still fits, and one above the
// largest doesn't.
TEST(FppLenientInteger, SignedForms) {
  EXPECT_EQ(lenient_integer(nullptr, true), std::nullopt);
  // Kept in a named variable because the function takes a pointer, and the address of a temporary
  // can't be taken.
  const wire::Value min = json(R"("-9223372036854775808")");
  EXPECT_EQ(lenient_integer(&min, false), std::numeric_limits<std::int64_t>::min());
  const wire::Value over = json(R"("9223372036854775808")");
  EXPECT_EQ(lenient_integer(&over, false), std::nullopt);
  const wire::Value padded = json(R"(" 1 ")");
  EXPECT_EQ(lenient_integer(&padded, true), 1);
  EXPECT_EQ(lenient_integer(&padded, false), std::nullopt);
  const wire::Value fraction = json("1.0");
  EXPECT_EQ(lenient_integer(&fraction, true), std::nullopt);
  const wire::Value boolean = json("true");
  EXPECT_EQ(lenient_integer(&boolean, true), std::nullopt);
}

// "local" follows the lenient integer rule, so 1, " 2 " and -1 count, while 0, true and a missing
// member don't. A local system without a hostname is skipped, and the names keep the order of the
// input.
TEST(FppLocalHostnames, OnlyNonZeroLocal) {
  const wire::Value systems = json(R"([{"local":1,"hostname":"a"},{"local":0,"hostname":"b"},{"local":" 2 ","hostname":"c"},
      {"local":true,"hostname":"d"},{"local":1},{"local":-1,"hostname":"e"},{"hostname":"f"}])");
  EXPECT_EQ(local_hostnames(systems), (std::vector<std::string>{"a", "c", "e"}));
}

}  // namespace
}  // namespace lw::fpp
