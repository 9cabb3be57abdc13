#pragma once
// The request step pairing and auto-provisioning share: one JSON POST raced
// against the run's cancellation, and the limits of the answers they read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/net/http_client.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/provision/credentials.hpp"
#include "lw/provision/exchange.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/record.hpp"

namespace lw::provision::detail {

// The answers read here are a few hundred bytes; anything far beyond is not
// an answer.
inline constexpr wire::ParseLimits kAnswerLimits{.max_bytes = kMaxExchangeAnswerBytes, .max_elements = 4096};

// Parses one answer within kAnswerLimits and reads it as the record `name`,
// whose fields `declare(reader, record)` binds.
template <class T, class Declare>
std::expected<T, wire::ReadError> read_answer(std::string_view json, std::string_view name, Declare declare) {
  auto value = wire::parse(json, kAnswerLimits);
  if (!value) return std::unexpected(std::move(value.error()));
  T record;
  wire::RecordReader reader(name);
  declare(reader, record);
  auto done = reader.read(*value);
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// The text without any of its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view text) noexcept;

// POST of `body` as application/json (with "Authorization: Bearer {bearer}"
// when given), its answer capped at kMaxExchangeAnswerBytes. Nullopt when
// `cancel` fired first: the request is then abandoned.
boost::asio::awaitable<std::optional<net::HttpResult>> post_json(net::HttpClientPtr client, std::string url,
                                                                 std::string body,
                                                                 std::optional<std::string> bearer,
                                                                 core::CancelToken cancel);

// Runs `save` with the two texts on the runtime's blocking pool (file work
// never runs on the runtime's own threads) and waits for its result.
boost::asio::awaitable<std::expected<void, std::string>> save_on_pool(core::BlockingPool& pool, CredentialSaver save,
                                                                      std::string device_token,
                                                                      std::string display_id);

// A failure while the answer's body arrived (as opposed to reaching the peer).
bool is_body_failure(const net::HttpError& error) noexcept;

}  // namespace lw::provision::detail
