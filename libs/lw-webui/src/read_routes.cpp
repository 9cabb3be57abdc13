// The read-only routes: status, logs, network interfaces, switch state.
#include <algorithm>
#include <filesystem>

#include "lw/config/config.hpp"
#include "lw/platform/net_interfaces.hpp"
#include "lw/webui/router.hpp"
#include "lw/wire/write.hpp"

namespace lw::webui {
namespace {

constexpr std::size_t kLogTailLines = 200;

// An absent text becomes null, so the key is still present in the reply.
wire::Value optional_text(const std::optional<std::string>& text) {
  return text ? wire::Value(*text) : wire::Value(nullptr);
}

}  // namespace

Response status_handler(const WebState& state) {
  // Without a reader the reply is just {"ui_relative": true}. A status that is not an object is
  // passed on as it is.
  wire::Value status = state.status_reader ? state.status_reader() : object({});
  if (status.is_object()) {
    wire::Object& members = status.as_object();
    // push_back does not look for an existing member, so an earlier one is removed first to keep
    // the name from appearing twice.
    std::erase_if(members, [](const wire::Member& m) { return m.name == "ui_relative"; });
    members.push_back({"ui_relative", wire::Value(true)});
  }
  return json_response(200, status);
}

Response get_logs_handler(const WebState& state) {
  std::vector<std::string> lines = state.log_buffer.tail(kLogTailLines);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines, not after the last: "a" and "b" give "a\nb", and no lines
    // give an empty string.
    if (i != 0) joined += '\n';
    joined += lines[i];
  }
  return json_response(200, object({{"logs", wire::Value(std::move(joined))}}));
}

// A missing lister and a failed listing both give an empty list, so the page cannot tell them from
// a box without interfaces.
std::vector<NetInterface> list_network_interfaces(const InterfaceLister& lister) {
  std::vector<NetInterface> out;
  if (!lister) return out;
  auto interfaces = lister();
  if (!interfaces) return out;
  for (const platform::Ipv4Interface& i : *interfaces) {
    // Skips the whole 127.x.x.x loopback range, which no other machine can reach.
    if (i.address[0] == 127) continue;
    if (std::any_of(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == i.name; })) continue;
    out.push_back({i.name, platform::to_dotted(i.address)});
  }
  return out;
}

Response get_networks_handler(const WebState& state) {
  wire::Array entries;
  for (NetInterface& n : list_network_interfaces(state.interfaces))
    entries.push_back(object({{"name", wire::Value(std::move(n.name))}, {"ip", wire::Value(std::move(n.ip))}}));
  // The entries keep their member order (name, then ip).
  return json_response(200, wire::Value(std::move(entries)), /*sorted=*/false);
}

// Answers 200 even when the config cannot be read; the trouble is then told in config_error, a
// member present only in that case. The other top-level members are present on every path, with
// null or false where nothing is known.
Response switch_state_handler(const WebState& state) {
  wire::Object out;
  std::optional<std::string> connector_id;
  std::optional<std::string> display_id;
  auto config = config::read_config(state.config_path);
  if (config) {
    connector_id = config::default_connector_name(config->connector_id, state.player_kind);
    display_id = config->display_id;
    out.push_back({"update_base_url", wire::Value(config->base_url.value_or(state.release_base_url))});
    out.push_back({"update_channel", wire::Value(config->channel.value_or("stable"))});
    // The two flags differ for an empty token: device_token_set is true while provisioned is
    // false.
    out.push_back({"device_token_set", wire::Value(config->device_token.has_value())});
    out.push_back({"provisioned", wire::Value(config->device_token.has_value() && !config->device_token->empty())});
  } else {
    out.push_back({"update_base_url", wire::Value(nullptr)});
    out.push_back({"update_channel", wire::Value(nullptr)});
    out.push_back({"device_token_set", wire::Value(false)});
    out.push_back({"provisioned", wire::Value(false)});
    out.push_back({"config_error", wire::Value(state.config_path.string() + ": " +
                                               config::display_config_warning(config.error()))});
  }
  if (state.link_hooks && state.link_hooks->read_link_summary) {
    LinkSummary summary = state.link_hooks->read_link_summary();
    // The link's ids override those from the config, but only where it has them. That is why both
    // ids are added to the reply after this block.
    if (summary.display_id) display_id = summary.display_id;
    if (summary.connector_id) connector_id = summary.connector_id;
    out.push_back({"credential_mode", wire::Value(summary.credential_mode)});
    out.push_back({"session_state", wire::Value(summary.session_state)});
    out.push_back({"unlinked", wire::Value(summary.unlinked)});
  } else {
    out.push_back({"credential_mode", wire::Value(nullptr)});
    out.push_back({"session_state", wire::Value(nullptr)});
    out.push_back({"unlinked", wire::Value(nullptr)});
  }
  out.push_back({"connector_id", optional_text(connector_id)});
  out.push_back({"display_id", optional_text(display_id)});
  if (state.auto_provision_status) {
    AutoProvisionView view = state.auto_provision_status();
    wire::Object a{{"state", wire::Value(view.state)}};
    // Inside auto_provision an absent value is left out, not sent as null.
    if (view.retry_in_s) a.push_back({"retry_in_s", wire::Value(wire::Number::from_u64(*view.retry_in_s))});
    if (view.reason) a.push_back({"reason", wire::Value(*view.reason)});
    out.push_back({"auto_provision", wire::Value(std::move(a))});
  } else {
    out.push_back({"auto_provision", wire::Value(nullptr)});
  }
  // The error_code overload makes a failed lookup count as false instead of throwing.
  std::error_code ec;
  out.push_back({"rollback_available", wire::Value(std::filesystem::is_regular_file(state.restart_script, ec))});
  out.push_back({"protocol", wire::Value("v2")});
  return json_response(200, wire::Value(std::move(out)));
}

}  // namespace lw::webui
