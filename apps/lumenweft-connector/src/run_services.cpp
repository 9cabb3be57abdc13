/*
 * Starts the services that run beside the player for one run and adapts provisioning to the types
 * the web page uses. The provisioner comes first, because automatic provisioning gets a reader
 * that tells it whether a pairing is under way. Each service takes its own child of the root
 * token, and the handles go back to the caller in one struct. The page reads pairing and automatic
 * provisioning through two thin adapters that translate the state at each call.
 */
#include "lw/core/version.hpp"
#include "lw/app/run_services.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "lw/app/web_context.hpp"
#include "lw/provision/credentials.hpp"
#include "lw/switch/call_home.hpp"
#include "lw/webui/pin_refresh.hpp"

namespace lw::app {

namespace {

// The provisioner's states in the page's terms.
webui::PairingState page_pairing_state(provision::PairingState state) {
  // The state was taken by value, so the visitor binds it by mutable reference and moves the
  // strings out instead of copying them.
  return std::visit(
      [](auto& s) -> webui::PairingState {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, provision::PairingIdle>) {
          return webui::pairing::Idle{};
        } else if constexpr (std::is_same_v<S, provision::PairingRequesting>) {
          return webui::pairing::Requesting{};
        } else if constexpr (std::is_same_v<S, provision::PairingAwaitingApproval>) {
          return webui::pairing::AwaitingApproval{std::move(s.user_code), std::move(s.verification_uri_complete),
                                                  s.expires_at};
        } else if constexpr (std::is_same_v<S, provision::PairingSucceeded>) {
          return webui::pairing::Succeeded{std::move(s.display_id)};
        } else {
          // Takes whatever alternative is left over and needs it to have a `reason`. A new
          // alternative that has one would compile and be shown as a failure, so give it a branch
          // of its own.
          return webui::pairing::Failed{std::move(s.reason)};
        }
      },
      state);
}

// Shares ownership of the provisioner, which therefore lives at least as long as the page holds
// this adapter.
class ProvisionerPairing final : public webui::PairingService {
 public:
  explicit ProvisionerPairing(std::shared_ptr<provision::Provisioner> provisioner)
      : provisioner_(std::move(provisioner)) {}
  webui::PairingState start_pairing() override { return page_pairing_state(provisioner_->start_pairing()); }
  webui::PairingState pairing_status() override { return page_pairing_state(provisioner_->pairing_status()); }

 private:
  std::shared_ptr<provision::Provisioner> provisioner_;
};

}  // namespace

RestartPaths restart_paths(config::PlayerKind player, const std::filesystem::path& state_dir,
                           const std::filesystem::path& fpp_plugin_dir) {
  if (player == config::PlayerKind::Fpp) {
    return RestartPaths{fpp_plugin_dir, fpp_plugin_dir / "scripts" / kRestartScriptName};
  }
  const std::filesystem::path stand_in = state_dir / kNoPluginDir;
  return RestartPaths{stand_in, stand_in / kRestartScriptName};
}

RunServices start_run_services(RunServicesInputs in) {
  const RunSettings& settings = *in.settings;
  core::TimeSource& time = *in.runtime.time;
  const std::string host = provision::local_host_name(player_label(settings.player));
  // Pairing and automatic provisioning are handed the same saver, so credentials from either route
  // go to the same settings path.
  const provision::CredentialSaver saver = provision::make_credential_saver(in.config_path, in.credential_saved);

  provision::PairingSettings pairing{settings.bootstrap_url, settings.site_url, std::string(kDeviceClass), host,
                                     std::string(core::kVersion)};
  std::shared_ptr<provision::Provisioner> provisioner =
      provision::new_provisioner(in.runtime, std::move(pairing), saver, in.root.child());
  provision::AutoProvisionSettings automatic{settings.site_url, host, std::string(core::kVersion), 1.0};
  provision::AutoProvisionHandle auto_provision = provision::spawn_auto_provision(
      in.runtime, std::move(automatic), std::move(in.config_watch), saver,
      provision::pairing_in_progress_reader(provisioner, time), in.root.child());

  std::optional<core::Task<void>> call_home = protocol_switch::start_switch_call_home(
      in.runtime.executor, protocol_switch::call_home_settings(*in.config, settings.site_url), std::move(in.link),
      in.root.child(), time);

  std::optional<core::Task<void>> pin_refresh;
  if (settings.player == config::PlayerKind::Fpp) {
    pin_refresh = webui::start_pin_refresh(in.runtime.executor,
                                           pin_refresh_target(in.config_path, in.restart.plugin_dir,
                                                              in.restart.restart_script, settings.release_api_base),
                                           in.root.child(), time);
  }
  // Adopt the tasks before the return statement below, which moves the handles away. Without a
  // scope they are held only by the returned struct.
  if (in.scope) {
    in.scope->adopt("auto-provisioning", auto_provision.task);
    if (call_home) in.scope->adopt("switch call-home", *call_home);
    if (pin_refresh) in.scope->adopt("pin refresh", *pin_refresh);
  }
  return RunServices{std::move(provisioner), std::move(auto_provision), std::move(call_home), std::move(pin_refresh)};
}

std::shared_ptr<webui::PairingService> pairing_service(std::shared_ptr<provision::Provisioner> provisioner) {
  return std::make_shared<ProvisionerPairing>(std::move(provisioner));
}

std::function<webui::AutoProvisionView()> auto_provision_hook(provision::AutoProvisionStatusReceiver status,
                                                              core::TimeSource& time) {
  // The hook owns its status receiver but keeps only a pointer to the clock, so `time` must
  // outlive every copy of the hook.
  return [status = std::move(status), time = &time] {
    provision::AutoProvisionView view = provision::auto_provision_status(status, *time);
    return webui::AutoProvisionView{std::move(view.state), view.retry_in_s, std::move(view.reason)};
  };
}

}  // namespace lw::app
