/*
 * Finds headers by case-blind name, builds JSON and plain-text responses, and turns a request body
 * into a wire::Value or a ready refusal. The JSON helpers all end in json_response, which sets the
 * content type and serializes the value. read_json_body hands back its refusal as the error side
 * of the result, so a caller can return it unchanged.
 */
#include "lw/webui/http.hpp"

#include <utility>

#include "lw/core/text.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::webui {
namespace {

// The first match wins when a name is repeated. The pointer leads into the vector, so it holds
// only while the headers stay unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (core::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

constexpr std::string_view kJsonType = "application/json";

}  // namespace

const std::string* Request::header(std::string_view name) const { return find_header(headers, name); }
const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

// A view into `target`. With no '?', find gives npos and substr keeps the whole text; "/logs?n=5"
// gives "/logs".
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

Response json_response(std::uint16_t status, const wire::Value& value, bool sorted) {
  wire::Writer writer;
  if (sorted) {
    writer.value_sorted(value);
  } else {
    writer.value(value);
  }
  return Response{status, {{"Content-Type", std::string(kJsonType)}}, writer.take()};
}

Response text_response(std::uint16_t status, std::string_view text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(text)};
}

wire::Value object(std::vector<wire::Member> members) { return wire::Value(wire::Object(std::move(members))); }

Response error_json(std::uint16_t status, std::string_view text) {
  return json_response(status, object({{"error", wire::Value(text)}}));
}

Response message_response(std::string_view text, std::uint16_t status) {
  return json_response(status, object({{"message", wire::Value(text)}}));
}

wire::Value success_body() { return object({{"status", wire::Value("success")}}); }
Response success_response() { return json_response(200, success_body()); }

bool is_json_content_type(std::string_view content_type) {
  // Parameters are cut off first: "Application/JSON ; charset=utf-8" becomes "application/json "
  // and then loses its trailing blank.
  std::string type = core::ascii_lower(content_type.substr(0, content_type.find(';')));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && blank(type.back())) type.pop_back();
  std::size_t start = 0;
  while (start < type.size() && blank(type[start])) ++start;
  std::string_view t = std::string_view(type).substr(start);
  if (t == kJsonType) return true;
  constexpr std::string_view app = "application/";
  constexpr std::string_view suffix = "+json";
  // The strict size test wants a name between the two parts: "application/+json" has exactly 12 +
  // 5 characters and is refused, "application/problem+json" passes.
  return t.starts_with(app) && t.size() > app.size() + suffix.size() && t.ends_with(suffix);
}

std::expected<wire::Value, Response> read_json_body(const Request& request) {
  const std::string* type = request.header("content-type");
  if (type == nullptr || !is_json_content_type(*type))
    return std::unexpected(text_response(415, "Expected request with `Content-Type: application/json`"));
  // Checked before parsing, so an oversized body costs no parse.
  if (request.body.size() > kMaxBodyBytes)
    return std::unexpected(text_response(413, "Failed to buffer the request body: length limit exceeded"));
  // The byte cap holds the element count well below this; it only bounds
  // what a body of many tiny values may cost.
  const wire::ParseLimits limits{.max_bytes = kMaxBodyBytes, .max_elements = kMaxBodyBytes / 2};
  auto parsed = wire::parse(request.body, limits);
  if (!parsed)
    return std::unexpected(text_response(400, "Failed to parse the request body as JSON: " + parsed.error().text()));
  return std::move(*parsed);
}

Response body_shape_refusal(std::string_view message) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(message));
}

}  // namespace lw::webui
