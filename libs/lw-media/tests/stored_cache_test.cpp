/*
 * Checks that the packed form of a hash cache loses nothing against the plain HashCache. Entries,
 * times and whole files go through detail::StoredEntry or detail::StoredCache, and the outcome is
 * compared with what the HashCache functions give for the same input. The single-entry cases also
 * state whether the entry should be packed as numbers. The file cases write a generated cache to a
 * temporary directory, load it through both readers and write it out again, so reader and writer
 * are tested on the same bytes.
 */
#include "stored_cache.hpp"

#include <optional>
#include <string>

#include "lw/media/index.hpp"
#include "lw/media/media_file.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

// 64 lowercase hex digits. kShort is the first 24 of them, and the compact cases depend on that
// prefix relation.
const std::string kFull = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kShort = kFull.substr(0, 24);

// An entry as the index writes it, with one field changed by the case.
struct StoredEntryCase {
  const char* name;
  HashCacheEntry entry;
  bool compact;  // kept as numbers
};
// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the parameter's bytes.
void PrintTo(const StoredEntryCase& c, std::ostream* os) { *os << c.name; }
class StoredEntryTest : public ::testing::TestWithParam<StoredEntryCase> {};

// The defaults make an entry that packs, so a case that overrides one argument shows what that
// field alone does. The two default times differ, so swapping them would be noticed.
HashCacheEntry written(std::string hash = kShort, std::optional<std::string> full = kFull,
                       std::string mod_time = "unix:1700000000.123456789", std::int64_t size = 4096,
                       std::string verified = "unix:1700003600.000000001") {
  return {std::move(hash), std::move(full), std::move(mod_time), size, std::move(verified)};
}

// Whatever the entry, it reads back as it was given, and writes the text a
// HashCache entry writes.
TEST_P(StoredEntryTest, GivesBackTheFieldsItWasMadeFrom) {
  const HashCacheEntry& entry = GetParam().entry;
  const detail::StoredEntry stored(entry);
  // Checked apart from the round trip, because an entry kept in the wrong form could still read
  // back correctly.
  EXPECT_EQ(stored.compact(), GetParam().compact);
  EXPECT_EQ(stored.expand(), entry);
  EXPECT_EQ(stored.has_full_hash(), entry.full_hash.has_value());
  EXPECT_EQ(stored.file_size(), entry.file_size);
  detail::EntryTextBuffer buffer;
  EXPECT_EQ(stored.hash(buffer), entry.hash);
  EXPECT_TRUE(stored.hash_is(entry.hash));
  // One character too many must not match, so comparing just the stored length as a prefix is not
  // enough.
  EXPECT_FALSE(stored.hash_is(entry.hash + "0"));
  if (entry.full_hash) {
    EXPECT_EQ(stored.full_hash(buffer), *entry.full_hash);
  }
  EXPECT_TRUE(stored.mod_time_is(entry.mod_time));
  EXPECT_FALSE(stored.mod_time_is(entry.mod_time + "0"));

  // The same entry again inside a one-entry cache, which covers the conversions of the whole cache
  // as well as those of the entry.
  HashCache cache;
  cache.entries["/m/a.mp3"] = entry;
  EXPECT_EQ(detail::serialize_stored_cache(detail::to_stored(cache)), serialize_hash_cache(cache));
  EXPECT_EQ(detail::to_hash_cache(detail::to_stored(cache)), cache);
}

// Several refused entries break a single rule and keep the others. kShort + "8" is still a prefix
// of kFull, whose 25th digit is 8, so just its length of 25 is wrong. The uppercase and NotHex
// cases change both hashes alike, which keeps the prefix relation. OtherPrefix alters the verified
// time, so that field must fit the form too.
INSTANTIATE_TEST_SUITE_P(
    HashCache, StoredEntryTest,
    ::testing::Values(
        StoredEntryCase{"AsTheIndexWritesIt", written(), true},
        StoredEntryCase{"AtTheEpoch", written(kShort, kFull, "unix:0.000000000", 0, "unix:0.000000000"), true},
        StoredEntryCase{"NegativeSize", written(kShort, kFull, "unix:1.000000000", -5), true},
        StoredEntryCase{"NoFullHash", written(kShort, std::nullopt), false},
        StoredEntryCase{"UppercaseHex", written("0123456789ABCDEF01234567", "0123456789ABCDEF" + kFull.substr(16)),
                        false},
        StoredEntryCase{"ShortHashNotThePrefix", written(std::string(24, 'f')), false},
        StoredEntryCase{"ShortHashOfAnotherLength", written(kShort + "8"), false},
        StoredEntryCase{"FullHashTooShort", written(kShort, kFull.substr(0, 63)), false},
        StoredEntryCase{"NotHex", written("0123456789abcdeg01234567", "0123456789abcdeg" + kFull.substr(16)),
                        false},
        StoredEntryCase{"TimeBeforeTheEpoch", written(kShort, kFull, "unix:0.0"), false},
        StoredEntryCase{"SecondsWithALeadingZero", written(kShort, kFull, "unix:01.000000000"), false},
        StoredEntryCase{"EightDigitNanoseconds", written(kShort, kFull, "unix:1.00000000"), false},
        StoredEntryCase{"NegativeSeconds", written(kShort, kFull, "unix:-1.000000000"), false},
        StoredEntryCase{"NineteenDigitSeconds", written(kShort, kFull, "unix:1234567890123456789.000000000"), false},
        StoredEntryCase{"OtherPrefix", written(kShort, kFull, "unix:1.000000000", 1, "UNIX:1.000000000"), false},
        StoredEntryCase{"EmptyTime", written(kShort, kFull, ""), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The index compares a listed file's time with an entry without making the
// time's text; that must agree with comparing the texts.
TEST(StoredEntry, TimeComparesAsItsText) {
  // Near misses on purpose: the same second with and without a fraction, the next second, one
  // nanosecond after the epoch, and a time before it.
  const std::vector<core::WallTime> times = {
      core::WallTime{},
      core::WallTime{std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789)},
      core::WallTime{std::chrono::seconds(1'700'000'000)},
      core::WallTime{std::chrono::seconds(1'700'000'001)},
      core::WallTime{std::chrono::nanoseconds(1)},
      core::WallTime{-std::chrono::seconds(5)},
  };
  for (const core::WallTime entry_time : times) {
    // The second text ends in x, which makes an entry whose time is not a plain number. The
    // expected result comes from comparing texts, not from a fixed table.
    for (const std::string& text : {format_mod_time(entry_time), std::string("unix:0.0x")}) {
      const detail::StoredEntry stored(written(kShort, kFull, text));
      for (const core::WallTime t : times)
        EXPECT_EQ(stored.mod_time_is(t), format_mod_time(t) == text)
            << text << " against " << format_mod_time(t) << (stored.compact() ? " (compact)" : "");
    }
  }
}

// Keys as a library may hold them: UTF-8 of several lengths, quotes,
// backslashes and control bytes (written escaped, which only the strict
// reader reads), and entries the index would not have written.
HashCache varied_cache(int count, bool with_escapes) {
  HashCache cache;
  const std::string names[] = {"a.mp3", "M\xc3\xbasica \"live\".mp3", "\xe6\x97\xa5\xe6\x9c\xac.flac",
                               "\xf0\x9f\x8e\xb5 song.ogg", "long name " + std::string(200, 'x') + ".wav"};
  for (int i = 0; i < count; ++i) {
    // The running number keeps keys distinct, so the cache gets exactly count entries from this
    // loop. For i = 10 the key is "/media/3/10 a.mp3".
    const std::string key = "/media/" + std::to_string(i % 7) + "/" + std::to_string(i) + " " + names[i % 5];
    // Every eleventh entry, starting with i = 0, has no full hash and a size of -i. A cache of one
    // entry therefore holds just this irregular kind.
    cache.entries[key] = i % 11 == 0 ? written(std::string(24, 'z'), std::nullopt, "unix:0.0", -i)
                                     : written(kShort, kFull, "unix:" + std::to_string(1'600'000'000 + i) + ".000000042",
                                               i * 4096);
  }
  if (with_escapes) {
    cache.entries["/media/back\\slash.mp3"] = written();
    // The escape is a tab followed by "here.mp3", so the key holds a real control byte.
    cache.entries[std::string("/media/tab\there.mp3")] = written();
  }
  return cache;
}

struct StoredLoadCase {
  const char* name;
  int count;
  bool with_escapes;
};
void PrintTo(const StoredLoadCase& c, std::ostream* os) { *os << c.name; }
class StoredCacheFileTest : public ::testing::TestWithParam<StoredLoadCase> {};

// The index loads the file in pieces into its own form and writes it back
// from that form: both must give back the file as a HashCache reads and
// writes it, byte for byte.
TEST_P(StoredCacheFileTest, LoadsAndWritesAsTheHashCacheDoes) {
  TempDir dir;
  const fs::path path = dir.path() / "hash_cache.json";
  const HashCache cache = varied_cache(GetParam().count, GetParam().with_escapes);
  ASSERT_FALSE(write_hash_cache(cache, path));
  const std::string text = read_file(path);
  // Makes sure the large cases really span more than three pieces; a file that fitted in one would
  // not test the joins between them.
  if (GetParam().count > 2000) {
    ASSERT_GT(text.size(), 3 * HashCacheWriter::kPiece);
  }

  const detail::StoredCache stored = detail::load_stored_cache(path);
  EXPECT_EQ(detail::to_hash_cache(stored), load_hash_cache(path));
  // Comparing with the original too catches a mistake that both readers share.
  EXPECT_EQ(detail::to_hash_cache(stored), cache);
  EXPECT_EQ(detail::serialize_stored_cache(stored), text);

  const fs::path again = dir.path() / "again.json";
  HashCacheWriter writer;
  // The writer must produce the same bytes as serialising the cache into one string above.
  ASSERT_FALSE(writer.write(stored, again));
  EXPECT_EQ(read_file(again), text);
}

INSTANTIATE_TEST_SUITE_P(HashCache, StoredCacheFileTest,
                         ::testing::Values(StoredLoadCase{"Empty", 0, false}, StoredLoadCase{"One", 1, false},
                                           StoredLoadCase{"ManyPieces", 6000, false},
                                           StoredLoadCase{"ManyPiecesWithEscapes", 6000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoredCacheFile, OtherLayoutsAndVersionsLoadAsTheHashCacheLoads) {
  TempDir dir;
  const fs::path path = dir.path() / "hash_cache.json";
  const std::string text = serialize_hash_cache(varied_cache(3000, false));
  // Finds the last line that starts with four spaces and a quote. The text must contain one, since
  // substr throws when given npos.
  const std::size_t last_entry = text.rfind("\n    \"");
  // The layout broken only past the first pieces: read by the strict reader.
  const std::vector<std::string> texts = {
      text,
      text + "\n",
      text.substr(0, last_entry) + "\n" + text.substr(last_entry),
      text.substr(0, text.size() - 1),
      std::string(text).replace(text.find("\"version\": 1"), 12, "\"version\": 2"),
      "",
      "{}",
  };
  // The expected value is whatever load_hash_cache makes of the same file, so a change in what it
  // accepts must be matched by the stored loader.
  for (const std::string& t : texts) {
    write_file(path, t);
    EXPECT_EQ(detail::to_hash_cache(detail::load_stored_cache(path)), load_hash_cache(path)) << t.size();
  }
  // A missing file loads as an empty cache.
  EXPECT_EQ(detail::load_stored_cache(dir.path() / "missing.json").entries.size(), 0u);
}

}  // namespace
}  // namespace lw::media
