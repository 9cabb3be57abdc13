/*
 * Hands out the paths of the test certificates and keys, which come from build-time macros, and
 * reads such a file as text.
 */
#include "lw/fakes/certs.hpp"

#include <fstream>
#include <sstream>

namespace lw::fakes {

std::string test_ca_file() { return LW_TEST_CA_FILE; }
std::string untrusted_ca_file() { return LW_UNTRUSTED_CA_FILE; }

// A file that cannot be opened gives an empty string, not an exception.
std::string pem_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CertificateFiles trusted_server_files() {
  return {LW_TEST_SERVER_CERT_FILE, LW_TEST_SERVER_KEY_FILE};
}
CertificateFiles wrong_host_server_files() {
  return {LW_TEST_WRONG_HOST_CERT_FILE, LW_TEST_WRONG_HOST_KEY_FILE};
}
CertificateFiles untrusted_server_files() {
  return {LW_UNTRUSTED_SERVER_CERT_FILE, LW_UNTRUSTED_SERVER_KEY_FILE};
}

}  // namespace lw::fakes
