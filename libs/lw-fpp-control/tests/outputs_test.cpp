/*
 * Checks the readers and builders behind a player's output, sequence, commit, peer, audio and
 * clock reports, using small files and JSON texts. put_file fills a temporary directory, a reader
 * turns what it finds into an optional value, and a builder turns optional values into a check
 * with a state and a text map. An empty optional means that nothing usable was found, which the
 * cases keep apart from a value of zero. Steps within a test depend on their order, because later
 * ones add to or overwrite the files of earlier ones.
 */
#include "lw/fpp/outputs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next read. Opening it truncates, so a second call replaces the file.
  std::ofstream(path, std::ios::binary) << text;
}

class ChannelOutputs : public ::testing::Test {
 protected:
  test_support::TempDir media;
  std::filesystem::path config() const { return media.path() / "config"; }
  std::optional<OutputSummary> read(bool beagle = false) const { return read_channel_outputs(config(), beagle); }
};

TEST_F(ChannelOutputs, NoFileNoSummaryNoCheck) {
  EXPECT_FALSE(read().has_value());
  EXPECT_FALSE(build_output_check(std::nullopt, std::nullopt, std::nullopt).has_value());
}

TEST_F(ChannelOutputs, OnlyPwm) {
  put_file(config() / "co-pwm.json", R"({"channelOutputs":[{"enabled":1,"channelCount":16}]})");
  auto s = read();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (OutputSummary{.channels = 16, .other = 1}));
  auto c = build_output_check(s, std::nullopt, std::nullopt);
  EXPECT_EQ(c->state, "on");
  // Counters that are zero, such as the pixel ports here, are left out of the detail.
  EXPECT_EQ(c->detail, (DetailMap{{"channels", "16"}, {"other", "1"}}));
}

TEST_F(ChannelOutputs, AllDisabledIsOff) {
  // Four values that do not switch an output on: 0, false, the string "1" and the float 1.0.
  const std::string disabled = R"({"channelOutputs":[{"enabled":0,"channelCount":16},{"enabled":false},{"enabled":"1"},{"enabled":1.0}]})";
  for (const char* f : {"co-universes.json", "co-pixelStrings.json", "channeloutputs.json", "co-other.json", "co-pwm.json"})
    put_file(config() / f, disabled);
  // The files were readable, so there is a summary with 0 channels and the check is "off", not
  // absent.
  auto c = build_output_check(read(), std::nullopt, std::nullopt);
  EXPECT_EQ(c->state, "off");
  EXPECT_EQ(c->detail, (DetailMap{{"channels", "0"}}));
}

TEST_F(ChannelOutputs, UniversesByType) {
  put_file(config() / "co-universes.json", R"({"channelOutputs":[{"universes":[
      {"type":0,"universeCount":4,"channelCount":510},
      {"type":4,"universeCount":4,"channelCount":510},
      {"type":"2","channelCount":"+10"},
      {"type":9,"channelCount":0},
      {"active":"0","type":0,"channelCount":512},
      {"active":false,"type":1,"channelCount":1}]}]})");
  auto s = read();
  ASSERT_TRUE(s.has_value());
  // Type 0 gives 4 × 510 = 2040 channels and 4 E1.31 universes. Type 4 counts its 510 once despite
  // its universeCount. The strings "2" and "+10" are read as numbers. The entry with active "0" is
  // skipped, while the one with active false still adds 1 channel and the fifth E1.31 universe.
  EXPECT_EQ(*s, (OutputSummary{.channels = 2040 + 510 + 10 + 0 + 1, .e131_univ = 4 + 1, .artnet_univ = 1, .ddp = 1, .net_other = 1}));
}

TEST_F(ChannelOutputs, PixelStringsAndBeagleFile) {
  const std::string strings = R"({"channelOutputs":[{"outputs":[
      {"virtualStrings":[{"pixelCount":50,"colorOrder":"RGBW"},{"pixelCount":50}]},
      {"virtualStrings":[{"pixelCount":0}]},
      {"virtualStrings":[{"pixelCount":2,"colorOrder":""},{"pixelCount":1,"colorOrder":"RGBWXY"}]}]}]})";
  put_file(config() / "co-pixelStrings.json", strings);
  auto s = read();
  ASSERT_TRUE(s.has_value());
  // Channels per pixel follow the length of colorOrder: 50 × 4 for RGBW, 50 × 3 where the key is
  // missing, and no more than 4 for the six-letter order. The output with 0 pixels does not count
  // as a port.
  EXPECT_EQ(s->channels, 200u + 150u + 2u + 4u);
  EXPECT_EQ(s->pixel_ports, 2u);
  EXPECT_FALSE(read(true).has_value());  // a Beagle reads co-bbbStrings.json instead
  put_file(config() / "co-bbbStrings.json", R"({"channelOutputs":[{"outputs":[{"virtualStrings":[{"pixelCount":1}]}]}]})");
  EXPECT_EQ(read(true)->channels, 3u);
}

TEST_F(ChannelOutputs, OneBadFileRemovesTheSummary) {
  put_file(config() / "co-pwm.json", R"({"channelOutputs":[{"channelCount":16}]})");
  put_file(config() / "co-universes.json", "{not json");
  EXPECT_FALSE(read().has_value());
  // Valid JSON without any outputs does no harm, unlike the broken text before it.
  put_file(config() / "co-universes.json", "{}");
  ASSERT_TRUE(read().has_value());
  if (::geteuid() != 0) {  // root reads whatever the mode says
    ::chmod((config() / "co-other.json").c_str(), 0);
    put_file(config() / "co-other.json", "{}");
    ::chmod((config() / "co-other.json").c_str(), 0);
    // A file that exists but cannot be opened removes the summary, whereas a missing file is just
    // skipped.
    EXPECT_FALSE(read().has_value());
  }
}

TEST_F(ChannelOutputs, BoardModelChoosesTheStringsFile) {
  put_file(media.path() / "model", "TI AM335x BeagleBone Black");
  EXPECT_TRUE(read_board_model(media.path() / "model"));
  put_file(media.path() / "model", "Raspberry Pi 4");
  EXPECT_FALSE(read_board_model(media.path() / "model"));
  EXPECT_FALSE(read_board_model(media.path() / "none"));
}

// Builds a header with its magic at bytes 0 to 3, the channel count in little-endian order at 10
// to 13 and the step time at 18. For example, 70000 is 0x11170 and becomes 70 11 01 00. The size
// must be at least 14, since those bytes are written without a check.
std::string fseq_header(std::uint32_t channels, std::uint8_t step, std::size_t size = 32) {
  std::string h(size, '\0');
  h.replace(0, 4, "PSEQ");
  h[10] = char(channels & 0xFF), h[11] = char(channels >> 8 & 0xFF), h[12] = char(channels >> 16 & 0xFF),
  h[13] = char(channels >> 24);
  if (size > 18) h[18] = char(step);
  return h;
}

TEST_F(ChannelOutputs, SequenceHeader) {
  const auto dir = media.path() / "sequences";
  put_file(dir / "a.fseq", fseq_header(70000, 25));
  // Twenty bytes still include the step time at 18, so it is the length that gets this one
  // refused.
  put_file(dir / "short.fseq", fseq_header(1, 25, 20));
  put_file(dir / "zero.fseq", fseq_header(1, 0));
  put_file(dir / "bad.fseq", "XSEQ" + fseq_header(1, 25).substr(4));
  EXPECT_EQ(read_sequence_header(dir, "a.fseq"), (SequenceHeader{70000, 25}));
  EXPECT_FALSE(read_sequence_header(dir, "short.fseq"));
  EXPECT_FALSE(read_sequence_header(dir, "zero.fseq"));
  EXPECT_FALSE(read_sequence_header(dir, "bad.fseq"));
  // This path leads to the valid a.fseq, so the refusal comes from the name and not from a missing
  // file.
  EXPECT_FALSE(read_sequence_header(dir, "../sequences/a.fseq"));
  EXPECT_FALSE(read_sequence_header(dir, "sub/a.fseq"));
  EXPECT_FALSE(read_sequence_header(dir, ""));
  ShowFiles files = read_show_files(media.path(), "a.fseq", media.path() / "none");
  EXPECT_FALSE(files.summary.has_value());
  EXPECT_EQ(files.header, (SequenceHeader{70000, 25}));
  // A header and peer counts are enough for "on" without any output summary.
  auto c = build_output_check(std::nullopt, files.header, PeerCounts{1, 0});
  EXPECT_EQ(c->state, "on");
  EXPECT_EQ(c->detail, (DetailMap{{"seq_channels", "70000"}, {"seq_ms", "25"}, {"peers", "1"}, {"remotes", "0"}}));
}

class GitHead : public ::testing::Test {
 protected:
  test_support::TempDir checkout;
  std::filesystem::path git() const { return checkout.path() / ".git"; }
  const std::string commit = "0123456789ABCDEF0123456789abcdef01234567";
  const std::string lower = "0123456789abcdef0123456789abcdef01234567";
};

TEST_F(GitHead, DetachedLooseAndPacked) {
  EXPECT_FALSE(read_git_head(checkout.path()).has_value());
  put_file(git() / "HEAD", commit + "\n");
  EXPECT_EQ(read_git_head(checkout.path()), lower);
  // Only 39 digits are left, too few for a commit.
  put_file(git() / "HEAD", commit.substr(1));
  EXPECT_FALSE(read_git_head(checkout.path()).has_value());
  put_file(git() / "HEAD", "ref: refs/heads/main\n");
  put_file(git() / "packed-refs", "# pack-refs with: peeled\n" + commit + " refs/heads/main\n^" + lower + "\n");
  EXPECT_EQ(read_git_head(checkout.path()), lower);
  // The loose ref wins over the packed one, and 64 digits are accepted as well as 40.
  put_file(git() / "refs" / "heads" / "main", std::string(64, 'B') + "\n");
  EXPECT_EQ(read_git_head(checkout.path()), std::string(64, 'b'));
  put_file(git() / "HEAD", std::string(5000, 'a'));
  EXPECT_FALSE(read_git_head(checkout.path()).has_value());
}

TEST_F(GitHead, BranchesThatCouldLeaveRefsHeads) {
  put_file(git() / "packed-refs", commit + " refs/heads/x\n");
  for (const char* head : {"ref: refs/heads/.hidden", "ref: refs/heads/a//b", "ref: refs/heads/../../x",
                           "ref: refs/heads/", "ref: refs/tags/x", "ref: refs/heads/a:b", "ref: refs/heads/a\\b",
                           "ref: refs/heads/a\x01"}) {
    put_file(git() / "HEAD", head);
    EXPECT_FALSE(read_git_head(checkout.path()).has_value()) << head;
  }
  // The same packed ref resolves under a plain branch name, so the refusals above are due to the
  // names.
  put_file(git() / "HEAD", "ref: refs/heads/x");
  EXPECT_EQ(read_git_head(checkout.path()), lower);
}

TEST(GitHeadFile, DotGitFileIsNoCheckout) {
  test_support::TempDir checkout;
  put_file(checkout.path() / ".git", "gitdir: elsewhere");
  EXPECT_FALSE(read_git_head(checkout.path()).has_value());
}

TEST(MultiSyncPeers, CountsDistinctRemoteHosts) {
  // Hosts "a" and "b" make 2, and the empty and numeric names are dropped. One REMOTE entry is
  // enough to make "a" a remote, although its other entry says player.
  EXPECT_EQ(count_multisync_peers(R"({"systems":[{"hostname":"a","fppModeString":"player"},
      {"hostname":"a","fppModeString":"REMOTE"},{"hostname":"b"},{"hostname":""},{"hostname":5}]})"),
            (PeerCounts{2, 1}));
  // One local entry excludes the host name altogether, including its entry without the mark.
  EXPECT_EQ(count_multisync_peers(R"({"systems":[{"hostname":"me","local":1},{"hostname":"me"}]})"), (PeerCounts{0, 0}));
  EXPECT_FALSE(count_multisync_peers(R"({"systems":{}})").has_value());
  EXPECT_FALSE(count_multisync_peers(R"({})").has_value());
  EXPECT_FALSE(count_multisync_peers("nope").has_value());
  EXPECT_EQ(count_multisync_peers(R"({"Message":"","Status":"OK","respCode":200,"systems":[]})"), (PeerCounts{0, 0}));
}

TEST(AudioCheck, FromCardTypeAndOutput) {
  auto dummy = build_audio_check(" Dummy ", std::nullopt);
  EXPECT_EQ(dummy->state, "off");
  EXPECT_EQ(dummy->detail, (DetailMap{{"card_type", "Dummy"}, {"output", "default"}}));
  EXPECT_FALSE(build_audio_check("", "x").has_value());
  EXPECT_FALSE(build_audio_check(std::nullopt, "x").has_value());
  auto card = build_audio_check(std::string(200, 'c'), " hdmi ");
  EXPECT_EQ(card->state, "on");
  EXPECT_EQ(card->detail.at("card_type"), std::string(128, 'c'));
  EXPECT_EQ(card->detail.at("output"), "hdmi");
}

TEST(ClockCheck, SignedWholePpm) {
  // Halves round away from zero, so 12.5 gives +13. A rate that rounds to zero gets a plus sign,
  // even from -0.4.
  EXPECT_EQ(build_clock_check(12.5)->detail.at("host_rate_ppm"), "+13");
  EXPECT_EQ(build_clock_check(-0.4)->detail.at("host_rate_ppm"), "+0");
  EXPECT_EQ(build_clock_check(12.5)->state, "unknown");
  EXPECT_FALSE(build_clock_check(std::nullopt).has_value());
  EXPECT_FALSE(build_clock_check(NAN).has_value());
}

}  // namespace
}  // namespace lw::fpp
