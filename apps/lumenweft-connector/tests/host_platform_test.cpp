/*
 * Runs `lw::app::read_host_platform` against computers made up from a table. A row lists files to
 * write below a temporary root, then the os, model and vendor expected back; the single test body
 * builds that tree, reads it and compares.
 */
#include "lw/app/host_platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "lw/test_support/temp_dir.hpp"

namespace {

using lw::uplink::PlayerPlatform;

struct HostPlatformCase {
  const char* name;
  // Paths must be relative: joining an absolute one with `/` would drop the temporary root and
  // write to the real path.
  std::map<std::string, std::string> files;  // path below the root, content
  std::optional<std::string> os, model, vendor;
};
// gtest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const HostPlatformCase& c, std::ostream* os) { *os << c.name; }

class HostPlatformTable : public testing::TestWithParam<HostPlatformCase> {};

TEST_P(HostPlatformTable, ReadsWhatTheComputerSaysOfItself) {
  const HostPlatformCase& row = GetParam();
  lw::test_support::TempDir root;
  for (const auto& [path, content] : row.files) {
    std::filesystem::create_directories((root.path() / path).parent_path());
    // Binary mode keeps newlines and NUL bytes as given, and the temporary stream closes at the
    // semicolon, so the content is on disk before the read.
    std::ofstream(root.path() / path, std::ios::binary) << content;
  }
  const std::optional<PlayerPlatform> read = lw::app::read_host_platform(root.path());
  // A row that expects nothing wants no platform at all, not one with three empty fields.
  if (!row.os && !row.model && !row.vendor) {
    EXPECT_FALSE(read.has_value());
    return;
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->os, row.os);
  EXPECT_EQ(read->model, row.model);
  EXPECT_EQ(read->name, row.vendor);
}

// Holds both names, so the row that uses it shows PRETTY_NAME winning over NAME.
const std::string kDebianRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";

// The Raspberry Pi model is 30 characters plus a NUL; the explicit length 31 keeps the NUL in the
// file, and the expected text lacks it. Without PRETTY_NAME, NAME and VERSION are joined by a
// space. The oversized file is 5016 bytes and begins with a good PRETTY_NAME, so the expected
// nullopt shows it is dropped whole, not read in part.
INSTANTIATE_TEST_SUITE_P(
    Computers, HostPlatformTable,
    testing::Values(
        HostPlatformCase{"RaspberryPi",
                         {{"etc/os-release", kDebianRelease},
                          {"proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)}},
                         "Debian GNU/Linux 12 (bookworm)", "Raspberry Pi 4 Model B Rev 1.4", std::nullopt},
        HostPlatformCase{"PcWithFirmwareNames",
                         {{"usr/lib/os-release", "NAME=Fedora\nPRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\n"},
                          {"sys/class/dmi/id/product_name", "ThinkPad T14 Gen 3\n"},
                          {"sys/class/dmi/id/sys_vendor", "LENOVO\n"}},
                         "Fedora Linux 40 (Workstation Edition)", "ThinkPad T14 Gen 3", "LENOVO"},
        HostPlatformCase{"FirmwarePlaceholdersAreNotNames",
                         {{"etc/os-release", "NAME=\"Ubuntu\"\nVERSION=\"24.04 LTS (Noble Numbat)\"\n"},
                          {"sys/class/dmi/id/product_name", "To be filled by O.E.M.\n"},
                          {"sys/class/dmi/id/sys_vendor", "System manufacturer\n"}},
                         "Ubuntu 24.04 LTS (Noble Numbat)", std::nullopt, std::nullopt},
        HostPlatformCase{"EscapedQuotesInTheName",
                         {{"etc/os-release", "PRETTY_NAME=\"My \\\"Show\\\" Box\"\n"}},
                         "My \"Show\" Box", std::nullopt, std::nullopt},
        HostPlatformCase{"LongTextKeptTo128Characters",
                         {{"etc/os-release", "PRETTY_NAME=" + std::string(200, 'x') + "\n"}},
                         std::string(128, 'x'), std::nullopt, std::nullopt},
        HostPlatformCase{"OversizedFileIsNotRead",
                         {{"etc/os-release", "PRETTY_NAME=Big\n" + std::string(5000, '#')}},
                         std::nullopt, std::nullopt, std::nullopt},
        HostPlatformCase{"NothingKnown", {}, std::nullopt, std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<HostPlatformCase>& info) { return std::string(info.param.name); });

}  // namespace
