// Pool entries, pool validation and the pool digest: tables of named cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lw/fpp/identity.hpp"
#include "lw/fpp/watch.hpp"

namespace lw::fpp {
namespace {

// The type and the sequence name are the only members set here, so a case that needs a duration, a
// media name or a disabled entry has to add it.
FppEntry pe_sequence(std::string name) { return FppEntry{.type = "sequence", .sequence_name = std::move(name)}; }

// Lead-in and lead-out stay empty, so an entry's position in the argument is also its index in the
// listed pool.
FppPlaylist pe_main(std::vector<FppEntry> main) {
  FppPlaylist p;
  p.name = "Pool";
  p.main_playlist = std::move(main);
  return p;
}

// ---- One entry: kind, name, fpp_type, media_name.

struct EntryCase {
  // Becomes the test name through the generator at the end of the table, so it has to be unique
  // there and may hold only letters, digits and underscores, as GoogleTest requires.
  std::string label;
  FppEntry entry;
  PlaylistItemType kind;
  std::string name;
  std::string fpp_type;
  // Absent means that the listing gives no media. An empty media name in the entry is expected as
  // absent too, not as an empty string.
  std::optional<std::string> media_name;
};

class PoolEntryShape : public ::testing::TestWithParam<EntryCase> {};

// The size is asserted rather than expected, because the checks after it read entries[0] and must
// not run on an empty list.
TEST_P(PoolEntryShape, ListsTheEntry) {
  const EntryCase& c = GetParam();
  const std::vector<PoolEntry> entries = list_pool_entries(pe_main({c.entry}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, c.kind);
  EXPECT_EQ(entries[0].name, c.name);
  EXPECT_EQ(entries[0].fpp_type, c.fpp_type);
  EXPECT_EQ(entries[0].media_name, c.media_name);
}

// The kind follows the type: "sequence" and "both" give a sequence, "media" gives media, and the
// other types here, the empty one and the capitalised "Sequence" included, give a command. An
// empty name counts as missing and the next candidate is taken: media with media_name "" and
// sequence_name "x.fseq" is listed as "x.fseq", and with no name at all the type itself serves as
// the name. Designated initializers must keep the order in which FppEntry declares its members.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolEntryShape,
    ::testing::Values(
        EntryCase{"Sequence", pe_sequence("a.fseq"), PlaylistItemType::sequence, "a.fseq", "sequence", std::nullopt},
        EntryCase{"SequenceIgnoresItsMedia",
                  FppEntry{.type = "sequence", .media_name = "a.mp3", .sequence_name = "a.fseq"},
                  PlaylistItemType::sequence, "a.fseq", "sequence", std::nullopt},
        EntryCase{"BothWithoutSequenceNameTakesTheMedia",
                  FppEntry{.type = "both", .media_name = "song.mp3", .sequence_name = ""}, PlaylistItemType::sequence,
                  "song.mp3", "both", "song.mp3"},
        EntryCase{"BothWithEmptyMedia", FppEntry{.type = "both", .media_name = "", .sequence_name = "s.fseq"},
                  PlaylistItemType::sequence, "s.fseq", "both", std::nullopt},
        EntryCase{"PauseWithoutNames", FppEntry{.type = "pause"}, PlaylistItemType::command, "pause", "pause",
                  std::nullopt},
        EntryCase{"EmptyType", FppEntry{}, PlaylistItemType::command, "unknown", "unknown", std::nullopt},
        EntryCase{"MediaWithoutNames", FppEntry{.type = "media"}, PlaylistItemType::media, "media", "media",
                  std::nullopt},
        EntryCase{"MediaWithEmptyMediaName", FppEntry{.type = "media", .media_name = "", .sequence_name = "x.fseq"},
                  PlaylistItemType::media, "x.fseq", "media", std::nullopt},
        EntryCase{"MediaPrefersItsFile", FppEntry{.type = "media", .media_name = "m.mp4", .sequence_name = "x.fseq"},
                  PlaylistItemType::media, "m.mp4", "media", "m.mp4"},
        EntryCase{"CommandByCommand", FppEntry{.type = "command", .command = "Volume Set"},
                  PlaylistItemType::command, "Volume Set", "command", std::nullopt},
        EntryCase{"ScriptByScriptName", FppEntry{.type = "script", .script_name = "lights.sh"},
                  PlaylistItemType::command, "lights.sh", "script", std::nullopt},
        EntryCase{"PlaylistByName", FppEntry{.type = "playlist", .name = "Other"}, PlaylistItemType::command, "Other",
                  "playlist", std::nullopt},
        EntryCase{"TypeComparedExactly", FppEntry{.type = "Sequence", .sequence_name = "a.fseq"},
                  PlaylistItemType::command, "a.fseq", "Sequence", std::nullopt}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.label; });

// Indices run on through the three sections instead of starting again in each: the lead-in takes 0
// and 1, main 2 to 4, the lead-out 5. A disabled entry keeps its place, since leaving it out would
// shift the index of everything behind it.
TEST(PoolEntries, SectionsAndIndicesFollowThePlaylistAndDisabledEntriesCount) {
  FppPlaylist p;
  p.lead_in = {pe_sequence("i1"), pe_sequence("i2")};
  p.main_playlist = {pe_sequence("m1"), FppEntry{.type = "sequence", .enabled = 0, .sequence_name = "m2"},
                     pe_sequence("m3")};
  p.lead_out = {pe_sequence("o1")};
  const std::vector<PoolEntry> entries = list_pool_entries(p);
  ASSERT_EQ(entries.size(), 6u);
  // One expected section for each pool index. The length matches the six entries asserted above,
  // which lets the loop use one counter for both lists.
  const std::vector<PoolSection> sections{PoolSection::lead_in, PoolSection::lead_in, PoolSection::main,
                                          PoolSection::main,    PoolSection::main,    PoolSection::lead_out};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].index, i);
    EXPECT_EQ(entries[i].section, sections[i]);
  }
  // Two lead-in entries and "m1" come before the disabled entry, which puts it at index 3.
  EXPECT_EQ(entries[3].name, "m2");
}

struct DurationCase {
  std::string label;
  std::optional<double> seconds;
  // Absent stands for a duration that can't be used, which is different from a present 0.
  std::optional<std::uint64_t> ms;
};

class PoolEntryDuration : public ::testing::TestWithParam<DurationCase> {};

// Each value is checked twice, once through the conversion alone and once through the listing, so
// that the two can't drift apart.
TEST_P(PoolEntryDuration, RoundsToWholeMilliseconds) {
  EXPECT_EQ(duration_ms_of(GetParam().seconds), GetParam().ms);
  FppEntry entry = pe_sequence("a");
  entry.duration = GetParam().seconds;
  EXPECT_EQ(list_pool_entries(pe_main({entry})).at(0).duration_ms, GetParam().ms);
}

// 12.3456 s is 12345.6 ms and becomes 12346; 0.0005 s is half a millisecond and becomes 1. A tiny
// positive duration rounds to a present 0, while exactly 0.0 is absent, as are negative, infinite
// and NaN values. 1e300 is finite but far beyond 64 bits and is held at the maximum; converting
// such a double straight to an integer is undefined in C++, so the limit has to be applied before
// the cast.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolEntryDuration,
    ::testing::Values(DurationCase{"Fraction", 12.3456, 12346}, DurationCase{"HalfRoundsUp", 0.0005, 1},
                      DurationCase{"Tiny", 1e-9, 0}, DurationCase{"Zero", 0.0, std::nullopt},
                      DurationCase{"Negative", -1.0, std::nullopt}, DurationCase{"Missing", std::nullopt, std::nullopt},
                      DurationCase{"Infinite", std::numeric_limits<double>::infinity(), std::nullopt},
                      DurationCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                      DurationCase{"Saturates", 1e300, std::numeric_limits<std::uint64_t>::max()}),
    [](const ::testing::TestParamInfo<DurationCase>& info) { return info.param.label; });

// ---- Validation.

struct ValidationCase {
  std::string label;
  FppPlaylist playlist;
  // Handed to validate_pool as its own argument, separate from the playlist, so the same playlist
  // can be checked both ways.
  bool scheduled = false;
  std::string problems;  // the debug form
};

// The names s0, s1 and so on are all different, so no repeated name adds a problem of its own and
// the number of entries alone decides the result.
FppPlaylist pe_many(std::size_t n) {
  std::vector<FppEntry> main;
  for (std::size_t i = 0; i < n; ++i) main.push_back(pe_sequence("s" + std::to_string(i)));
  return pe_main(std::move(main));
}

// The lead-in entry moves the main entries up by one: "Intro" is 0, the first "A" 1, "Sub" 2 and
// the second "A" 3. The expected texts and fields rely on these positions.
FppPlaylist pe_everything() {
  FppPlaylist p = pe_main({pe_sequence("A"), FppEntry{.type = "playlist", .name = "Sub"}, pe_sequence("A")});
  p.lead_in = {pe_sequence("Intro")};
  return p;
}

class PoolValidation : public ::testing::TestWithParam<ValidationCase> {};

// The entries are listed from the very playlist that is validated, so the indices in the problems
// refer to it. Comparing one text for the whole list also pins the order of the problems and the
// quoting of names.
TEST_P(PoolValidation, FindsTheProblemsInOrder) {
  const ValidationCase& c = GetParam();
  const std::vector<PoolProblem> problems = validate_pool(c.playlist, list_pool_entries(c.playlist), c.scheduled);
  EXPECT_EQ(problems_text(problems), c.problems);
}

// Repeated names are counted over "sequence" and "both" entries, compared with case; a media entry
// of the same name adds nothing. One hundred entries use the indices 0 to 99 and pass, while entry
// 101 has index 100, which is reported as the first one out of reach. Problems about the playlist
// as a whole come before those about names and single entries.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolValidation,
    ::testing::Values(
        ValidationCase{"Clean", pe_main({pe_sequence("A"), pe_sequence("B")}), false, "[]"},
        ValidationCase{"Empty", FppPlaylist{}, false, "[Empty]"},
        ValidationCase{"EmptyAndScheduled", FppPlaylist{}, true, "[Empty, Scheduled]"},
        ValidationCase{"LeadIn",
                       [] {
                         // A lambda called on the spot builds the playlist, because pe_main can't
                         // fill the lead-in and the table needs a finished value.
                         FppPlaylist p = pe_main({pe_sequence("A")});
                         p.lead_in = {pe_sequence("i1"), pe_sequence("i2")};
                         return p;
                       }(),
                       false, "[LeadInPresent { count: 2, indices: [0, 1] }]"},
        ValidationCase{"Ambiguous", pe_main({pe_sequence("A"), pe_sequence("B"), pe_sequence("A")}), false,
                       "[AmbiguousSequence { sequence_name: \"A\", occurrences: 2 }]"},
        ValidationCase{"MediaNotCounted",
                       pe_main({pe_sequence("A"), FppEntry{.type = "media", .media_name = "A"}}), false, "[]"},
        ValidationCase{"BothCounted",
                       pe_main({FppEntry{.type = "both", .media_name = "1.mp3", .sequence_name = "A"},
                                FppEntry{.type = "both", .media_name = "2.mp3", .sequence_name = "A"}}),
                       false, "[AmbiguousSequence { sequence_name: \"A\", occurrences: 2 }]"},
        ValidationCase{"CaseMatters", pe_main({pe_sequence("A"), pe_sequence("a")}), false, "[]"},
        ValidationCase{"NameQuotedWithEscapes", pe_main({pe_sequence("say \"hi\"\\"), pe_sequence("say \"hi\"\\")}),
                       false, "[AmbiguousSequence { sequence_name: \"say \\\"hi\\\"\\\\\", occurrences: 2 }]"},
        ValidationCase{"ExactlyOneHundred", pe_many(100), false, "[]"},
        ValidationCase{"OneHundredAndOne", pe_many(101), false,
                       "[BeyondDeclaredIndexRange { first_unreachable_index: 100 }]"},
        ValidationCase{"SubPlaylists",
                       [] {
                         // Entries 3 and 7 of nine are replaced by playlists. Without a lead-in
                         // these positions are the reported indices, and each sub-playlist gets a
                         // problem of its own.
                         std::vector<FppEntry> main;
                         for (int i = 0; i < 9; ++i) main.push_back(pe_sequence("s" + std::to_string(i)));
                         main[3] = FppEntry{.type = "playlist", .name = "P3"};
                         main[7] = FppEntry{.type = "playlist", .name = "P7"};
                         return pe_main(std::move(main));
                       }(),
                       false,
                       "[SubPlaylistEntry { index: 3, name: \"P3\" }, SubPlaylistEntry { index: 7, name: \"P7\" }]"},
        ValidationCase{"CapitalPlaylistIsNoSubPlaylist", pe_main({FppEntry{.type = "Playlist", .name = "P"}}), false,
                       "[]"},
        ValidationCase{"AllAtOnce", pe_everything(), true,
                       "[LeadInPresent { count: 1, indices: [0] }, Scheduled, AmbiguousSequence { sequence_name: "
                       "\"A\", occurrences: 2 }, SubPlaylistEntry { index: 2, name: \"Sub\" }]"}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.label; });

// Uses the playlist of the AllAtOnce case but unscheduled, so Scheduled drops out and three
// problems remain. Comparing values instead of text checks the alternative and its fields apart
// from the text form.
TEST(PoolValidation, ProblemsCarryTheirFields) {
  const FppPlaylist p = pe_everything();
  const std::vector<PoolProblem> problems = validate_pool(p, list_pool_entries(p), false);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], PoolProblem(LeadInPresent{1, {0}}));
  EXPECT_EQ(problems[1], PoolProblem(AmbiguousSequence{"A", 2}));
  EXPECT_EQ(problems[2], PoolProblem(SubPlaylistEntry{2, "Sub"}));
}

// ---- Digests.

// A literal's bytes, embedded NULs included.
template <std::size_t N>
std::string pe_bytes(const char (&text)[N]) {
  // N counts the terminating NUL of the literal, so N - 1 leaves it out. The length has to be
  // passed: built from the pointer alone, the string would end at the first NUL, which for the
  // digest literals is the first byte.
  return std::string(text, N - 1);
}

// Texts are preceded by their length as four bytes, highest first: 1 and "P", later 6 and
// "a.fseq". The absent media still takes part as length 0. Without the lengths, different splits
// of the same characters could give the same bytes.
TEST(PoolDigest, HashesNamesAndMediaFramedByTheirLengths) {
  const std::vector<std::pair<std::string, FppPlaylist>> pool{{"P", pe_main({pe_sequence("a.fseq")})}};
  const std::string bytes = pe_bytes("\0\0\0\1P\0\0\0\1\0\0\0\6a.fseq\0\0\0\0");
  EXPECT_EQ(compute_pool_digest(pool), sha256_hex(bytes));
  // The expectation above uses sha256_hex on its right-hand side, so the helper is pinned here
  // against fixed results.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PoolDigest, OnlyNamesMediaAndOrderCount) {
  FppPlaylist base = pe_main({pe_sequence("a"), FppEntry{.type = "both", .media_name = "m", .sequence_name = "b"}});
  // The name in the pair is varied here while p.name stays "Pool". The digest takes the pair's
  // name, as the byte test above also shows with "P".
  auto digest = [](const FppPlaylist& p, std::string name = "P") {
    const std::vector<std::pair<std::string, FppPlaylist>> pool{{std::move(name), p}};
    return compute_pool_digest(pool);
  };
  // Duration and type are left out of this digest, so changing both must not alter it.
  FppPlaylist retimed = base;
  retimed.main_playlist[0].duration = 12.0;
  retimed.main_playlist[0].type = "media";  // the name stays "a", the media stays absent
  EXPECT_EQ(digest(base), digest(retimed));
  FppPlaylist swapped = base;
  // The same two entries in the other order, so only the order can make the digests differ.
  std::swap(swapped.main_playlist[0], swapped.main_playlist[1]);
  EXPECT_NE(digest(base), digest(swapped));
  FppPlaylist remedia = base;
  remedia.main_playlist[1].media_name = "n";
  EXPECT_NE(digest(base), digest(remedia));
  EXPECT_NE(digest(base), digest(base, "Q"));
  // Playlists are taken in the order of their names' bytes.
  const std::vector<std::pair<std::string, FppPlaylist>> ab{{"A", base}, {"B", swapped}};
  // The same pairs as in ab, listed the other way round. The two playlists differ in content, so
  // equal digests mean that the pool was put in order before hashing.
  const std::vector<std::pair<std::string, FppPlaylist>> ba{{"B", swapped}, {"A", base}};
  EXPECT_EQ(compute_pool_digest(ab), compute_pool_digest(ba));
}

// Here the type and the duration count as well, unlike in compute_pool_digest. The fields are
// name, media, type and the milliseconds as decimal text: 30.0 s becomes "30000", five bytes long.
TEST(PoolDigest, ContentDigestFramesFourFieldsPerEntry) {
  const std::vector<PoolEntry> entries =
      list_pool_entries(pe_main({FppEntry{.type = "sequence", .sequence_name = "a.fseq", .duration = 30.0}}));
  // The literal is split before 30000 because a hex escape takes in every hex digit that follows
  // it; joined together, the digits would become part of the escape.
  const std::string bytes = pe_bytes("\0\0\0\6a.fseq\0\0\0\0\0\0\0\x08sequence\0\0\0\x05" "30000");
  EXPECT_EQ(pool_content_digest(entries), sha256_hex(bytes));
  // No entries means no bytes to hash, not even a count.
  EXPECT_EQ(pool_content_digest({}), sha256_hex(""));
  // Every byte gives two digits, so 0x0f keeps its leading zero.
  EXPECT_EQ(hex_lower(std::vector<unsigned char>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

}  // namespace
}  // namespace lw::fpp
