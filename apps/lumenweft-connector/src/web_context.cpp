/*
 * Prepares what the web UI takes from the connector: its context, a hook that asks for a restart,
 * and the status document for setup mode. The hook only spawns a delayed task in the scope, and
 * that task raises the request through the tray status. Documents are filled as maps and then
 * converted by sorted_object, which keeps the map's order.
 */
#include "lw/core/version.hpp"
#include "lw/app/web_context.hpp"

#include <memory>
#include <utility>

#include "lw/core/task_scope.hpp"
#include "lw/core/unicode.hpp"
#include "lw/webui/settings.hpp"

namespace lw::app {

namespace {

// The delay leaves the hook's caller time to answer before the restart is requested. `time` is a
// bare pointer used by the task, so the clock must outlive it.
boost::asio::awaitable<void> restart_after_delay(TrayStatusHandle tray, core::TimeSource* time) {
  auto sleeping = time->sleep_for(kRestartDelay);
  co_await std::move(sleeping);
  request_restart(*tray);
}

}  // namespace

// The hook shares ownership of the scope and the tray but holds only the address of `time`. It
// returns as soon as the task is spawned.
std::function<void()> make_restart_hook(std::shared_ptr<core::TaskScope> scope, TrayStatusHandle tray,
                                        core::TimeSource& time) {
  return [scope = std::move(scope), tray = std::move(tray), time = &time] {
    // The task keeps its own tray handle, so the request outlives the web UI
    // that answered it; the scope owns it.
    scope->spawn("restart request", restart_after_delay(tray, time));
  };
}

webui::WebContext build_web_context(const config::ConnectorConfig& config, const TrayStatusHandle& tray,
                                    std::vector<config::PlayerKind> detected, bool windows,
                                    std::optional<std::filesystem::path> show_dir_default,
                                    std::function<void()> restart_hook, config::FppSupport fpp) {
  webui::WebContext context;
  context.detected = std::move(detected);
  context.windows = windows;
  // Windows overrides the caller's `fpp`. This must come before resolve_settings, which works from
  // the overridden value.
  context.fpp = windows ? config::FppSupport::none : fpp;
  context.startup = webui::resolve_settings(config, context.fpp);
  if (show_dir_default) context.show_dir_default = show_dir_default->string();
  // The tray's cell, kept alive by the tray status it belongs to.
  context.page_port = std::shared_ptr<std::atomic<std::uint16_t>>(tray, &tray->page_port);
  context.restart_hook = std::move(restart_hook);
  return context;
}

void add_config_facts(wire::OpenMap& doc, const config::ConnectorConfig& config) {
  // Reports whether a token is set without giving its text. A Token of blanks counts as not set,
  // whereas device_token only has to be non-empty.
  doc["tokenSet"] = wire::Value(config.Token && !core::trim_white_space(*config.Token).empty());
  doc["provisioned"] = wire::Value(config.device_token && !config.device_token->empty());
  doc["logLevel"] = wire::Value(config.LogLevel ? *config.LogLevel : std::string("INFO"));
  doc["netInterface"] = config.Interface ? wire::Value(*config.Interface) : wire::Value(nullptr);
}

// Takes the map by value so that the values can be moved out of it; the names are copied.
wire::Value sorted_object(wire::OpenMap map) {
  wire::Object object;
  object.reserve(map.size());
  for (auto& [name, value] : map) object.push_back(wire::Member{name, std::move(value)});
  return wire::Value(std::move(object));
}

// Only the config facts and `run_id` depend on the arguments; the rest is fixed to an idle,
// disconnected state. Keys without a value are written as null or an empty array, so a reader
// finds the same keys each time.
wire::Value setup_mode_status_json(const config::ConnectorConfig& config, const std::string& run_id) {
  wire::OpenMap doc;
  doc["service"] = wire::Value("lumenweft-connector");
  doc["version"] = wire::Value(core::kVersion);
  doc["protocol_schema"] = wire::Value(wire::Number::from_u64(1));
  doc["connected"] = wire::Value(false);
  add_config_facts(doc, config);
  doc["connectorType"] = wire::Value(nullptr);
  doc["connectorVersion"] = wire::Value(core::kVersion);
  doc["player"] = wire::Value(nullptr);
  doc["player_required"] = wire::Value(true);
  doc["run_id"] = wire::Value(run_id);
  doc["session"] = sorted_object({{"state", wire::Value("idle")}, {"credential_mode", wire::Value("none")}});
  doc["timeline"] = sorted_object({{"state", wire::Value("idle")}});
  doc["readiness"] = wire::Value(wire::Array{});
  doc["uploads"] = wire::Value(wire::Array{});
  doc["media_problems"] = wire::Value(wire::Array{});
  doc["clock"] = sorted_object({{"running", wire::Value(false)}});
  doc["player_status"] = wire::Value(nullptr);
  return sorted_object(std::move(doc));
}

}  // namespace lw::app
