#include "lw/media/index.hpp"

#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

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
  EXPECT_EQ(serialize_hash_cache({}), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
  EXPECT_EQ(parse_hash_cache(serialize_hash_cache(sample())), sample());
}

// The writer keeps each entry's text between saves; whatever happened to the
// entries in between, the file must read exactly as a fresh serialisation.
TEST(HashCacheFile, RepeatedSavesWriteWhatAFreshSerialisationWrites) {
  TempDir dir;
  const fs::path path = dir.path() / "hash_cache.json";
  HashCacheWriter writer;
  HashCache cache = sample();
  auto save_and_compare = [&](const char* step) {
    ASSERT_FALSE(writer.write(cache, path)) << step;
    EXPECT_EQ(read_file(path), serialize_hash_cache(cache)) << step;
  };
  save_and_compare("first save");
  cache.entries["/m/c.mp3"] = {"cccccccccccccccccccccccc", std::string(64, 'c'), "unix:3.0", 3, "unix:9.0"};
  cache.entries["/m/0.mp3"] = {"000000000000000000000000", std::nullopt, "unix:0.5", 1, "unix:9.0"};
  save_and_compare("entries added before and after the others");
  cache.entries["/m/a.mp3"].full_hash = std::string(64, 'a');
  cache.entries["/m/b.mp3"].file_size = 70;
  save_and_compare("entries changed in place");
  cache.entries.erase("/m/b.mp3");
  cache.entries.erase("/m/0.mp3");
  save_and_compare("entries removed");
  cache.entries["/m/b.mp3"] = sample().entries["/m/b.mp3"];
  save_and_compare("an entry back under a key it had before");
  cache.entries.clear();
  save_and_compare("empty");
  cache = sample();
  save_and_compare("refilled");
}

struct ReadCase {
  const char* name;
  const char* text;
  bool accepted;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
class HashCacheReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HashCacheReadTest, StrictReading) {
  EXPECT_EQ(parse_hash_cache(GetParam().text).has_value(), GetParam().accepted);
}

#define ENTRY(extra) "{\"hash\":\"h\",\"modTime\":\"m\",\"fileSize\":1,\"lastVerified\":\"v\"" extra "}"
INSTANTIATE_TEST_SUITE_P(
    HashCache, HashCacheReadTest,
    ::testing::Values(ReadCase{"Minimal", "{\"version\":1,\"entries\":{}}", true},
                      ReadCase{"NullFullHashAndUnknownKeys",
                               "{\"version\":1,\"x\":2,\"entries\":{\"/a\":" ENTRY(",\"fullHash\":null,\"y\":0") "}}",
                               true},
                      ReadCase{"NegativeSize", "{\"version\":1,\"entries\":{\"/a\":{\"hash\":\"h\",\"modTime\":\"m\","
                                               "\"fileSize\":-1,\"lastVerified\":\"v\"}}}",
                               true},
                      ReadCase{"MissingVersion", "{\"entries\":{}}", false},
                      ReadCase{"DuplicateVersion", "{\"version\":1,\"version\":1,\"entries\":{}}", false},
                      ReadCase{"DuplicateEntryKey", "{\"version\":1,\"entries\":{\"/a\":" ENTRY("") ",\"/a\":" ENTRY("") "}}",
                               false},
                      ReadCase{"DuplicateFieldInEntry", "{\"version\":1,\"entries\":{\"/a\":" ENTRY(",\"hash\":\"h\"") "}}",
                               false},
                      ReadCase{"MissingLastVerified",
                               "{\"version\":1,\"entries\":{\"/a\":{\"hash\":\"h\",\"modTime\":\"m\",\"fileSize\":1}}}", false},
                      ReadCase{"SizeAsFloat", "{\"version\":1,\"entries\":{\"/a\":{\"hash\":\"h\",\"modTime\":\"m\","
                                              "\"fileSize\":1.0,\"lastVerified\":\"v\"}}}",
                               false},
                      ReadCase{"FullHashNumber", "{\"version\":1,\"entries\":{\"/a\":" ENTRY(",\"fullHash\":5") "}}", false},
                      ReadCase{"Truncated", "{\"version\":1,\"entries\":{", false},
                      ReadCase{"NotAnObject", "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });
#undef ENTRY

TEST(HashCache, RefusedPastTheCallersLimits) {
  const std::string text = serialize_hash_cache(sample());
  EXPECT_FALSE(parse_hash_cache(text, {.max_bytes = text.size() - 1, .max_elements = 1000}).has_value());
  EXPECT_FALSE(parse_hash_cache(text, {.max_bytes = text.size(), .max_elements = 3}).has_value());
  EXPECT_EQ(parse_hash_cache(text, {.max_bytes = text.size(), .max_elements = 1000}), sample());
}

TEST(HashCacheFile, LoadFallsBackToEmpty) {
  TempDir dir;
  const fs::path path = dir.path() / "hash_cache.json";
  EXPECT_EQ(load_hash_cache(path), HashCache{});
  write_file(path, "{\"version\":2,\"entries\":{}}");
  EXPECT_EQ(load_hash_cache(path).version, 1u);
  write_file(path, "garbage");
  EXPECT_TRUE(load_hash_cache(path).entries.empty());
  ASSERT_FALSE(write_hash_cache(sample(), path));
  EXPECT_EQ(load_hash_cache(path), sample());
  EXPECT_FALSE(fs::exists(dir.path() / "hash_cache.json.tmp"));
}

}  // namespace
}  // namespace lw::media
