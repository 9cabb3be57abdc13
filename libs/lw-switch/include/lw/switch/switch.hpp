#pragma once
// The protocol switch: one POST to the site's /api/connector/switch saying
// whether the classic protocol ("legacy") or the current one ("v2") serves
// this connector's display, and a retrying form. Nothing is kept between
// calls; every call builds its own HTTP client. Nothing is logged here:
// callers log the texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"

namespace lw::protocol_switch {

enum class SiteProtocol : std::uint8_t { Legacy, V2 };

// "legacy" or "v2".
std::string_view protocol_word(SiteProtocol protocol);

// The site's answer.
struct SwitchOutcome {
  std::string protocol;
  std::string connector_id;
  std::string display_id;
  friend bool operator==(const SwitchOutcome&, const SwitchOutcome&) = default;
};

namespace switch_error {
// A blank setting, "site_url" or "token"; nothing was sent.
struct MissingConfig {
  std::string_view name;
};
// An answer outside 200-299, with its whole body.
struct Status {
  unsigned status = 0;
  std::string body;
};
// No usable answer: the client, the connection, the time-out, the body, or
// a 2xx body that is not a SwitchOutcome ("bad response body: ...").
struct Transport {
  std::string text;
};
}  // namespace switch_error
using SwitchError = std::variant<switch_error::MissingConfig, switch_error::Status, switch_error::Transport>;

// "missing configuration: token", "switch route returned 401 Unauthorized:
// {body}", "transport error: {text}".
std::string switch_error_text(const SwitchError& error);

// The request body: {"protocol":"legacy"} or {"protocol":"v2"}.
std::string switch_request_body(SiteProtocol protocol);

// Reads a 2xx answer: an object whose `protocol`, `connector_id` and
// `display_id` are strings, each exactly once; other members are ignored.
[[nodiscard]] std::expected<SwitchOutcome, std::string> read_switch_outcome(std::string_view body);

inline constexpr std::chrono::seconds kSwitchTimeout{10};

// One request, never retried. `token` is sent as it is after "Bearer ". The
// 10 s limit runs on `time`.
[[nodiscard]] boost::asio::awaitable<std::expected<SwitchOutcome, SwitchError>> switch_protocol(std::string site_url,
                                                                                 std::string token,
                                                                                 SiteProtocol protocol,
                                                                                 core::TimeSource& time);

// Up to `attempts` requests (0 counts as 1), waiting 500 ms x try between
// them; a 4xx answer is returned at once. The first success or the last
// failure.
[[nodiscard]] boost::asio::awaitable<std::expected<SwitchOutcome, SwitchError>> switch_protocol_with_retry(
    std::string site_url, std::string token, SiteProtocol protocol, std::uint32_t attempts, core::TimeSource& time);

}  // namespace lw::protocol_switch
