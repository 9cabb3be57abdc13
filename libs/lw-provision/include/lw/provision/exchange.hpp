#pragma once
// The answer of the credential exchange (POST /device/authority-token), which
// turns the long-lived device token into a session credential, and the HTTP
// client that the exchange and auto-provisioning share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lw/net/http_client.hpp"
#include "lw/wire/error.hpp"

namespace lw::provision {

// Lifetime of the session credential when the answer names none: one day.
inline constexpr std::uint64_t kDefaultExpiresInSecs = 86400;

struct ExchangeBundle {
  std::string token;          // the session credential
  std::string authority_url;  // the session endpoint it is valid for
  std::string display_id;
  std::string connector_id;
  std::optional<std::string> owner_email;  // kept as sent (null: absent)
  std::uint64_t expires_in = kDefaultExpiresInSecs;  // seconds
  std::optional<std::string> display_name;  // kept as sent (null: absent)
  friend bool operator==(const ExchangeBundle&, const ExchangeBundle&) = default;
};

// Largest exchange answer read; a bundle is a few hundred bytes.
inline constexpr std::size_t kMaxExchangeAnswerBytes = 64 * 1024;

// Reads one whole JSON document (only white space may follow it) as an
// ExchangeBundle, strictly: the four texts are required strings, the two
// optional texts accept a string or null, `expires_in` a u64 (absent: one
// day); other keys are skipped; a key given twice is refused.
[[nodiscard]] std::expected<ExchangeBundle, wire::ReadError> read_exchange_bundle(std::string_view json);

// The answer written as the service sends it (optional texts left out when
// absent); read_exchange_bundle reads it back to the same value.
std::string write_exchange_bundle(const ExchangeBundle& bundle);

// The body of the exchange request: {"device_token":"..."} written compactly.
std::string write_exchange_request(std::string_view device_token);

// Whole-request time-out of the exchange and auto-provisioning client.
inline constexpr std::uint64_t kProvisionTimeoutSecs = 10;

// A new client from the shared builder with a 10 s whole-request time-out,
// or "http client: {builder's message}".
[[nodiscard]] std::expected<net::HttpClientPtr, std::string> provision_http_client();

}  // namespace lw::provision
