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
