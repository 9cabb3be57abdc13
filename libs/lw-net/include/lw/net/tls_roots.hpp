#pragma once
// The public root certificates every HTTPS connection of the connector is
// verified against, for components that make their own TLS connections
// (WebSocket, ...) and must trust exactly what the HTTP client trusts.
#include <string_view>

namespace lw::net {

// The built-in roots as PEM text: a snapshot of a public CA bundle embedded
// at build time, so the operating system's store is never consulted.
// Contract: never empty, one or more "-----BEGIN CERTIFICATE-----" blocks;
// the view refers to static storage and stays valid for the whole program
// (also during static destruction); the same text on every call; safe to
// call from any thread. Load it as a whole into the TLS library's trust
// store (e.g. libcurl's CURLOPT_CAINFO_BLOB, OpenSSL's PEM_X509_INFO_read_bio).
std::string_view builtin_roots_pem() noexcept;

}  // namespace lw::net
