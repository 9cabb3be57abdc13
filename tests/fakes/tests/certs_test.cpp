#include "lw/fakes/certs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lw::fakes {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TestCertificates, AreGeneratedPemFiles) {
  for (const std::string& path :
       {test_ca_file(), untrusted_ca_file(), trusted_server_files().certificate, wrong_host_server_files().certificate,
        untrusted_server_files().certificate}) {
    EXPECT_TRUE(read_file(path).starts_with("-----BEGIN CERTIFICATE-----")) << path;
  }
  for (const std::string& path :
       {trusted_server_files().private_key, wrong_host_server_files().private_key, untrusted_server_files().private_key}) {
    EXPECT_TRUE(read_file(path).starts_with("-----BEGIN PRIVATE KEY-----")) << path;
  }
}

TEST(TestCertificates, PathsAreAlsoCompileDefinitions) {
  EXPECT_EQ(test_ca_file(), LW_TEST_CA_FILE);
  EXPECT_EQ(untrusted_ca_file(), LW_UNTRUSTED_CA_FILE);
  EXPECT_EQ(trusted_server_files().certificate, LW_TEST_SERVER_CERT_FILE);
  EXPECT_NE(read_file(test_ca_file()), read_file(untrusted_ca_file()));
}

}  // namespace
}  // namespace lw::fakes
