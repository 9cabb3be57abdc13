#pragma once
// What a run starts once its service link is under way: pairing by code and
// auto-provisioning (both save a device token through the credential-save
// hook, which wakes the credential watcher), the switch call-home, and on an
// FPP box the version-file pin refresh. Each runs under its own child of the
// run's root token, so all of them end when the shutdown cancels the root;
// the run's task scope owns their tasks. Also the paths of the
// plugin's restart script, and the hooks through which the page drives
// pairing and reads auto-provisioning.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lw/app/endpoints.hpp"
#include "lw/config/config.hpp"
#include "lw/config/reload.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/fpp/outputs.hpp"
#include "lw/provision/auto.hpp"
#include "lw/provision/pairing.hpp"
#include "lw/uplink/link_status.hpp"
#include "lw/webui/state.hpp"

namespace lw::app {

// The device class the connector pairs as.
inline constexpr std::string_view kDeviceClass = "fpp_connector";
// Stand-in folder (in the state folder) for players without the plugin.
inline constexpr std::string_view kNoPluginDir = "no-fpp-plugin";
inline constexpr std::string_view kRestartScriptName = "restart_lumenweft.sh";

// The plugin folder and its restart script: on FPP `fpp_plugin_dir`
// (fpp::kFppPluginDir on a box) and "scripts/restart_lumenweft.sh" in it;
// for every other player the folder "no-fpp-plugin" in the state folder and
// the script directly in it. Paths only: nothing is created.
struct RestartPaths {
  std::filesystem::path plugin_dir;
  std::filesystem::path restart_script;
  friend bool operator==(const RestartPaths&, const RestartPaths&) = default;
};
RestartPaths restart_paths(config::PlayerKind player, const std::filesystem::path& state_dir,
                           const std::filesystem::path& fpp_plugin_dir);

struct RunServicesInputs {
  const config::ConnectorConfig* config = nullptr;  // the run's configuration
  std::filesystem::path config_path;
  const RunSettings* settings = nullptr;
  RestartPaths restart;
  // Receivers the services keep: the configuration (auto-provisioning) and
  // the link status (the call-home).
  config::ConfigReceiver config_watch;
  core::WatchReceiver<uplink::LinkStatus> link;
  // Woken by each saved device token (the credential watcher waits on it).
  core::Notify credential_saved;
  provision::ProvisionRuntime runtime;  // its executor is the run's
  core::CancelToken root;
  // The run's task scope, which owns auto-provisioning, the call-home and
  // the pin refresh; null: only the caller holds their handles.
  std::shared_ptr<core::TaskScope> scope;
};

struct RunServices {
  std::shared_ptr<provision::Provisioner> provisioner;
  provision::AutoProvisionHandle auto_provision;
  std::optional<core::Task<void>> call_home;    // none: skipped
  std::optional<core::Task<void>> pin_refresh;  // none: not FPP, or not a plugin install
};

// Starts the provisioner (idle), auto-provisioning, the call-home and, on
// FPP, the pin refresh, their tasks in the inputs' scope; returns at once.
RunServices start_run_services(RunServicesInputs inputs);

// The page's pairing service over the provisioner.
std::shared_ptr<webui::PairingService> pairing_service(std::shared_ptr<provision::Provisioner> provisioner);

// The page's auto-provisioning hook: the current state at the present time.
std::function<webui::AutoProvisionView()> auto_provision_hook(provision::AutoProvisionStatusReceiver status,
                                                              core::TimeSource& time);

}  // namespace lw::app
