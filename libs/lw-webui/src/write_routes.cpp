// The routes that change settings or drive the service link and pairing.
#include <algorithm>
#include <array>
#include <string>

#include "lw/config/save.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/webui/router.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/record.hpp"
#include "log_target.hpp"

namespace lw::webui {
namespace {


// Both the status and the text come from config_save_reply, so the token, network and log level
// handlers answer a failed save in the same way.
Response save_failure(const WebState& state, const config::ConfigWarning& warning) {
  auto [status, text] = config_save_reply(state.config_path, warning);
  return message_response(text, status);
}

// Reads the body and one required text member of the named record; the
// refusal reply on failure.
std::expected<std::string, Response> read_text_member(const Request& request, std::string_view record,
                                                       std::string_view member) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  std::string value;
  // The reader writes into value through the reference given to required, so value holds the
  // member only once read has succeeded. A missing member or one that is not text takes the
  // refusal path below.
  auto read = wire::RecordReader(record).required(member, value).read(*body);
  if (!read) return std::unexpected(body_shape_refusal(read.error().text()));
  return value;
}

// Maps one character of the URL-safe base64 alphabet to its six-bit value: 'A' gives 0, 'a' 26,
// '0' 52. Everything else gives -1, and that includes '=', '+' and '/', so padding must be removed
// before decoding.
int base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Turns a pairing state into the object sent to the page, with the "state" member telling the
// reader which other members to expect. std::visit needs an overload for each alternative, so a
// new pairing state fails to compile until it gets one here.
wire::Value pairing_view(const PairingState& pairing_state, const WebState& state) {
  struct Visitor {
    const WebState& state;
    wire::Value operator()(const pairing::Idle&) const { return object({{"state", wire::Value("idle")}}); }
    wire::Value operator()(const pairing::Requesting&) const {
      return object({{"state", wire::Value("requesting")}});
    }
    wire::Value operator()(const pairing::AwaitingApproval& a) const {
      wire::Object o{{"state", wire::Value("awaiting_approval")},
                     {"user_code", wire::Value(a.user_code)},
                     {"verification_uri_complete", wire::Value(a.verification_uri_complete)}};
      // An expiry of 0 means none is known, so the member is left out rather than sent as a time.
      if (a.expires_at != 0) o.push_back({"expires_at", wire::Value(wire::Number::from_u64(a.expires_at))});
      return wire::Value(std::move(o));
    }
    wire::Value operator()(const pairing::Succeeded& s) const {
      std::optional<LinkSummary> summary;
      // The hooks as a whole or this single hook may be absent; summary then stays empty and the
      // name below remains the display id.
      if (state.link_hooks && state.link_hooks->read_link_summary) summary = state.link_hooks->read_link_summary();
      std::string name = s.display_id;
      // The link may still report another identity than the one just paired, so its display name
      // is used only when both display ids agree.
      if (summary && summary->display_id == s.display_id && summary->display_name) name = *summary->display_name;
      wire::Object o{{"state", wire::Value("succeeded")}, {"display_name", wire::Value(std::move(name))}};
      if (summary && summary->connector_id) o.push_back({"connector_name", wire::Value(*summary->connector_id)});
      return wire::Value(std::move(o));
    }
    wire::Value operator()(const pairing::Failed& f) const {
      return object({{"state", wire::Value("failed")}, {"reason", wire::Value(f.reason)}});
    }
  };
  return std::visit(Visitor{state}, pairing_state);
}

// The view of a connector paired in an earlier process: none unless the
// configuration holds a non-empty device token.
std::optional<wire::Value> paired_status_json(const WebState& state) {
  auto config = config::read_config(state.config_path);
  // A configuration that cannot be read counts as not paired; no error reaches the caller.
  if (!config || !config->device_token || config->device_token->empty()) return std::nullopt;
  std::optional<LinkSummary> summary;
  if (state.link_hooks && state.link_hooks->read_link_summary) summary = state.link_hooks->read_link_summary();
  wire::Object o{{"state", wire::Value("succeeded")}};
  std::optional<std::string> name;
  // The link's display name is used when the configuration names no display id or the same one.
  // With "d1" configured and a link reporting "d2" named "Lobby", the test fails and the next
  // branch shows "d2". The configured id is the last resort, and if that is absent too,
  // display_name is omitted.
  if (summary && summary->display_name && (!config->display_id || summary->display_id == config->display_id)) {
    name = summary->display_name;
  } else if (summary && summary->display_id) {
    name = summary->display_id;
  } else {
    name = config->display_id;
  }
  if (name) o.push_back({"display_name", wire::Value(*name)});
  if (summary && summary->connector_id) o.push_back({"connector_name", wire::Value(*summary->connector_id)});
  return wire::Value(std::move(o));
}

constexpr std::string_view kNoProvisioning = "provisioning is not available on this connector";

}  // namespace

LinkSummary link_summary_of(const uplink::LinkStatus& status) {
  // The values are matched by position, so their order must follow the members of LinkSummary.
  // Swapping two of the same type would still compile and mix up their meaning.
  return LinkSummary{status.state,        status.credential_mode, status.display_id,
                     status.connector_id, status.display_name,    status.disconnect_reason,
                     status.unlinked};
}

// Decodes unpadded URL-safe base64, six bits per character, and gives nothing for text that is not
// in its one exact form. "QQ" is 16 and 16, so acc is 1040; shifting right by 4 gives 65, 'A', and
// the four spare bits are zero. "QR" yields 1041, whose spare bits are 1, and is refused.
std::optional<std::string> decode_base64url(std::string_view text) {
  // A single character beyond the groups of four carries only six bits, too few for a byte, so no
  // valid text has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // Each full group of four gives three bytes; the extra 2 covers a tail of two or three
  // characters, which gives one or two.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = base64url_digit(c);
    if (d < 0) return std::nullopt;
    // Old bits may run off the top of acc without harm: at most 12 bits are pending at any time,
    // and only those are read.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero: otherwise two texts would decode alike.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads the connector id from the "sub" member of a token made of exactly three dot-separated
// parts. Only the middle part is decoded: in "a.b.c" the dots are at 1 and 3, so the payload is
// "b". Any other shape gives nullopt, as does a payload that fails to decode or parse.
std::optional<std::string> token_connector_id(std::string_view token) {
  // The trimmed text needs a named owner, because t and payload are views into it.
  const std::string trimmed = core::trim_white_space(token);
  std::string_view t = trimmed;
  const std::size_t first = t.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = t.find('.', first + 1);
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view payload = t.substr(first + 1, second - first - 1);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  // Trailing '=' has to be gone by now, since the decoder refuses it as an unknown character.
  auto decoded = decode_base64url(payload);
  if (!decoded) return std::nullopt;
  auto json = wire::parse(*decoded, wire::ParseLimits{.max_bytes = 65536, .max_elements = 4096});
  if (!json || !json->is_object()) return std::nullopt;
  const wire::Value* sub = json->find("sub");
  if (sub == nullptr || !sub->is_string()) return std::nullopt;
  std::string id = core::trim_white_space(sub->as_string());
  // A "sub" of nothing but white space counts as no id.
  if (id.empty()) return std::nullopt;
  return id;
}

// Checks the pasted token, then stores it together with the connector id read from it. The save
// returns two layers: an error if it failed, otherwise an optional holding the id of the previous
// connector when the token belongs to a different one.
Response save_token_handler(const Request& request, const WebState& state) {
  auto token = read_text_member(request, "SaveTokenBody", "token");
  if (!token) return std::move(token.error());
  if (token->empty() || token->size() > kMaxTokenBytes) return message_response("Invalid token length", 400);
  // This word passes the length check, so it needs its own refusal before it can overwrite the
  // stored token.
  if (*token == "paired")
    return message_response(
        "that is not a token — reload this page, then paste a real token or use Connect to Lumenweft.", 422);
  // A token without a readable id is not refused; the save receives nullopt, and the log line
  // below shows an empty id.
  const std::optional<std::string> connector_id = token_connector_id(*token);
  auto previous = config::save_credentials(state.config_path, *token, connector_id, page_save_options(state));
  if (!previous) return save_failure(state, previous.error());
  if (!*previous) {
    state.saves->info(kWebUiLogTarget, "token saved via web UI; uplink reconnects on config reload", "");
  } else {
    state.saves->info(kWebUiLogTarget,
                      "token saved via web UI for a different connector; dropped the device token minted for the old "
                      "one, so this connector provisions a fresh one",
                      "", {{"previous_connector_id", **previous}, {"connector_id", connector_id.value_or("")}});
  }
  return success_response();
}

Response save_network_handler(const Request& request, const WebState& state) {
  auto name = read_text_member(request, "SaveNetworkBody", "interface");
  if (!name) return std::move(name.error());
  if (name->empty() || name->size() > kMaxInterfaceBytes) return message_response("Invalid interface length", 400);
  const config::SaveOptions options = page_save_options(state);
  // "Default" is a choice on the page and not an interface name: it removes the setting instead of
  // storing the word. The comparison is exact, so "default" would be stored as a name.
  auto saved = *name == "Default" ? config::remove_top_level_setting(state.config_path, "Interface", options)
                                  : config::set_top_level_setting(state.config_path, "Interface", *name, options);
  if (!saved) return save_failure(state, saved.error());
  state.saves->info(kWebUiLogTarget, "network interface saved via web UI", "", {{"interface", *name}});
  return success_response();
}

Response log_level_handler(const Request& request, const WebState& state) {
  auto level = read_text_member(request, "LogLevelBody", "logLevel");
  if (!level) return std::move(level.error());
  static constexpr std::array<std::string_view, 4> kLevels{"DEBUG", "INFO", "WARN", "ERROR"};
  // The match is exact and case-sensitive, so "info" is answered with 400 and nothing is written.
  if (std::find(kLevels.begin(), kLevels.end(), *level) == kLevels.end())
    return message_response("Invalid log level", 400);
  auto saved = config::set_top_level_setting(state.config_path, "LogLevel", *level, page_save_options(state));
  if (!saved) return save_failure(state, saved.error());
  state.saves->info(kWebUiLogTarget, "log level saved via web UI", "", {{"level", *level}});
  return success_response();
}

Response viewer_control_handler(const Request& request, const WebState& state) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  bool disabled = false;
  bool preserve = false;
  // Only "disabled" must be present; without "preserve_resident_winner", preserve is false.
  auto read = wire::RecordReader("ViewerControlBody")
                  .required("disabled", disabled)
                  .defaulted("preserve_resident_winner", preserve)
                  .array_form(1)
                  .read(*body);
  if (!read) return body_shape_refusal(read.error().text());
  // The body is checked first, so a malformed request gets its shape refusal even where no viewer
  // control is configured.
  if (!state.viewer_control) return message_response("viewer control is not configured on this display", 404);
  auto changed = state.viewer_control(disabled, preserve);
  if (!changed) return message_response(changed.error(), 500);
  // The call's result tells whether anything changed. Repeating the current setting still succeeds
  // but leaves no warning in the log.
  if (*changed)
    log::warn(kWebUiLogTarget, "viewer control toggled at the display (§13.5)",
              {{"disabled", disabled}, {"preserve_resident_winner", preserve}});
  return success_response();
}

Response provision_start_handler(const WebState& state) {
  if (!state.provisioner) return error_json(404, kNoProvisioning);
  PairingState started = state.provisioner->start_pairing();
  // Answers with the state that start_pairing returned, in the same form as the status route.
  return json_response(200, pairing_view(started, state));
}

Response provision_status_handler(const WebState& state) {
  if (!state.provisioner) return error_json(404, kNoProvisioning);
  PairingState current = state.provisioner->pairing_status();
  // Idle and Failed describe only this process's attempts, so a pairing kept in the configuration
  // takes precedence and is shown as succeeded. The other states are reported as they are, which
  // keeps a running attempt visible on a connector that is already paired.
  if (std::holds_alternative<pairing::Idle>(current) || std::holds_alternative<pairing::Failed>(current)) {
    if (auto paired = paired_status_json(state)) return json_response(200, *paired);
  }
  return json_response(200, pairing_view(current, state));
}

Response link_recheck_handler(const WebState& state) {
  if (!state.link_hooks || !state.link_hooks->read_link_summary || !state.link_hooks->request_link_retry)
    return error_json(404, "link control is not available on this connector");
  // One reading serves the whole decision, so the fields tested below belong to the same moment.
  const LinkSummary summary = state.link_hooks->read_link_summary();
  // Backing off counts as parked only with a disconnect reason; without one, the link is retrying
  // by itself and the request gets 409.
  const bool parked = summary.unlinked || (summary.session_state == "backing_off" && summary.disconnect_reason);
  if (!parked) return error_json(409, "this connector is not parked unlinked; there is nothing to re-check");
  // An empty result means the retry was accepted; a value is the remaining wait in milliseconds.
  if (auto wait_ms = state.link_hooks->request_link_retry()) {
    // The link is parked now, so the re-check asked less than 10 s ago has
    // woken it already and it is parked again (or is about to try): it is
    // not "retrying". Say what holds, and when it can be asked again.
    const std::uint64_t seconds = std::max<std::uint64_t>(1, (*wait_ms + 999) / 1000);
    // The text shows seconds rounded up and never below 1, so 1500 ms reads as 2 s and 0 ms as 1
    // s, while retry_after_ms keeps the exact figure.
    return json_response(
        429, object({{"error", wire::Value("a re-check was requested less than 10 s ago; another can be asked in " +
                                           std::to_string(seconds) + " s")},
                     {"retry_after_ms", wire::Value(wire::Number::from_u64(*wait_ms))}}));
  }
  return json_response(200, object({{"rechecking", wire::Value(true)}}));
}

}  // namespace lw::webui
