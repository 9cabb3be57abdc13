#include "lw/fakes/browser_certificate.hpp"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace lw::fakes {

namespace {

// Deleter built from an OpenSSL free function given as a template argument, so the owning pointers
// below carry no function pointer of their own.
template <class T, void (*Free)(T*)>
struct BrowserCertFree {
  void operator()(T* p) const noexcept { Free(p); }
};
using BrowserCertKey = std::unique_ptr<EVP_PKEY, BrowserCertFree<EVP_PKEY, EVP_PKEY_free>>;
using BrowserCertX509 = std::unique_ptr<X509, BrowserCertFree<X509, X509_free>>;
using BrowserCertExt = std::unique_ptr<X509_EXTENSION, BrowserCertFree<X509_EXTENSION, X509_EXTENSION_free>>;

// unique_ptr skips its deleter for a null pointer, so a failed fopen does not lead to
// fclose(nullptr).
struct BrowserCertFile {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Builds an extension from OpenSSL's text syntax and appends it (-1 means at the end).
// X509_add_ext stores a copy, so ext is still owned and freed here. The certificate is passed as
// both issuer and subject because it signs itself.
bool browser_cert_add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  BrowserCertExt ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::expected<BrowserCertificate, std::string> make_browser_certificate(const std::filesystem::path& folder,
                                                                        std::chrono::hours validity) {
  BrowserCertKey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(std::string("browser certificate: key generation failed"));
  BrowserCertX509 cert(X509_new());
  if (!cert) return std::unexpected(std::string("browser certificate: out of memory"));
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(validity).count());
  const long day = 24 * 3600;
  // This points into the certificate and is not freed separately; entries added through it change
  // the subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the subject must have its CN before it is copied as the issuer, and the
  // signature comes last because it covers the other fields. The period starts a day in the past
  // to tolerate clock differences, and the end is moved back by the same day so the total length
  // stays equal to validity: 336 hours gives one day back and 13 days ahead. A validity of 24
  // hours or less is therefore already over at creation.
  const bool built = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                     ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                     X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day) != nullptr &&
                     X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds - day) != nullptr &&
                     X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
                     X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
                     browser_cert_add_ext(cert.get(), NID_subject_alt_name, "IP:127.0.0.1") &&
                     browser_cert_add_ext(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                     X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return std::unexpected(std::string("browser certificate: signing failed"));

  BrowserCertificate out;
  out.files.certificate = (folder / "browser-cert.pem").string();
  out.files.private_key = (folder / "browser-cert.key").string();
  std::unique_ptr<std::FILE, BrowserCertFile> cert_file(std::fopen(out.files.certificate.c_str(), "w"));
  std::unique_ptr<std::FILE, BrowserCertFile> key_file(std::fopen(out.files.private_key.c_str(), "w"));
  // The null cipher writes the key without a passphrase, so a server can load it unattended.
  if (!cert_file || !key_file || PEM_write_X509(cert_file.get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected("browser certificate: cannot write into " + folder.string());
  }

  // The digest covers the DER encoding, not the PEM text in the file. SHA-256 gives 32 bytes,
  // hence 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1) {
    return std::unexpected(std::string("browser certificate: digest failed"));
  }
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out.sha256_hex.push_back(hex[digest[i] >> 4]);
    out.sha256_hex.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace lw::fakes
