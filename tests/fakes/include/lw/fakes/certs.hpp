#pragma once
// Paths of the test certificates, generated at build time into the build
// folder (PEM). The same paths are also compile definitions of every target
// that links lw_fakes: LW_TEST_CA_FILE, LW_TEST_SERVER_CERT_FILE, ...
#include <string>

namespace lw::fakes {

// The CA that tests trust; it issued the "trusted" and "wrong_host" certificates.
std::string test_ca_file();
// A CA that nothing trusts; it issued the "untrusted" certificate.
std::string untrusted_ca_file();
// The text of a PEM file (one of the above), for clients that take roots as
// text; empty when it cannot be read.
std::string pem_text(const std::string& path);

struct CertificateFiles {
  std::string certificate;  // PEM chain (the leaf)
  std::string private_key;  // PEM, unencrypted
};
// Valid for localhost, 127.0.0.1 and ::1; issued by the test CA.
CertificateFiles trusted_server_files();
// Valid only for "wrong.host.invalid"; issued by the test CA.
CertificateFiles wrong_host_server_files();
// Valid for localhost, 127.0.0.1 and ::1; issued by the untrusted CA.
CertificateFiles untrusted_server_files();

}  // namespace lw::fakes
