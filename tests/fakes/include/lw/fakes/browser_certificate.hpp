#pragma once
// A self-signed certificate that browsers accept by its hash instead of a
// chain (WebTransport's `serverCertificateHashes`): ECDSA P-256, valid for
// at most 14 days, made fresh at run time because a committed one would
// expire.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "lw/fakes/certs.hpp"

namespace lw::fakes {

struct BrowserCertificate {
  CertificateFiles files;  // PEM certificate and unencrypted PEM key
  std::string sha256_hex;  // SHA-256 of the certificate's DER, lower-case hex
};

// Writes "browser-cert.pem" and "browser-cert.key" into `folder` (which
// exists): CN and subjectAltName 127.0.0.1, valid from a day ago for
// `validity` in all. An error text when OpenSSL fails.
std::expected<BrowserCertificate, std::string> make_browser_certificate(
    const std::filesystem::path& folder, std::chrono::hours validity = std::chrono::hours(24 * 10));

}  // namespace lw::fakes
