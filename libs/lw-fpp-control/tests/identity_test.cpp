// Item identities across successive playlists, and the item table's file:
// real files in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "lw/fpp/identity.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

// The presence of a media name decides both kind and fpp_type, so the two agree unless a test
// overwrites one. Leaving out the media gives a plain sequence entry.
PoolEntry id_entry(std::string name, std::optional<std::string> media = std::nullopt,
                   std::optional<std::uint64_t> duration_ms = std::nullopt) {
  PoolEntry e;
  e.kind = media ? PlaylistItemType::media : PlaylistItemType::sequence;
  e.fpp_type = media ? "media" : "sequence";
  e.name = std::move(name);
  e.media_name = std::move(media);
  e.duration_ms = duration_ms;
  return e;
}

// Entries get neither media nor duration, so their identities depend on name and occurrence alone.
std::vector<PoolEntry> id_names(std::initializer_list<const char*> names) {
  std::vector<PoolEntry> out;
  for (const char* n : names) out.push_back(id_entry(n));
  return out;
}

using Ids = std::vector<std::string>;

// Binary mode keeps the bytes exact for later comparison. The parent folder must exist already;
// the stream does not create it, and a failed open goes unnoticed here.
void id_write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// Yields an empty string when the file cannot be opened, so a missing file and an empty one look
// the same to the caller.
std::string id_read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One store runs through the whole test and each step builds on the records left by the one
// before. Inserting or reordering a step shifts the revisions and generations expected further
// down.
TEST(ItemIdentities, SequenceAcrossSuccessivePlaylists) {
  ItemStore store;
  store.file = "unused.json";

  // First assignment: occurrence numbers tell equal names apart.
  AssignedIdentities a = assign_item_identities(store, "Pool", id_names({"A", "B", "A"}));
  // The first occurrence keeps the bare name and the second gets "#2". Occurrences are counted in
  // list order.
  EXPECT_EQ(a.identities, (Ids{"A", "B", "A#2"}));
  EXPECT_EQ(a.revision, 1u);
  EXPECT_TRUE(store.dirty);
  for (const ItemRecord& item : store.playlists.at("Pool").items) {
    EXPECT_EQ(item.generation, 1u);
    EXPECT_TRUE(item.present);
  }

  // Unchanged content: same identities, same revision.
  store.dirty = false;
  a = assign_item_identities(store, "Pool", id_names({"A", "B", "A"}));
  EXPECT_EQ(a.identities, (Ids{"A", "B", "A#2"}));
  EXPECT_EQ(a.revision, 1u);
  EXPECT_TRUE(store.dirty);  // every assignment marks the table

  // A moves: it keeps its identity, the revision rises.
  a = assign_item_identities(store, "Pool", id_names({"B", "A", "A"}));
  // Items are matched by key and occurrence, not by position: the first A in the list is "A"
  // wherever it stands.
  EXPECT_EQ(a.identities, (Ids{"B", "A", "A#2"}));
  EXPECT_EQ(a.revision, 2u);

  // The second A leaves: it is remembered absent.
  a = assign_item_identities(store, "Pool", id_names({"B", "A"}));
  EXPECT_EQ(a.identities, (Ids{"B", "A"}));
  EXPECT_EQ(a.revision, 3u);
  // This reference is used only up to the next assignment; later checks look the playlist up
  // again, as an assignment may replace the items.
  const std::vector<ItemRecord>& items = store.playlists.at("Pool").items;
  ASSERT_EQ(items.size(), 3u);
  // The members are identity, key, occurrence, generation and present. The key is the name, a 0x01
  // byte and the media name, which is empty here. The absent record stands behind the present
  // ones.
  EXPECT_EQ(items[2], (ItemRecord{"A#2", std::string("A\x01"), 2, 1, false}));

  // It comes back: next generation, and the absent record is superseded.
  a = assign_item_identities(store, "Pool", id_names({"B", "A", "A"}));
  // Occurrence 2 of A was absent at generation 1, so its return makes generation 2, written as
  // "@2". Generation 1 has no suffix.
  EXPECT_EQ(a.identities, (Ids{"B", "A", "A#2@2"}));
  EXPECT_EQ(a.revision, 4u);
  // Still three records: the returning item replaces its absent one and is not added beside it.
  ASSERT_EQ(store.playlists.at("Pool").items.size(), 3u);
  EXPECT_EQ(store.playlists.at("Pool").items[2].generation, 2u);

  // Everything leaves: every item stays, absent.
  a = assign_item_identities(store, "Pool", {});
  EXPECT_TRUE(a.identities.empty());
  EXPECT_EQ(a.revision, 5u);
  // An empty playlist has the digest of the empty text, which differs from the previous content
  // and therefore raised the revision to 5.
  EXPECT_EQ(store.playlists.at("Pool").content_digest, sha256_hex(""));
  for (const ItemRecord& item : store.playlists.at("Pool").items) EXPECT_FALSE(item.present);
  EXPECT_EQ(store.playlists.at("Pool").items.size(), 3u);

  // An empty list again: same digest, same revision.
  EXPECT_EQ(assign_item_identities(store, "Pool", {}).revision, 5u);

  // Back with both As: the latest generations continue.
  a = assign_item_identities(store, "Pool", id_names({"A", "A", "B"}));
  // Each item resumes from its own last generation: A and B go from 1 to 2, while the second A,
  // already at 2, goes to 3.
  EXPECT_EQ(a.identities, (Ids{"A@2", "A#2@3", "B@2"}));

  // Another playlist has its own record; the first stays untouched.
  const PlaylistRecord before = store.playlists.at("Pool");
  a = assign_item_identities(store, "Other", id_names({"A"}));
  EXPECT_EQ(a.identities, (Ids{"A"}));
  EXPECT_EQ(a.revision, 1u);
  EXPECT_EQ(store.playlists.at("Pool"), before);
}

struct CollisionCase {
  std::string label;
  std::vector<PoolEntry> first;
  std::vector<PoolEntry> second;  // empty: only the first assignment
  // Identities returned by the last assignment made, in playlist order.
  Ids expected;
};

class ItemIdentityCollisions : public ::testing::TestWithParam<CollisionCase> {};

// An identity counts as taken even when its item is absent, so that an old reference can never
// come to mean a different item.
TEST_P(ItemIdentityCollisions, FreshIdentitiesNeverRepeatARememberedOne) {
  const CollisionCase& c = GetParam();
  ItemStore store;
  AssignedIdentities a = assign_item_identities(store, "Pool", c.first);
  if (!c.second.empty()) a = assign_item_identities(store, "Pool", c.second);
  EXPECT_EQ(a.identities, c.expected);
}

// Occurrences count per key, which includes the media name. In SameNameOtherMedia both entries are
// therefore occurrence 1 and want "S"; the second gets "~2". ChangedMediaFile makes a new key,
// while the absent record still holds "Song". In LiteralOccurrenceName the second X wants "X#2",
// which a real item already uses, giving "X#2~2". SearchSkipsTakenSuffixes finds "S" and "S~2"
// taken and stops at "S~3". Duration is not part of the key, so changing it keeps the identities.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemIdentityCollisions,
    ::testing::Values(
        CollisionCase{"ChangedMediaFile", {id_entry("Song", "a.mp3")}, {id_entry("Song", "b.mp3")}, {"Song~2"}},
        CollisionCase{"SameNameOtherMedia", {id_entry("S", "a.mp3"), id_entry("S", "b.mp3")}, {}, {"S", "S~2"}},
        CollisionCase{"LiteralOccurrenceName", id_names({"X", "X#2", "X"}), {}, {"X", "X#2", "X#2~2"}},
        CollisionCase{"ThirdCollisionSearchesHigher",
                      {id_entry("S", "a"), id_entry("S", "b"), id_entry("S", "c")},
                      {},
                      {"S", "S~2", "S~3"}},
        CollisionCase{"SearchSkipsTakenSuffixes",
                      {id_entry("S~2"), id_entry("S", "a"), id_entry("S", "b")},
                      {},
                      {"S~2", "S", "S~3"}},
        CollisionCase{"DurationChangeKeepsIdentities",
                      {id_entry("A", std::nullopt, 1000), id_entry("B")},
                      {id_entry("A", std::nullopt, 2000), id_entry("B")},
                      {"A", "B"}}),
    [](const ::testing::TestParamInfo<CollisionCase>& info) { return info.param.label; });

// The digest covers more than the key: a duration going from 1000 to 1001 raises the revision
// although the identity stays.
TEST(ItemIdentities, RevisionFollowsTheContentDigestOnly) {
  ItemStore store;
  EXPECT_EQ(assign_item_identities(store, "P", {id_entry("A", std::nullopt, 1000)}).revision, 1u);
  EXPECT_EQ(assign_item_identities(store, "P", {id_entry("A", std::nullopt, 1000)}).revision, 1u);
  EXPECT_EQ(assign_item_identities(store, "P", {id_entry("A", std::nullopt, 1001)}).revision, 2u);
  // Keeps the duration of 1001, so fpp_type is the only difference from the previous assignment.
  PoolEntry retyped = id_entry("A", std::nullopt, 1001);
  retyped.fpp_type = "both";
  EXPECT_EQ(assign_item_identities(store, "P", {retyped}).revision, 3u);
}

// ---- The file.

class ItemTableFile : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Initialised from dir, so it must be declared after it. The "state" folder does not exist at
  // first, which leaves its creation to the save.
  std::filesystem::path file = dir.path() / "state" / "pool_items.json";
  log::ScopedCapture logs;
};

// The second assignment drops A, so the file must hold an absent record as well as a present one,
// at revision 2.
TEST_F(ItemTableFile, SavedTableLoadsBackAndContinues) {
  ItemStore store = load_item_store(file);
  EXPECT_TRUE(store.playlists.empty());
  EXPECT_FALSE(store.dirty);
  assign_item_identities(store, "Pool", {id_entry("A"), id_entry("B", "b.mp3")});
  assign_item_identities(store, "Pool", {id_entry("B", "b.mp3")});
  save_item_store(store);
  EXPECT_FALSE(store.dirty);
  // The temporary file beside the table must not outlast a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "state" / "pool_items.json.tmp"));
  const std::string text = id_read(file);
  EXPECT_EQ(text,
            "{\"version\":1,\"playlists\":{\"Pool\":{\"revision\":2,\"content_digest\":\"" +
                store.playlists.at("Pool").content_digest +
                "\",\"items\":[{\"source_item_id\":\"B\",\"key\":\"B\\u0001b.mp3\",\"occurrence\":1,"
                "\"generation\":1,\"present\":true},{\"source_item_id\":\"A\",\"key\":\"A\\u0001\",\"occurrence\":1,"
                "\"generation\":1,\"present\":false}]}}}");

  ItemStore loaded = load_item_store(file);
  EXPECT_EQ(loaded.playlists, store.playlists);
  EXPECT_EQ(loaded.file, file);
  EXPECT_FALSE(loaded.dirty);
  AssignedIdentities a = assign_item_identities(loaded, "Pool", {id_entry("A"), id_entry("B", "b.mp3")});
  // A returns as generation 2 only because its absent record survived the file; had it been lost,
  // A would come back as plain "A".
  EXPECT_EQ(a.identities, (Ids{"A@2", "B"}));
  EXPECT_EQ(a.revision, 3u);
  EXPECT_TRUE(logs.records().empty());
}

// A load leaves the table clean even when there is no file, and a save of a clean table does
// nothing. So merely starting up creates no file.
TEST_F(ItemTableFile, CleanTableIsNotWritten) {
  ItemStore store = load_item_store(file);
  save_item_store(store);
  EXPECT_FALSE(std::filesystem::exists(file));
}

struct RecoveryCase {
  std::string label;
  std::optional<std::string> content;  // nothing: no file at all
  std::string message;                 // empty: no event
  std::string found;                   // the unknown version's "found"
};

// ItemTableFile already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ItemTableRecovery : public ItemTableFile, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(ItemTableRecovery, StartsFreshWithTheRightWarning) {
  const RecoveryCase& c = GetParam();
  std::filesystem::create_directories(file.parent_path());
  if (c.content) id_write(file, *c.content);
  ItemStore store = load_item_store(file);
  EXPECT_TRUE(store.playlists.empty());
  EXPECT_EQ(store.version, 1u);
  // Being clean matters here: a save straight after the load will not overwrite the damaged file,
  // which stays on disk until an assignment marks the table and it is saved.
  EXPECT_FALSE(store.dirty);
  EXPECT_EQ(store.file, file);
  const std::vector<log::Record> records = logs.records();
  if (c.message.empty()) {
    EXPECT_TRUE(records.empty());
  } else {
    // An assertion and not an expectation, since the lines below index the first record. An
    // unknown version reports "found" and "expected"; unreadable content reports "error" instead.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "lw_fpp_control::identity");
    if (!c.found.empty()) {
      EXPECT_EQ(records[0].field("found"), c.found);
      EXPECT_EQ(records[0].field("expected"), "1");
    } else {
      EXPECT_TRUE(records[0].field("error").has_value());
    }
  }
  // Loading leaves the file alone; the next assignment starts at revision 1.
  if (c.content) {
    EXPECT_EQ(id_read(file), *c.content);
  }
  EXPECT_EQ(assign_item_identities(store, "Pool", id_names({"A"})).revision, 1u);
}

// The raw string holds the six characters of the JSON escape, which the parser turns into the
// single byte 0x01.
const std::string kGoodItem = R"({"source_item_id":"A","key":"A\u0001","occurrence":1,"generation":1,"present":true})";

// One bad item costs the whole table; nothing is salvaged from it. Item members have no defaults,
// so a missing "present" is an error, but an absent version reads as 0 and takes the
// unknown-version path. The generation 4294967296 is 2^32, one more than 32 unsigned bits can
// hold. A playlist named twice is refused, not resolved in favour of the later one.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemTableRecovery,
    ::testing::Values(
        RecoveryCase{"Missing", std::nullopt, "", ""},
        RecoveryCase{"EmptyFile", "", "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"NotJson", "not json {", "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"Truncated", R"({"version":1,"playlists":{"P":)", "pool item table is unreadable; starting fresh",
                     ""},
        RecoveryCase{"ItemWithoutPresent",
                     R"({"version":1,"playlists":{"P":{"revision":1,"content_digest":"d","items":[)"
                     R"({"source_item_id":"A","key":"A","occurrence":1,"generation":1}]}}})",
                     "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"DuplicateItemKey",
                     R"({"version":1,"playlists":{"P":{"revision":1,"content_digest":"d","items":[)"
                     R"({"source_item_id":"A","source_item_id":"B","key":"A","occurrence":1,"generation":1,)"
                     R"("present":true}]}}})",
                     "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"DuplicatePlaylist",
                     R"({"version":1,"playlists":{"P":{"revision":1,"content_digest":"d","items":[]},)"
                     R"("P":{"revision":2,"content_digest":"d","items":[]}}})",
                     "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"DuplicateVersion", R"({"version":1,"version":1})", "pool item table is unreadable; starting fresh",
                     ""},
        RecoveryCase{"GenerationOutOfRange",
                     R"({"version":1,"playlists":{"P":{"revision":1,"content_digest":"d","items":[)"
                     R"({"source_item_id":"A","key":"A","occurrence":1,"generation":4294967296,"present":true}]}}})",
                     "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"PresentNotBoolean",
                     R"({"version":1,"playlists":{"P":{"revision":1,"content_digest":"d","items":[)"
                     R"({"source_item_id":"A","key":"A","occurrence":1,"generation":1,"present":1}]}}})",
                     "pool item table is unreadable; starting fresh", ""},
        RecoveryCase{"VersionTwo", R"({"version":2,"playlists":{}})",
                     "pool item table has an unknown version; starting fresh", "2"},
        RecoveryCase{"VersionAbsent", R"({"playlists":{}})", "pool item table has an unknown version; starting fresh",
                     "0"}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.label; });

// Unknown keys are skipped at the top level and inside a playlist, and a table without "playlists"
// is valid and empty.
TEST_F(ItemTableFile, UnknownKeysAndAbsentPlaylistsRead) {
  auto parsed = parse_item_store(R"({"version":1,"extra":[1,2],"playlists":{"P":{"revision":3,"content_digest":"d",)"
                                 R"("items":[)" + kGoodItem + R"(],"more":null}}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(parsed->playlists.at("P").revision, 3u);
  EXPECT_EQ(parsed->playlists.at("P").items.at(0).key, std::string("A\x01"));
  auto bare = parse_item_store(R"({"version":1})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->playlists.empty());
}

// A file that cannot be read is treated like a missing one and logs nothing, whereas content that
// was read but does not parse gives a warning.
TEST_F(ItemTableFile, FileThatCannotBeReadIsAFirstStart) {
  std::filesystem::create_directories(file);  // a folder where the file should be
  ItemStore store = load_item_store(file);
  EXPECT_TRUE(store.playlists.empty());
  EXPECT_TRUE(logs.records().empty());
  // Root can open a file whatever its permission bits, so the locked file proves something only
  // for other users.
  if (::geteuid() != 0) {
    const std::filesystem::path locked = dir.path() / "locked.json";
    id_write(locked, "{\"version\":1}");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_TRUE(load_item_store(locked).playlists.empty());
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST_F(ItemTableFile, FailedSavesKeepWorkingFromMemory) {
  // The folder cannot be made: a file stands where it should be.
  std::filesystem::create_directories(dir.path());
  id_write(dir.path() / "state", "a file");
  ItemStore store = load_item_store(file);
  AssignedIdentities a = assign_item_identities(store, "Pool", id_names({"A", "A"}));
  save_item_store(store);
  // The table stays dirty after a failed save, so the next save tries again instead of skipping it
  // as clean.
  EXPECT_TRUE(store.dirty);
  EXPECT_EQ(logs.count("cannot create pool item table dir"), 1u);
  a = assign_item_identities(store, "Pool", id_names({"A", "A"}));
  EXPECT_EQ(a.identities, (Ids{"A", "A#2"}));

  // A folder stands where the temporary file goes: the write fails.
  logs.clear();
  const std::filesystem::path taken = dir.path() / "taken" / "pool_items.json";
  // The inner folder keeps the .tmp folder from being empty, so a plain remove could not clear it
  // out of the way.
  std::filesystem::create_directories(dir.path() / "taken" / "pool_items.json.tmp" / "inner");
  // Reuses the store because the failed save left it dirty; a clean one would skip the write and
  // this failure would never occur.
  store.file = taken;
  save_item_store(store);
  EXPECT_TRUE(store.dirty);
  const std::vector<log::Record> persisted = logs.with_message("cannot persist pool item table");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].target, "lw_fpp_control::identity");
  EXPECT_TRUE(persisted[0].field("error").has_value());
  EXPECT_FALSE(std::filesystem::exists(taken));
}

}  // namespace
}  // namespace lw::fpp
