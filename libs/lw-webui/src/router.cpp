#include "lw/webui/router.hpp"

#include <array>
#include <system_error>

#include "lw/log/log.hpp"
#include "lw/webui/assets.hpp"
#include "lw/webui/support_bundle.hpp"

namespace lw::webui {
namespace {

constexpr std::string_view kReleaseTarget = "lw_webui::release";

using Handler = Response (*)(const Request&, const WebState&);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

Response supplied_route(const RouteHandler& handler, const Request& request, std::string_view missing) {
  if (!handler) return error_json(404, missing);
  return handler(request);
}

// In registration order. A path may appear once per method.
constexpr std::array kRoutes{
    Route{"GET", "/api/status", [](const Request&, const WebState& s) { return status_handler(s); }},
    Route{"POST", "/api/save-token", save_token_handler},
    Route{"POST", "/api/save-network", save_network_handler},
    Route{"POST", "/api/log-level", log_level_handler},
    Route{"GET", "/api/get-logs", [](const Request&, const WebState& s) { return get_logs_handler(s); }},
    Route{"GET", "/api/get-networks", [](const Request&, const WebState& s) { return get_networks_handler(s); }},
    Route{"POST", "/api/upload-support",
          [](const Request& r, const WebState& s) {
            return supplied_route(s.upload_support, r, "support upload is not available on this connector");
          }},
    Route{"POST", "/api/viewer-control", viewer_control_handler},
    Route{"GET", "/api/switch-state", [](const Request&, const WebState& s) { return switch_state_handler(s); }},
    Route{"POST", "/api/rollback",
          [](const Request& r, const WebState& s) {
            return supplied_route(s.rollback, r, "rollback is not available on this connector");
          }},
    Route{"POST", "/api/provision/start",
          [](const Request&, const WebState& s) { return provision_start_handler(s); }},
    Route{"GET", "/api/provision/status",
          [](const Request&, const WebState& s) { return provision_status_handler(s); }},
    Route{"POST", "/api/link/recheck", [](const Request&, const WebState& s) { return link_recheck_handler(s); }},
    Route{"GET", "/api/config", [](const Request&, const WebState& s) { return get_settings_handler(s); }},
    Route{"POST", "/api/config", save_settings_handler},
    Route{"POST", "/api/restart", restart_handler},
};

}  // namespace

Response Router::handle(const Request& request) const {
  const WebState& state = *state_;
  const std::string_view path = request.path();
  bool listed = false;
  std::string allow;
  for (const Route& route : kRoutes) {
    if (route.path != path) continue;
    listed = true;
    if (route.method != request.method) {
      allow += allow.empty() ? "" : ", ";
      allow += route.method;
      continue;
    }
    if (route.method == "POST") {
      if (auto refusal = cross_site_guard(request, route.path, state.allowed_hosts)) return std::move(*refusal);
      // Also on the routes that read no body: a cross-site page cannot send
      // this type without a preflight that this server never answers.
      const std::string* type = request.header("content-type");
      if (type == nullptr || !is_json_content_type(*type))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    }
    return route.handler(request, state);
  }
  if (listed) {
    Response r = text_response(405, "Method Not Allowed");
    r.headers.push_back({"Allow", allow});
    return r;
  }
  return serve_asset(request, state.assets);
}

void remove_orphaned_download(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / ".lumenweft-connector.staged";
  std::error_code ec;
  if (std::filesystem::remove(file, ec)) {
    log::info(kReleaseTarget, "removed an orphaned download", {{"file", file.string()}});
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    log::debug(kReleaseTarget, "orphaned download not removed", {{"error", ec.message()}, {"file", file.string()}});
  }
}

Router build_router(WebState state) {
  remove_orphaned_download(state.plugin_dir);
  // Every web UI can send a support bundle; a run may supply its own route.
  if (!state.upload_support) state.upload_support = support_upload_route(support_upload_of(state));
  return Router(std::make_shared<const WebState>(std::move(state)));
}

std::pair<std::uint16_t, std::string> config_save_reply(const std::filesystem::path& path,
                                                        const config::ConfigWarning& warning) {
  if (config::is_io_failure(warning)) return {500, config::display_config_warning(warning)};
  return {422, path.string() + " was not changed because it is malformed: " + config::display_config_warning(warning)};
}

}  // namespace lw::webui
