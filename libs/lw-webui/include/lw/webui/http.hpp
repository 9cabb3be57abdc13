#pragma once
// The web UI's own request and reply values. Every route is a plain function
// from a Request to a Response, so routes are tested without sockets; the
// server (server.hpp) converts to and from the wire.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lw/wire/value.hpp"

namespace lw::webui {

// The page's port when the configuration names none ([v2] web_port).
inline constexpr std::uint16_t kDefaultWebPort = 8089;

struct Header {
  std::string name;
  std::string value;
};

// A request as it arrived: method and target exactly as sent, headers in
// their order (a name may repeat), the whole body.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, e.g. "/api/status?x=1"
  std::vector<Header> headers;
  std::string body;
  // The port the request came in on (the listener's own); 0 when the request
  // did not come from the server (tests, tools).
  std::uint16_t local_port = 0;

  // The value of the first header of that name (ASCII case ignored), or
  // nullptr.
  const std::string* header(std::string_view name) const;
  // The target without its query, as sent (no percent-decoding).
  std::string_view path() const;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

// The largest request body the server reads: 2 MiB.
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;
// The largest request head (request line and header fields) the server
// reads: 8 KiB, what common servers take; the page sends under 1 KiB.
inline constexpr std::size_t kMaxHeaderBytes = 8192;

// A JSON reply. `sorted` writes every object's members in ascending byte order
// of their names (the replies built member by member); otherwise the members
// keep the order they were added in.
Response json_response(std::uint16_t status, const wire::Value& value, bool sorted = true);
// A plain-text reply (text/plain; charset=utf-8).
Response text_response(std::uint16_t status, std::string_view text);

// {"error": text} with the given status.
Response error_json(std::uint16_t status, std::string_view text);
// {"message": text} with the given status.
Response message_response(std::string_view text, std::uint16_t status);
// {"status": "success"}.
wire::Value success_body();
Response success_response();

// Content-Type application/json, or application/<anything>+json; parameters
// (";charset=...") and ASCII case are ignored.
bool is_json_content_type(std::string_view content_type);

// Reads a request's body as JSON. Refusals are plain-text replies:
//  415 "Expected request with `Content-Type: application/json`";
//  413 "Failed to buffer the request body: length limit exceeded";
//  400 "Failed to parse the request body as JSON: {parser's message}".
[[nodiscard]] std::expected<wire::Value, Response> read_json_body(const Request& request);
// The 422 reply for a body whose JSON does not fit its record:
// "Failed to deserialize the JSON body into the target type: {message}".
Response body_shape_refusal(std::string_view message);

// The standard reason phrase of an HTTP status code ("Payload Too Large"),
// empty for a code without one.
std::string_view reason_phrase(unsigned status);

// A JSON object value from members (written sorted by json_response).
wire::Value object(std::vector<wire::Member> members);

}  // namespace lw::webui
