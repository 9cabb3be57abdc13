/*
 * Checks the readers of ALSA's proc-style status and hw_params text, first on literal strings and
 * then on a folder tree built in a temporary directory. The tree tests go the way a caller does:
 * find the one running playback substream, then read its files from the folder returned. Nothing
 * here needs a sound card.
 */
#include "lw/fpp/alsa.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Has padded keys, a negative delay and a line the parser does not need (owner_pid), so the tests
// cover those too.
const std::string kRunning = "state: RUNNING\nowner_pid   : 1\ntstamp      : 1.5\ndelay       : -256\nhw_ptr      : 9\n";
const std::string kStopped = "state: SETUP\ntstamp: 0\ndelay: 0\nhw_ptr: 0\n";

TEST(AlsaStatus, ParsesTheFields) {
  EXPECT_EQ(parse_pcm_status(kRunning), (PcmStatus{1.5, -256, 9, true}));
  EXPECT_EQ(parse_pcm_status("state: RUNNING   \ntstamp: inf\ndelay: +1\nhw_ptr: +2\n")->running, true);
  // A missing field or a malformed number gives no status at all, whereas a state other than the
  // exact "RUNNING" is a good status with running false.
  EXPECT_FALSE(parse_pcm_status("tstamp: 1\ndelay: 0\nhw_ptr: 0\n").has_value());
  EXPECT_FALSE(parse_pcm_status("state: RUNNING\ntstamp: 1\ndelay: 0\nhw_ptr: -1\n").has_value());
  EXPECT_FALSE(parse_pcm_status("state: RUNNING\ntstamp: 1\ndelay: -\nhw_ptr: 1\n").has_value());
  EXPECT_FALSE(parse_pcm_status("state: RUNNING\ntstamp: x\ndelay: 0\nhw_ptr: 1\n").has_value());
  EXPECT_FALSE(parse_pcm_status("state: running\ntstamp: 1\ndelay: 0\nhw_ptr: 1\n")->running);
  // The first line with the key wins, and a key with nothing after its colon gives an empty text,
  // not an absent one.
  EXPECT_EQ(proc_value("a: 1\n a : 2\n", "a"), "1");
  EXPECT_EQ(proc_value("no colon\nb:\n", "b"), "");
}

TEST(AlsaHwParams, FirstDigitsAndValidity) {
  EXPECT_EQ(parse_hw_params("rate: 44100 (44100/1)\nperiod_size: 1024\nbuffer_size: 4096\n"),
            (HwParams{true, 44100, 1024, 4096}));
  EXPECT_FALSE(parse_hw_params("rate: 48000\nperiod_size: 0\nbuffer_size: 4096\n").valid);
  EXPECT_FALSE(parse_hw_params("rate: 48000\nperiod_size: 1\n").valid);
  EXPECT_EQ(first_digits_u32("x48000 (48000/1)"), 48000u);
  // 4294967296 is 2^32, one more than a 32-bit value holds; it is refused rather than wrapped to
  // 0.
  EXPECT_EQ(first_digits_u32("4294967296"), std::nullopt);
  EXPECT_EQ(first_digits_u32("none"), std::nullopt);
}

// Each test gets a new fixture and with it an empty tree of its own.
class AlsaTree : public ::testing::Test {
 protected:
  test_support::TempDir root;
  std::filesystem::path sub(const std::string& card, const std::string& device, const std::string& s) {
    return root.path() / card / device / s;
  }
};

TEST_F(AlsaTree, TheOneRunningPlaybackSubstream) {
  put(sub("card0", "pcm0p", "sub0") / "status", kRunning);
  put(sub("card0", "pcm0p", "sub1") / "status", kStopped);
  put(sub("card0", "pcm0c", "sub0") / "status", kRunning);  // capture: never looked into
  put(sub("cards", "pcm0p", "sub0") / "status", kRunning);  // not a card folder
  put(sub("card0", "pcm0p", "sub0") / "hw_params", "rate: 48000 (48000/1)\nperiod_size: 940\nbuffer_size: 3760\n");
  auto found = read_alsa_pcm_status(root.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, sub("card0", "pcm0p", "sub0"));
  EXPECT_EQ(read_hw_params(*found), (HwParams{true, 48000, 940, 3760}));
  EXPECT_EQ(read_pcm_status(*found)->delay, -256);
}

TEST_F(AlsaTree, TwoRunningOrNoneGiveNothing) {
  EXPECT_FALSE(read_alsa_pcm_status(root.path() / "missing").has_value());
  put(sub("card0", "pcm0p", "sub0") / "status", kStopped);
  EXPECT_FALSE(read_alsa_pcm_status(root.path()).has_value());
  // Overwrites the stopped status from above, so that together with card1 exactly two substreams
  // are running.
  put(sub("card0", "pcm0p", "sub0") / "status", kRunning);
  put(sub("card1", "pcm3p", "sub0") / "status", kRunning);
  EXPECT_FALSE(read_alsa_pcm_status(root.path()).has_value());
  EXPECT_FALSE(read_hw_params(root.path() / "nothing").valid);
}

}  // namespace
}  // namespace lw::fpp
