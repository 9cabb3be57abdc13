/*
 * Exercises the lookup from a sequence name to the base name of its media file, using real files
 * in a temporary show tree and a virtual clock. An answer can come from an override in
 * xlights.xschedule, from the path stored in the fseq, or from a matching file on disk. What the
 * resolver remembers cannot be seen directly, so the tests change files, set modification times or
 * advance the clock, then look at the next answer and at the captured log lines. Time moves in
 * these tests just through advance(), which makes the 4 s/5 s and 29 s/30 s boundaries exact.
 */
#include "lw/multisync/sequence_resolver.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "fseq_builder.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/file_time.hpp"
#include "show_tree.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fseq_naming;
using test::ShowTree;

constexpr const char* kNotFound = "sequence not found in the show or media folders";

// Explicit times make a rewrite look changed or unchanged at will, whatever the file system's
// clock resolution. A failed ASSERT leaves this helper but not the calling test, which carries on
// with the failure recorded.
void set_mtime(const fs::path& p, std::int64_t seconds) { ASSERT_TRUE(test_support::set_file_time(p, seconds)); }

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    tree_.folder("show");
    tree_.folder("media");
  }
  // The resolver gets the fixture's clock, so advance() ages what it remembers without any real
  // waiting.
  ShowSequenceResolver make(bool is_xschedule = true) {
    ShowSettings s;
    s.show_folder = tree_.show();
    s.media_folders = {tree_.media()};
    s.is_xschedule = is_xschedule;
    return ShowSequenceResolver(s, time_);
  }
  // The FSEQFile path has a folder that is not in the tree; the override still applies to a
  // request for plain Song.fseq because the base names match.
  void override_song(const std::string& audio) {
    tree_.file("show/xlights.xschedule", "<PlayList Name=\"P\"><PlayListStep Name=\"S\"><PLIFSEQ FSEQFile=\"C:\\x\\Song.fseq\" AudioFile=\"" +
                                             audio + "\"/></PlayListStep></PlayList>");
  }
  void advance(core::SteadyClock::duration d) { time_.advance(io_, d); }

  ShowTree tree_;
  boost::asio::io_context io_;
  core::VirtualTime time_;
  // As a fixture member it is in place before a test body creates its resolver, so the lines from
  // the first lookup are captured too.
  log::ScopedCapture capture_;
};

struct KeyCase {
  const char* name;
  std::string sequence;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name rather than the
// bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
class ResolverKeyTest : public ResolverTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ResolverKeyTest, ReducesToBaseName) {
  // The one file all parameters must lead to. Its stored media is not in the tree, so the answer
  // is the base name of the stored path.
  fseq_naming("C:\\Old\\Song.mp3").write(tree_.show() / "Song.fseq");
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media(GetParam().sequence), "Song.mp3");
}

INSTANTIATE_TEST_SUITE_P(Resolver, ResolverKeyTest,
                         ::testing::Values(KeyCase{"WindowsPath", "C:\\Shows\\Xmas\\Seq\\Song.fseq"},
                                           KeyCase{"TrailingSeparator", "Seq/Song.fseq/"},
                                           KeyCase{"Blanks", "  Song.fseq "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolverTest, MediaFoundOnDiskUnderItsOwnName) {
  fseq_naming("C:\\Old\\Track 1.mp3").write(tree_.show() / "Seq/Track.fseq");
  // Differs from the stored "Track 1.mp3" in case alone. The match ignores case and the answer
  // takes the spelling found on disk.
  tree_.file("show/Audio/track 1.MP3");
  fseq_naming("D:\\Old\\Song.mp3").write(tree_.show() / "Song.fseq");
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Track.fseq"), "track 1.MP3");
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Song.mp3");  // not on disk: the stored name
}

// No fseq is written, so a search for one would log the not-found line; its count of zero shows
// the override answered first.
TEST_F(ResolverTest, OverrideWinsEvenWithoutTheFseq) {
  override_song("..\\Audio\\Intro.mp3");
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Intro.mp3");
  EXPECT_EQ(capture_.count(kNotFound), 0u);
}

TEST_F(ResolverTest, EzplayerNeverReadsOverrides) {
  override_song("Intro.mp3");
  fseq_naming("Own.mp3").write(tree_.show() / "Song.fseq");
  ShowSequenceResolver r = make(false);
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Own.mp3");
}

// The file is read at 0 s, so the edit is unseen at 4 s and picked up at 5 s. The removal right
// after that check stays unseen until 10 s, when the fseq's own media takes over.
TEST_F(ResolverTest, OverridesFollowTheFileAtMostEveryFiveSeconds) {
  fseq_naming("Own.mp3").write(tree_.show() / "Song.fseq");
  override_song("Intro.mp3");
  set_mtime(tree_.show() / "xlights.xschedule", 1000);
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Intro.mp3");

  override_song("Other.mp3");
  set_mtime(tree_.show() / "xlights.xschedule", 2000);
  advance(4s);
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Intro.mp3");  // not looked at yet
  advance(1s);
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Other.mp3");

  fs::remove(tree_.show() / "xlights.xschedule");
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Other.mp3");
  advance(5s);
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Own.mp3");
}

TEST_F(ResolverTest, NotFoundIsRememberedForThirtySeconds) {
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Missing.fseq"), std::nullopt);
  auto lines = capture_.with_message(kNotFound);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::info);
  EXPECT_EQ(lines[0].field("sequence"), "Missing.fseq");
  EXPECT_EQ(lines[0].field("show_dir"), tree_.show().string());

  advance(29s);
  EXPECT_EQ(r.resolve_sequence_media("Missing.fseq"), std::nullopt);
  EXPECT_EQ(capture_.count(kNotFound), 1u);  // not searched again

  // 30 s after the first miss the name is searched again, and this second miss starts a new 30 s
  // period.
  advance(1s);
  EXPECT_EQ(r.resolve_sequence_media("Missing.fseq"), std::nullopt);
  lines = capture_.with_message(kNotFound);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, log::Level::debug);  // the same name again within 10 minutes

  fseq_naming("Now.mp3").write(tree_.media() / "Missing.fseq");
  advance(30s);
  EXPECT_EQ(r.resolve_sequence_media("Missing.fseq"), "Now.mp3");
}

// Twelve different names miss at the same instant and ten of the lines are at info level. After 60
// s info lines are allowed again; the name has to be new, since a repeat within 10 minutes is
// logged at debug.
TEST_F(ResolverTest, NotFoundInfoLinesAreRateLimited) {
  ShowSequenceResolver r = make();
  for (int i = 0; i < 12; ++i) r.resolve_sequence_media("m" + std::to_string(i) + ".fseq");
  auto lines = capture_.with_message(kNotFound);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == log::Level::info; }), 10);
  advance(60s);
  r.resolve_sequence_media("fresh.fseq");
  EXPECT_EQ(capture_.with_message(kNotFound).back().level, log::Level::info);
}

// The clock stands still throughout, so the modification time alone decides whether the fseq is
// read again.
TEST_F(ResolverTest, FoundIsCheckedAgainstModificationTime) {
  const fs::path fseq = tree_.show() / "Song.fseq";
  fseq_naming("First.mp3").write(fseq);
  set_mtime(fseq, 1000);
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "First.mp3");

  fseq_naming("Second.mp3").write(fseq);
  set_mtime(fseq, 1000);  // same time: the cached answer stands
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "First.mp3");
  set_mtime(fseq, 2000);
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Second.mp3");
}

// A sequence without media is a remembered answer, not a miss: the second lookup logs nothing
// more, and a new modification time replaces it without a 30 s wait.
TEST_F(ResolverTest, FseqWithoutMediaStaysNoneUntilItChanges) {
  const fs::path fseq = tree_.show() / "Lights.fseq";
  test::FseqBuilder{}.write(fseq);
  set_mtime(fseq, 1000);
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Lights.fseq"), std::nullopt);
  EXPECT_EQ(r.resolve_sequence_media("Lights.fseq"), std::nullopt);
  EXPECT_EQ(capture_.count("fseq names no media (a sequence without audio)"), 1u);

  fseq_naming("Added.mp3").write(fseq);
  set_mtime(fseq, 3000);
  EXPECT_EQ(r.resolve_sequence_media("Lights.fseq"), "Added.mp3");
}

TEST_F(ResolverTest, UnreadableFseqWarnsEachSearch) {
  tree_.file("show/Bad.fseq", "nonsense here");
  ShowSequenceResolver r = make();
  EXPECT_EQ(r.resolve_sequence_media("Bad.fseq"), std::nullopt);
  const auto lines = capture_.with_message("unable to read the media path from the fseq");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
}

TEST_F(ResolverTest, LeastRecentlyUsedNamesAreForgotten) {
  ShowSequenceResolver r = make();
  r.resolve_sequence_media("first.fseq");
  r.resolve_sequence_media("kept.fseq");
  // With first and kept this makes kMaxNames + 1 names, one more than fit. For a limit of 100, 99
  // names are added here and the last of them pushes out first, the least recently used.
  for (std::size_t i = 0; i + 1 < ShowSequenceResolver::kMaxNames; ++i) {
    r.resolve_sequence_media("n" + std::to_string(i) + ".fseq");
    if (i == 10) r.resolve_sequence_media("kept.fseq");  // used again: moves to the front
  }
  // A miss answered from memory logs nothing, so the not-found lines for a name count its real
  // searches. The clock does not move, which leaves eviction as the reason for a second one.
  const auto searches = [&](const std::string& name) {
    const auto lines = capture_.with_message(kNotFound);
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.field("sequence") == name; });
  };
  r.resolve_sequence_media("kept.fseq");
  EXPECT_EQ(searches("kept.fseq"), 1);
  r.resolve_sequence_media("first.fseq");  // evicted: searched again within 30 s
  EXPECT_EQ(searches("first.fseq"), 2);
}

TEST_F(ResolverTest, FollowsEzplayersShowFolder) {
  fseq_naming("One.mp3").write(tree_.root() / "one/Song.fseq");
  fseq_naming("Two.mp3").write(tree_.root() / "two/Song.fseq");
  auto watch = core::Watch<EzplayerState>::make(EzplayerState{tree_.root() / "one"});
  ShowSettings s;
  s.ezplayer = watch.receiver;
  ShowSequenceResolver r(s, time_);
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "One.mp3");

  watch.sender.send(EzplayerState{std::nullopt});  // no folder: keeps the last one
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "One.mp3");
  // one/Song.fseq still exists unchanged, so a modification time check alone would keep "One.mp3";
  // the folder change itself has to discard the remembered answer.
  watch.sender.send(EzplayerState{tree_.root() / "two"});
  EXPECT_EQ(r.resolve_sequence_media("Song.fseq"), "Two.mp3");

  // The copy keeps the receiver, whose latest value is folder two, so "One.mp3" proves that a
  // configured show folder takes precedence.
  ShowSettings configured = s;
  configured.show_folder = tree_.root() / "one";
  ShowSequenceResolver fixed(configured, time_);
  EXPECT_EQ(fixed.resolve_sequence_media("Song.fseq"), "One.mp3");  // the watch is not consulted
}

}  // namespace
}  // namespace lw::multisync
