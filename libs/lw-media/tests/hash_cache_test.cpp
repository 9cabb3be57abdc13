/*
 * Checks the hash cache's text form from both ends: what serialising and saving write, and what
 * parsing and loading accept. Small caches built by hand are turned into text, that text is saved,
 * edited or stripped of its layout, and the result is compared with a fresh serialisation or with
 * the cache it came from. One reused writer is taken through a chain of edits, so each save there
 * depends on the ones before it. The parameterised cases send the same content through the parser
 * twice, laid out and compacted, and require one answer. The last tests cover the caller's limits
 * and loading from disk.
 */
#include "lw/media/index.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

// Inserts b before a, and leaves a without a full hash and with size 0, so the layout test covers
// key order, an optional field left out and a zero that must still be written.
HashCache sample() {
  HashCache cache;
  cache.entries["/m/b.mp3"] = {"bbbbbbbbbbbbbbbbbbbbbbbb", std::string(64, 'b'), "unix:2.000000000", 7, "unix:9.000000001"};
  cache.entries["/m/a.mp3"] = {"aaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, "unix:1.000000000", 0, "unix:9.0"};
  return cache;
}

TEST(HashCacheFile, ExactLayout) {
  EXPECT_EQ(serialize_hash_cache(sample()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": {\n"
            "    \"/m/a.mp3\": {\n"
            "      \"hash\": \"aaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "      \"modTime\": \"unix:1.000000000\",\n"
            "      \"fileSize\": 0,\n"
            "      \"lastVerified\": \"unix:9.0\"\n"
            "    },\n"
            "    \"/m/b.mp3\": {\n"
            "      \"hash\": \"bbbbbbbbbbbbbbbbbbbbbbbb\",\n"
            "      \"fullHash\": \"" + std::string(64, 'b') + "\",\n"
            "      \"modTime\": \"unix:2.000000000\",\n"
            "      \"fileSize\": 7,\n"
            "      \"lastVerified\": \"unix:9.000000001\"\n"
            "    }\n"
            "  }\n"
            "}");
  // An empty cache keeps its braces on one line, and neither form ends in a newline.
  EXPECT_EQ(serialize_hash_cache({}), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
  EXPECT_EQ(parse_hash_cache(serialize_hash_cache(sample())), sample());
}

// The writer reuses its buffer between saves and writes in pieces; whatever
// happened to the entries in between, the file must read exactly as a fresh
// serialisation.
TEST(HashCacheFile, RepeatedSavesWriteWhatAFreshSerialisationWrites) {
  TempDir dir;
  const fs::path path = dir.path() / "hash_cache.json";
  HashCacheWriter writer;
  HashCache cache = sample();
  // The ASSERT returns from this lambda only: after a failed write the comparison is skipped, but
  // the test goes on to its next step.
  auto save_and_compare = [&](const char* step) {
    ASSERT_FALSE(writer.write(cache, path)) << step;
    EXPECT_EQ(read_file(path), serialize_hash_cache(cache)) << step;
  };
  save_and_compare("first save");
  cache.entries["/m/c.mp3"] = {"cccccccccccccccccccccccc", std::string(64, 'c'), "unix:3.0", 3, "unix:9.0"};
  // '0' sorts before 'a', so this entry goes in front of all the others and moves everything the
  // last save wrote.
  cache.entries["/m/0.mp3"] = {"000000000000000000000000", std::nullopt, "unix:0.5", 1, "unix:9.0"};
  save_and_compare("entries added before and after the others");
  cache.entries["/m/a.mp3"].full_hash = std::string(64, 'a');
  cache.entries["/m/b.mp3"].file_size = 70;
  save_and_compare("entries changed in place");
  // The keys are now 0, a, b, c; these two removals take the first and one from the middle,
  // leaving a and c.
  cache.entries.erase("/m/b.mp3");
  cache.entries.erase("/m/0.mp3");
  save_and_compare("entries removed");
  // The entry returns with its first size, 7, not the 70 set above, so text remembered for the old
  // key would show.
  cache.entries["/m/b.mp3"] = sample().entries["/m/b.mp3"];
  save_and_compare("an entry back under a key it had before");
  // The file must shrink to the short empty form, with nothing left over from the longer save
  // before it.
  cache.entries.clear();
  save_and_compare("empty");
  cache = sample();
  save_and_compare("refilled");
  for (int i = 0; i < 3000; ++i)
    cache.entries["/m/many/" + std::to_string(i) + ".mp3"] = {"dddddddddddddddddddddddd", std::string(64, 'd'),
                                                              "unix:4.0", i, "unix:9.0"};
  // Guards the premise of the last step: if kPiece grows past this sample, the test fails instead
  // of quietly no longer covering a text of more than two pieces.
  ASSERT_GT(serialize_hash_cache(cache).size(), 2 * HashCacheWriter::kPiece);
  save_and_compare("larger than two pieces");
}

// The written layout is read without building the document first; what that
// path accepts must read exactly as the strict reader reads it, and what it
// refuses must be refused (or read the same) by the strict reader.
struct LayoutCase {
  const char* name;
  std::function<std::string(std::string)> edit;  // of the written text of layout_sample()
  bool accepted;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
class WrittenLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Adds a key with a two-byte UTF-8 letter, a space and escaped quotes. Its size, 12, is the only
// one in the sample, so edits can find it as ": 12,".
HashCache layout_sample() {
  HashCache cache = sample();
  cache.entries["/m/M\xc3\xbasica \"live\".mp3"] = {"cccccccccccccccccccccccc", std::string(64, 'c'), "unix:3.0", 12,
                                                      "unix:9.0"};
  return cache;
}

// Changes the first match only. A missing match is reported as a failure and the text comes back
// unedited, so a case can't pass unnoticed after the layout has changed under it.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The same document without the layout's spaces and line breaks, which only
// the strict reader reads. (No key of these tests ends in a backslash.)
std::string compacted(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escaped quote doesn't end the string, so the spaces inside a key survive: "a \"b\"": 1
    // becomes "a \"b\"":1.
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) in_string = !in_string;
    if (in_string || (text[i] != '\n' && text[i] != ' ')) out += text[i];
  }
  return out;
}

TEST_P(WrittenLayoutTest, ReadsAsTheStrictReader) {
  const std::string text = GetParam().edit(serialize_hash_cache(layout_sample()));
  const std::optional<HashCache> read = parse_hash_cache(text);
  ASSERT_EQ(read.has_value(), GetParam().accepted);
  // For a refused text both sides are empty, so this also demands that the strict reader refuses
  // it.
  EXPECT_EQ(parse_hash_cache(compacted(text)), read);
  // Agreement alone would let both readers be wrong in the same way, so the unedited text is also
  // compared with its source.
  if (std::string(GetParam().name) == "AsWritten") {
    EXPECT_EQ(read, layout_sample());
  }
}

// Each edit breaks or bends one rule. 9223372036854775808 is 2^63, one past the largest signed
// 64-bit value; \xc3 needs a continuation byte, which \x28 is not. A negative size and version 2
// are accepted at this level.
INSTANTIATE_TEST_SUITE_P(
    HashCache, WrittenLayoutTest,
    ::testing::Values(
        LayoutCase{"AsWritten", [](std::string t) { return t; }, true},
        LayoutCase{"EmptyCache", [](std::string) { return serialize_hash_cache({}); }, true},
        LayoutCase{"KeyGivenTwice",
                   [](std::string t) {
                     // Two entries now share one key; the whole text is refused rather than one of
                     // them winning.
                     return replaced(t, "\"/m/b.mp3\"", "\"/m/a.mp3\"");
                   },
                   false},
        LayoutCase{"InvalidUtf8InAKey", [](std::string t) { return replaced(t, "\xc3\xba", "\xc3\x28"); }, false},
        LayoutCase{"ControlByteInAValue", [](std::string t) { return replaced(t, "unix:9.0", "unix:\t9.0"); }, false},
        LayoutCase{"SizeWithALeadingZero", [](std::string t) { return replaced(t, ": 12,", ": 012,"); }, false},
        LayoutCase{"SizeAsFloat", [](std::string t) { return replaced(t, ": 12,", ": 12.0,"); }, false},
        LayoutCase{"NegativeSize", [](std::string t) { return replaced(t, ": 12,", ": -12,"); }, true},
        LayoutCase{"SizeBeyondI64", [](std::string t) { return replaced(t, ": 12,", ": 9223372036854775808,"); }, false},
        LayoutCase{"VersionTwoIsRead", [](std::string t) { return replaced(t, "\"version\": 1", "\"version\": 2"); },
                   true},
        LayoutCase{"TrailingText", [](std::string t) { return t + "x"; }, false},
        LayoutCase{"TrailingNewline", [](std::string t) { return t + "\n"; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HashCache, WrittenLayoutKeepsTheElementLimit) {
  const std::string text = serialize_hash_cache(layout_sample());
  const std::string compact = compacted(text);
  // Raised from 0 until the compact text parses. The byte limit is the longer text's size, so only
  // the element limit can refuse; the stop at 100 keeps a parser that never accepts from looping
  // forever.
  std::size_t least = 0;  // the fewest elements the strict reader needs
  while (!parse_hash_cache(compact, {.max_bytes = text.size(), .max_elements = least}) && least < 100) ++least;
  ASSERT_LT(least, 100u);
  // With least at 0, the least - 1 below would wrap to the largest size_t and lift the limit.
  ASSERT_GT(least, 0u);
  EXPECT_FALSE(parse_hash_cache(text, {.max_bytes = text.size(), .max_elements = least - 1}));
  EXPECT_EQ(parse_hash_cache(text, {.max_bytes = text.size(), .max_elements = least}), layout_sample());
}

TEST(HashCache, RefusedPastTheCallersLimits) {
  const std::string text = serialize_hash_cache(sample());
  // One byte under the text's size is refused, while the exact size passes below: the byte limit
  // is inclusive.
  EXPECT_FALSE(parse_hash_cache(text, {.max_bytes = text.size() - 1, .max_elements = 1000}).has_value());
  EXPECT_FALSE(parse_hash_cache(text, {.max_bytes = text.size(), .max_elements = 3}).has_value());
  EXPECT_EQ(parse_hash_cache(text, {.max_bytes = text.size(), .max_elements = 1000}), sample());
}

TEST(HashCacheFile, LoadFallsBackToEmpty) {
  TempDir dir;
  const fs::path path = dir.path() / "hash_cache.json";
  EXPECT_EQ(load_hash_cache(path), HashCache{});
  write_file(path, "{\"version\":2,\"entries\":{}}");
  // Parsing accepts version 2, so getting 1 back shows that loading drops such a file for a
  // default cache.
  EXPECT_EQ(load_hash_cache(path).version, 1u);
  write_file(path, "garbage");
  EXPECT_TRUE(load_hash_cache(path).entries.empty());
  // Written over the garbage file, so a save must replace what was there; a false result means
  // success.
  ASSERT_FALSE(write_hash_cache(sample(), path));
  EXPECT_EQ(load_hash_cache(path), sample());
  EXPECT_FALSE(fs::exists(dir.path() / "hash_cache.json.tmp"));
}

}  // namespace
}  // namespace lw::media
