#pragma once
// What the local page is given by a run or by the setup-only mode: the
// settings context with its restart hook, and the status documents the page
// polls. Status documents are JSON objects whose keys are written in
// ascending byte order.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lw/app/tray_status.hpp"
#include "lw/config/config.hpp"
#include "lw/config/machine.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/time.hpp"
#include "lw/provision/pairing.hpp"
#include "lw/webui/state.hpp"
#include "lw/wire/value.hpp"

namespace lw::app {

// How long a restart asked for on the page waits, so its answer goes out
// before the run ends.
inline constexpr std::chrono::milliseconds kRestartDelay{300};

// "FPP", "xSchedule", "EZPlayer", "LOR": the pairing's own labels.
using provision::player_label;

// A restart hook over the tray status: each call returns at once and
// requests a restart kRestartDelay later, from a task of `scope` ("restart
// request"; a timer, no thread).
std::function<void()> make_restart_hook(std::shared_ptr<core::TaskScope> scope, TrayStatusHandle tray,
                                        core::TimeSource& time = core::real_time());

// The settings context of one run or setup-only mode. `show_dir_default` is
// xSchedule's show folder when it could be read.
webui::WebContext build_web_context(const config::ConnectorConfig& config, const TrayStatusHandle& tray,
                                    std::vector<config::PlayerKind> detected, bool windows,
                                    std::optional<std::filesystem::path> show_dir_default,
                                    std::function<void()> restart_hook,
                                    config::FppSupport fpp = config::FppSupport::default_player);

// The configuration facts every status document carries: tokenSet,
// provisioned, logLevel, netInterface.
void add_config_facts(wire::OpenMap& doc, const config::ConnectorConfig& config);

// An object with the map's members in its (byte) order.
wire::Value sorted_object(wire::OpenMap map);

// The status document of the setup-only mode: no player, nothing running.
wire::Value setup_mode_status_json(const config::ConnectorConfig& config, const std::string& run_id);

}  // namespace lw::app
