// Fuzzes the inbound frame reader with whole control messages. Any input
// either reads to one message or gives one error with a message; the reader
// agrees with the plain JSON reader on what is syntax; a message read names
// the type its frame carries; a play directive written back reads back to the
// same directive.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lw/fpp/directive.hpp"
#include "lw/uplink/inbound.hpp"
#include "lw/wire/parse.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lw_uplink_fuzz: broken invariant: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = lw::uplink::parse_control_message(text);
  auto document = lw::uplink::parse_json_document(text);
  if (!message) {
    check(!message.error().message.empty(), "an error has a message");
    (void)message.error().text();
    if (!document) {
      check(document.error().position.has_value(), "a syntax error has a position");
    }
    return 0;
  }
  check(document.has_value(), "a readable message is a readable document");
  const lw::wire::Value* type = document->is_object() ? document->find("type") : nullptr;
  check(type != nullptr && type->is_string(), "a message has its type tag");
  check(type->as_string() == lw::uplink::message_type(*message), "the message is of its tag's type");
  if (const auto* directive = std::get_if<lw::uplink::SourcePlayDirective>(&*message)) {
    if (const auto* play = std::get_if<lw::fpp::PlayDirective>(&directive->action)) {
      auto again = lw::wire::parse(lw::fpp::to_json(*play), lw::uplink::kControlFrameLimits);
      check(again.has_value(), "a written directive parses");
      auto reread = lw::fpp::read_play_directive(*again);
      check(reread.has_value() && *reread == *play, "a written directive reads back the same");
    }
  }
  return 0;
}
