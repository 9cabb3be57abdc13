/*
 * Pins the path from xSchedule's XML to a list of playable media files. The scanner turns the text
 * into steps, each with a playlist name, a label and its items; two collectors reduce steps to
 * lookup tables keyed by step or by sequence file name; the resolver finds the files on disk. The
 * scanner, attribute decoder and collectors are tested on literal values, while reading and
 * resolving run on a ShowTree folder with a log capture, because their log lines are part of what
 * is checked.
 */
#include "lw/multisync/xschedule_playlist.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fseq_builder.hpp"
#include "lw/log/capture.hpp"
#include "show_tree.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using test::ShowTree;

// Without the second argument the sequence item carries no audio of its own, which is how steps
// that must not produce an override are built.
XScheduleItem seq(std::string fseq, std::optional<std::string> audio = std::nullopt) {
  return XScheduleSequence{std::move(fseq), std::move(audio)};
}
XScheduleItem audio(std::string file) { return XScheduleAudio{std::move(file)}; }

// Binary mode hands the parser the bytes as they are on disk, with no line-end conversion. A file
// that cannot be opened gives an empty string, so the step comparison then fails rather than this
// helper.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(XSchedulePlaylist, RealisticShowFile) {
  const auto steps = parse_xschedule_xml(read_text(fs::path(LW_TEST_DATA_DIR) / "xlights.xschedule"));
  const std::string xl = "C:\\Users\\Show\\Documents\\xLights\\";
  // Entities are already decoded here ("&", quotes), while the stored Windows paths are kept
  // whole; cutting them to file names is the collectors' work.
  const std::vector<XScheduleStep> want{
      {"Christmas & New Year", "Intro", {audio(xl + "Audio\\Intro Music.mp3")}},
      {"Christmas & New Year", "Jingle Bells", {seq(xl + "Jingle Bells.fseq")}},
      {"Christmas & New Year", "Carol", {seq(xl + "Carol.fseq", xl + "Audio\\Carol (Remix).mp3")}},
      {"Christmas & New Year", "Video \"Snow\"", {seq(xl + "Snow.fseq")}},
      {"Halloween", "Thriller", {audio("D:\\Halloween\\Thriller.mp3"), audio("D:\\Halloween\\Scream.wav")}},
  };
  EXPECT_EQ(steps, want);

  // Only Intro and Thriller consist of audio items alone. Thriller has two, and the first,
  // Thriller.mp3, stands for the step.
  const AudioOnlySteps only = collect_audio_only_steps(steps);
  EXPECT_EQ(only.size(), 2u);
  EXPECT_EQ(only.at({"Christmas & New Year", "Intro"}), "Intro Music.mp3");
  EXPECT_EQ(only.at({"Halloween", "Thriller"}), "Thriller.mp3");
  // Of the three sequence items only Carol names its own audio, so it alone gets an entry; both
  // key and value are bare file names without the stored folder.
  EXPECT_EQ(collect_audio_overrides(steps), (AudioOverrides{{"Carol.fseq", "Carol (Remix).mp3"}}));
}

struct ScanCase {
  const char* name;
  std::string xml;
  // Empty where no step survives: the step lies outside a playlist, is still open when the text
  // ends, or holds no item with a usable file.
  std::vector<XScheduleStep> want;
};
// googletest finds this overload by argument lookup and prints the case name instead of the whole
// parameter.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, Steps) { EXPECT_EQ(parse_xschedule_xml(GetParam().xml), GetParam().want); }

// A step with a blank name takes its label from its first PLI element, even one that yields no
// item: PLIText "T" labels the step whose only item is c.fseq. An audio item gives its file name
// less the last extension (Carol.Of.Bells), or "Audio" without a file. A new step discards the one
// still open, but a closing playlist does not: that step keeps "M" and still collects a.fseq. An
// unterminated comment or tag ends the scan, and the steps completed before it remain.
INSTANTIATE_TEST_SUITE_P(
    XSchedulePlaylist, ScanTest,
    ::testing::Values(
        ScanCase{"AudioLabelFromFileName",
                 R"(<PlayList Name="Main"><PlayListStep Name=""><PLIAudio AudioFile="C:\Music\Carol.Of.Bells.mp3"/></PlayListStep></PlayList>)",
                 {{"Main", "Carol.Of.Bells", {audio("C:\\Music\\Carol.Of.Bells.mp3")}}}},
        ScanCase{"AudioLabelKeepsLeadingDotName",
                 R"(<PlayList Name="M"><PlayListStep><PLIAudio AudioFile="x/.mp3"/></PlayListStep></PlayList>)",
                 {{"M", ".mp3", {audio("x/.mp3")}}}},
        ScanCase{"SequenceLabelFromItemName",
                 R"(<PlayList Name="M"><PlayListStep Name=""><PLIFSEQ Name="Opening" FSEQFile="a.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "Opening", {seq("a.fseq")}}}},
        ScanCase{"SequenceWithoutNameUnnamed",
                 R"(<PlayList Name="M"><PlayListStep><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "<unnamed>", {seq("a.fseq")}}}},
        ScanCase{"AudioWithoutFileLabelsAudioThenDropped",
                 R"(<PlayList Name="M"><PlayListStep><PLIAudio Volume="5"/></PlayListStep></PlayList>)", {}},
        ScanCase{"AudioWithoutFileLabelsAudioLaterItemKept",
                 R"(<PlayList Name="M"><PlayListStep><PLIAudio/><PLIFSEQ Name="X" FSEQFile="b.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "Audio", {seq("b.fseq")}}}},
        ScanCase{"NonItemFirstDoesNotLabel",
                 R"(<PlayList Name="M"><PlayListStep><Other Name="N"/><PLIText Name="T"/><PLIFSEQ Name="F" FSEQFile="c.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "T", {seq("c.fseq")}}}},
        ScanCase{"StepOutsidePlayListDropped",
                 R"(<PlayListStep Name="S"><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep>)", {}},
        ScanCase{"StepStillOpenAtEndDropped",
                 R"(<PlayList Name="M"><PlayListStep Name="S"><PLIFSEQ FSEQFile="a.fseq"/>)", {}},
        ScanCase{"NewStepDiscardsOpenOne",
                 R"(<PlayList Name="M"><PlayListStep Name="A"><PLIFSEQ FSEQFile="a.fseq"/><PlayListStep Name="B"><PLIFSEQ FSEQFile="b.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "B", {seq("b.fseq")}}}},
        ScanCase{"ClosingPlayListKeepsOpenStep",
                 R"(<PlayList Name="M"><PlayListStep Name="A"></PlayList><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep>)",
                 {{"M", "A", {seq("a.fseq")}}}},
        ScanCase{"PlayListWithoutName",
                 R"(<PlayList><PlayListStep Name="A"><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep></PlayList>)",
                 {{"", "A", {seq("a.fseq")}}}},
        ScanCase{"CommentedPlayListSkipped",
                 R"(<!-- <PlayList Name="X"><PlayListStep Name="A"><PLIFSEQ FSEQFile="x.fseq"/></PlayListStep></PlayList> --><PlayList Name="M"><PlayListStep Name="B"><PLIFSEQ FSEQFile="b.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "B", {seq("b.fseq")}}}},
        ScanCase{"ShortCommentIsWhole",
                 R"(<!--><PlayList Name="M"><PlayListStep Name="B"><PLIFSEQ FSEQFile="b.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "B", {seq("b.fseq")}}}},
        ScanCase{"UnterminatedCommentEndsScan",
                 R"(<PlayList Name="M"><PlayListStep Name="A"><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep><!-- <PlayListStep Name="B"><PLIFSEQ FSEQFile="b.fseq"/></PlayListStep>)",
                 {{"M", "A", {seq("a.fseq")}}}},
        ScanCase{"CdataAndDeclarationsSkipped",
                 R"(<!DOCTYPE x><?pi <PlayList Name="Y">?><PlayList Name="M"><![CDATA[<PlayListStep Name="C">]]><PlayListStep Name="A"><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "A", {seq("a.fseq")}}}},
        ScanCase{"UnterminatedTagEndsScan",
                 R"(<PlayList Name="M"><PlayListStep Name="A"><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep><PlayListStep Name="B)",
                 {{"M", "A", {seq("a.fseq")}}}},
        ScanCase{"GreaterThanInQuotedValue",
                 R"(<PlayList Name="a>b"><PlayListStep Name='x>y'><PLIFSEQ FSEQFile="a>.fseq"/></PlayListStep></PlayList>)",
                 {{"a>b", "x>y", {seq("a>.fseq")}}}},
        ScanCase{"ElementNamesAreCaseSensitive",
                 R"(<playlist Name="M"><PlayList Name="N"><PlayListStep Name="A"><PLIFseq FSEQFile="x.fseq"/><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep></PlayList>)",
                 {{"N", "A", {seq("a.fseq")}}}},
        ScanCase{"BlankFseqFileIgnored",
                 R"(<PlayList Name="M"><PlayListStep Name="A"><PLIFSEQ FSEQFile=" &#x20; "/><PLIAudio AudioFile=""/></PlayListStep></PlayList>)",
                 {}},
        ScanCase{"WhiteSpaceBeforeAttributes",
                 "<PlayList\tName=\"M\"><PlayListStep\xe3\x80\x80Name=\"A\"><PLIFSEQ\nFSEQFile=\"a.fseq\"/></PlayListStep></PlayList>",
                 {{"M", "A", {seq("a.fseq")}}}},
        ScanCase{"EmptyTagsChangeNothing",
                 R"(<PlayList Name="M"><><PlayListStep Name="A"></ ><PLIFSEQ FSEQFile="a.fseq"/></PlayListStep></PlayList>)",
                 {{"M", "A", {seq("a.fseq")}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AttrCase {
  const char* name;
  std::string attributes;
  // nullopt stands for an absent attribute and equally for malformed text that stops the search
  // before a complete value is found.
  std::optional<std::string> want;  // of the attribute "Name"
};
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.name; }
class AttributeTest : public ::testing::TestWithParam<AttrCase> {};

TEST_P(AttributeTest, Decodes) { EXPECT_EQ(decode_xml_attribute(GetParam().attributes, "Name"), GetParam().want); }

// The scan reads key, equals sign and quoted value in turn, so in ` selected Name="x"` the key
// becomes "selected Name" and no Name is found. Decoding is a single pass: "&amp;lt;" yields
// "&lt;", not "<". References may be hexadecimal or decimal and may carry a plus sign, so "&#x48;"
// is H and "&#+33;" is "!". Anything that names no valid character, such as a surrogate or a value
// above 0x10FFFF, stays in the text as written.
INSTANTIATE_TEST_SUITE_P(
    XSchedulePlaylist, AttributeTest,
    ::testing::Values(
        AttrCase{"Plain", R"( Name="Song")", "Song"},
        AttrCase{"BlanksAroundEquals", "  Name \t=  'Song'", "Song"},
        AttrCase{"FirstWins", R"( Name="A" Name="B")", "A"},
        AttrCase{"OtherFirst", R"( Id="1" Name="B")", "B"},
        AttrCase{"CaseMatters", R"( name="a")", std::nullopt},
        AttrCase{"Absent", R"( Id="1")", std::nullopt},
        AttrCase{"BareWordMergesIntoKey", R"( selected Name="x")", std::nullopt},
        AttrCase{"UnquotedValueEndsSearch", R"( Id=1 Name="x")", std::nullopt},
        AttrCase{"UnterminatedQuote", R"( Name="x)", std::nullopt},
        AttrCase{"NotTrimmed", R"( Name=" a ")", " a "},
        AttrCase{"PredefinedEntities", R"( Name="&lt;&gt;&amp;&quot;&apos;")", "<>&\"'"},
        AttrCase{"OnePass", R"( Name="&amp;lt;")", "&lt;"},
        AttrCase{"CharacterReferences", R"( Name="&#x48;&#105;&#X2b;&#+33;&#x+4A;")", "Hi+!J"},
        AttrCase{"NonAsciiReference", R"( Name="&#xe9;&#128512;")", "\u00e9\U0001F600"},
        AttrCase{"SurrogateStays", R"( Name="&#xD800;")", "&#xD800;"},
        AttrCase{"MinusStays", R"( Name="&#-65;")", "&#-65;"},
        AttrCase{"BeyondUnicodeStays", R"( Name="&#x110000;&#99999999999;")", "&#x110000;&#99999999999;"},
        AttrCase{"UnknownEntityStays", R"( Name="&nbsp;&;&#;&#x;")", "&nbsp;&;&#;&#x;"},
        AttrCase{"LoneAmpersand", R"( Name="Rock & Roll")", "Rock & Roll"},
        AttrCase{"AmpersandBeforeEntity", R"( Name="&&amp;")", "&&"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XSchedulePlaylist, AudioOnlyStepsFirstWinsAndMixedStepsSkipped) {
  const std::vector<XScheduleStep> steps{
      {"P", "Mixed", {audio("a.mp3"), seq("b.fseq")}},
      {"P", "Dup", {audio("C:\\first.mp3")}},
      {"P", "Dup", {audio("second.mp3")}},
      {"P", "Blank", {audio("dir\\ ")}},
  };
  EXPECT_EQ(collect_audio_only_steps(steps), (AudioOnlySteps{{{"P", "Dup"}, "first.mp3"}}));
}

// Both items of step A reduce to the key Song.fseq, so Intro.mp3 from the first one stays and
// Other.mp3 is ignored. Plain.fseq has no audio and Blank.fseq only a blank file name, so neither
// gets an entry.
TEST(XSchedulePlaylist, AudioOverridesFirstItemWins) {
  const std::vector<XScheduleStep> steps{
      {"P", "A", {seq("C:\\x\\Song.fseq", "..\\Audio\\Intro.mp3"), seq("Song.fseq", "Other.mp3")}},
      {"P", "B", {seq("Plain.fseq"), seq("Blank.fseq", "dir\\ ")}},
  };
  EXPECT_EQ(collect_audio_overrides(steps), (AudioOverrides{{"Song.fseq", "Intro.mp3"}}));
}

// One path goes through three states in turn: absent, a folder, a readable file. The order
// matters, since the log checks count lines from a single capture.
TEST(XSchedulePlaylist, ReadingTheFile) {
  ShowTree tree;
  tree.folder("show");
  log::ScopedCapture capture;
  EXPECT_EQ(read_xschedule_playlists(tree.show()), std::nullopt);  // no file: silent
  EXPECT_EQ(capture.count("unable to read xSchedule's playlists"), 0u);

  // Something exists at the path but cannot be read as a file, which unlike a missing file is
  // worth a warning. The result is nullopt in both cases, so the log alone tells them apart.
  tree.folder("show/xlights.xschedule");  // a folder in its place
  EXPECT_EQ(read_xschedule_playlists(tree.show()), std::nullopt);
  const auto lines = capture.with_message("unable to read xSchedule's playlists");
  // Must stop the test on failure, as lines[0] is indexed next. One line in total also confirms
  // that the earlier read of a missing file added none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].field("file"), (tree.show() / "xlights.xschedule").string());

  // The folder has to go before a file of the same name can be written.
  fs::remove(tree.show() / "xlights.xschedule");
  // The byte 0xFF never occurs in valid UTF-8. It is expected back as U+FFFD inside the playlist
  // name, with the rest of the document still parsed, so one bad byte does not cost the whole
  // schedule.
  tree.file("show/xlights.xschedule",
            "<PlayList Name=\"M\xff\"><PlayListStep Name=\"A\"><PLIFSEQ FSEQFile=\"a.fseq\"/></PlayListStep></PlayList>");
  const auto steps = read_xschedule_playlists(tree.show());
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(*steps, (std::vector<XScheduleStep>{{"M\uFFFD", "A", {seq("a.fseq")}}}));
}

// Stored paths point to folders of another machine, so files are found again by name below the
// show folder or in a media folder. The result follows step order, without repeats.
TEST(XSchedulePlaylist, ResolvesStepsToMediaFiles) {
  ShowTree tree;
  tree.file("show/Audio/Intro Music.mp3");
  tree.file("show/Audio/Carol (Remix).mp3");
  tree.file("media/Thriller.mp3");
  // Exists on disk, so that its step is skipped for the kind of file and not for its absence.
  tree.file("show/notes.txt");
  // The Jingle step names no audio, so its media name has to come from inside this sequence file,
  // where it is stored with an old folder that must be cut off.
  test::fseq_naming("C:\\Old\\Jingle Bells.mp3").write(tree.show() / "Jingle Bells.fseq");
  tree.file("show/Audio/Jingle Bells.mp3");
  test::fseq_naming("Intro Music.mp3").write(tree.show() / "Again.fseq");
  const std::vector<XScheduleStep> steps{
      {"P", "Intro", {audio("C:\\xLights\\Audio\\Intro Music.mp3")}},
      {"P", "Jingle", {seq("C:\\xLights\\Jingle Bells.fseq")}},
      {"P", "Carol", {seq("C:\\xLights\\Carol.fseq", "C:\\xLights\\Audio\\Carol (Remix).mp3")}},
      {"P", "Again", {seq("Again.fseq")}},  // same media name as the first step: listed once
      {"P", "Notes", {audio("notes.txt"), audio("Missing.mp3")}},
      {"H", "Thriller", {audio("D:\\Halloween\\Thriller.mp3")}},
  };
  const fs::path media[] = {tree.media()};
  log::ScopedCapture capture;
  const ShowMediaList got = resolve_audio_steps(steps, tree.show(), media);
  // Four entries from six steps: Again repeats a name already listed, and neither file of Notes
  // can be used. Carol.fseq is not in the tree at all, yet its step resolves because the item
  // names its audio itself.
  const ShowMediaList want{
      {"Intro Music.mp3", tree.show() / "Audio/Intro Music.mp3"},
      {"Jingle Bells.mp3", tree.show() / "Audio/Jingle Bells.mp3"},
      {"Carol (Remix).mp3", tree.show() / "Audio/Carol (Remix).mp3"},
      {"Thriller.mp3", tree.media() / "Thriller.mp3"},
  };
  EXPECT_TRUE(same_show_media(got, want));
  const auto skipped = capture.with_message("audio step's file not found; skipping");
  // One line for notes.txt and one for Missing.mp3, in item order. The assertion guards the two
  // indexed reads below.
  ASSERT_EQ(skipped.size(), 2u);  // a text file is no media file
  EXPECT_EQ(skipped[0].field("audio"), "notes.txt");
  EXPECT_EQ(skipped[1].level, log::Level::debug);
  // Intro Music, Jingle Bells and Carol are all found away from their stored paths, yet the call
  // reports this once and not for each file.
  EXPECT_EQ(capture.count("some show files were found under the show folder instead of their stored paths"), 1u);
}

}  // namespace
}  // namespace lw::multisync
