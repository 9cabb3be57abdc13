/*
 * Asks a site by HTTP POST to use the legacy or the v2 protocol and reads back what it answered.
 * One attempt checks the settings, builds the address and body, races the request against a time
 * limit, and ends in a SwitchOutcome or in one of three errors: a missing setting, a status
 * outside 2xx, or a transport text. The retrying form repeats whole attempts one after another and
 * looks at the error's kind and status to decide whether to go on.
 */
#include "lw/switch/switch.hpp"

#include <array>
#include <optional>
#include <utility>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/unicode.hpp"
#include "lw/net/http_client.hpp"
#include "lw/net/status_text.hpp"
#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"

namespace lw::protocol_switch {

namespace asio = boost::asio;

namespace {

// The byte limit caps both the HTTP response and the parser, so a body the client lets through is
// not then too long to parse.
constexpr wire::ParseLimits kOutcomeLimits{.max_bytes = 64 * 1024, .max_elements = 10'000};

std::expected<SwitchOutcome, SwitchError> transport(std::string text) {
  return std::unexpected(SwitchError(switch_error::Transport{std::move(text)}));
}

}  // namespace

// Any value other than Legacy gives "v2". The view refers to a literal, so it stays valid for any
// caller.
std::string_view protocol_word(SiteProtocol protocol) { return protocol == SiteProtocol::Legacy ? "legacy" : "v2"; }

// The last branch takes whatever is neither of the first two, so a new kind of error needs its own
// branch above it, or std::get throws.
std::string switch_error_text(const SwitchError& error) {
  if (const auto* missing = std::get_if<switch_error::MissingConfig>(&error)) {
    return "missing configuration: " + std::string(missing->name);
  }
  if (const auto* status = std::get_if<switch_error::Status>(&error)) {
    return "switch route returned " + net::status_with_reason(status->status) + ": " + status->body;
  }
  return "transport error: " + std::get<switch_error::Transport>(error).text;
}

// Nothing is escaped here: protocol_word yields just two plain words, which need none.
std::string switch_request_body(SiteProtocol protocol) {
  return R"({"protocol":")" + std::string(protocol_word(protocol)) + R"("})";
}

std::expected<SwitchOutcome, std::string> read_switch_outcome(std::string_view body) {
  auto parsed = wire::parse(body, kOutcomeLimits);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(wire::invalid_type(*parsed, "struct SwitchOutcome").text());
  // The order is that of SwitchOutcome's fields, because the result is built from found[0] to
  // found[2] by position.
  static constexpr std::array<std::string_view, 3> kNames{"protocol", "connector_id", "display_id"};
  std::array<std::optional<std::string>, 3> found;
  for (const wire::Member& member : parsed->as_object()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // A member with another name matches no entry and is ignored, so the site may add fields.
      if (member.name != kNames[i]) continue;
      // Checked before the type, so a repeated name is refused even when both values agree.
      if (found[i]) return std::unexpected(wire::duplicate_field(kNames[i]).text());
      if (!member.value.is_string()) return std::unexpected(wire::invalid_type(member.value, "a string").text());
      found[i] = member.value.as_string();
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!found[i]) return std::unexpected(wire::missing_field(kNames[i]).text());
  }
  return SwitchOutcome{std::move(*found[0]), std::move(*found[1]), std::move(*found[2])};
}

// The strings are taken by value so that the coroutine owns them while suspended; the time source
// is a reference and must outlive the call.
asio::awaitable<std::expected<SwitchOutcome, SwitchError>> switch_protocol(std::string site_url, std::string token,
                                                                          SiteProtocol protocol,
                                                                          core::TimeSource& time) {
  // Trimming serves the blank check alone: the token is later sent with its spaces. With both
  // settings blank, site_url is the one reported.
  if (core::trim_white_space(site_url).empty()) {
    co_return std::unexpected(SwitchError(switch_error::MissingConfig{"site_url"}));
  }
  if (core::trim_white_space(token).empty()) {
    co_return std::unexpected(SwitchError(switch_error::MissingConfig{"token"}));
  }
  std::string address = site_url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/api/connector/switch";

  auto client = net::build_http_client(kSwitchTimeout);
  if (!client) co_return transport(client.error().message);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = switch_request_body(protocol);
  request.max_response_bytes = kOutcomeLimits.max_bytes;
  // The limit also runs on the injected clock, so that a site that never
  // answers is tested without waiting.
  auto sending = (*client)->async_send(std::move(request));
  auto expiry = core::on_sleep(time, kSwitchTimeout);
  auto raced = core::first_of<"answer", "expired">(std::move(sending), std::move(expiry));
  auto ended = co_await std::move(raced);
  // The text spells the limit out, so it has to change together with kSwitchTimeout.
  if (ended.is<"expired">()) co_return transport("no answer within 10 s");
  net::HttpResult& answer = ended.get<"answer">();
  if (!answer) co_return transport(answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(SwitchError(switch_error::Status{answer->status, std::move(answer->body)}));
  }
  // A 2xx answer with an unreadable body becomes a transport error, which the retry loop repeats.
  auto outcome = read_switch_outcome(answer->body);
  if (!outcome) co_return transport("bad response body: " + outcome.error());
  co_return std::move(*outcome);
}

// The attempts include the first. With 3, the waits are 500 ms and 1000 ms, and the third failure
// is returned without a wait.
asio::awaitable<std::expected<SwitchOutcome, SwitchError>> switch_protocol_with_retry(
    std::string site_url, std::string token, SiteProtocol protocol, std::uint32_t attempts, core::TimeSource& time) {
  const std::uint32_t tries = attempts == 0 ? 1 : attempts;
  for (std::uint32_t n = 1;; ++n) {
    // The strings are copied for each attempt, since the next one needs them again.
    auto pending = switch_protocol(site_url, token, protocol, time);
    std::expected<SwitchOutcome, SwitchError> result = co_await std::move(pending);
    if (result) co_return result;
    const auto* status = std::get_if<switch_error::Status>(&result.error());
    // The site refused the request itself: a repeat would be refused too.
    if (status != nullptr && status->status >= 400 && status->status <= 499) co_return result;
    if (n >= tries) co_return result;
    auto wait = time.sleep_for(std::chrono::milliseconds(500) * n);
    co_await std::move(wait);
  }
}

}  // namespace lw::protocol_switch
