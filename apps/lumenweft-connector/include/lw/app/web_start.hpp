#pragma once
// The local page of one run (with a player or in the setup-only mode): a task
// binds the listener (with its retries and fallback port), publishes the
// port in the tray status, opens the page in the browser when the tray asked
// for it, and serves the router until the run's web token is cancelled.
// stop_web_ui ends it: it cancels the token and waits; a server that has not
// drained within the deadline is aborted and the page port cleared.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/app/tray_status.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/time.hpp"
#include "lw/platform/opener.hpp"
#include "lw/webui/router.hpp"

namespace lw::app {

// How long a stopping web UI may drain before it is aborted.
inline constexpr std::chrono::seconds kWebStopDeadline{5};

struct WebUiStart {
  webui::Router router;
  std::filesystem::path config_path;              // where a fallback port is saved
  std::optional<std::uint16_t> configured_port;   // [v2] web_port as configured
  std::uint16_t port = webui::kDefaultWebPort;    // the port to bind
  TrayStatusHandle tray;
  core::CancelToken web_token;
  platform::Opener* opener = nullptr;             // null: the page is never opened
  core::TimeSource* time = &core::real_time();    // the pauses between binds
};

// The web UI task's name in its run's scope.
inline constexpr std::string_view kWebUiTaskName = "web UI";

// Spawns the web UI task in `scope` (kWebUiTaskName, stopped by
// `start.web_token`). A failed bind is logged and ends the task; the run
// goes on without its page.
core::ScopedTask start_web_ui(core::TaskScope& scope, WebUiStart start);

// Cancels the web token of the scope's web UI task and waits for it at most
// the stage deadline (5 s on `time`); past it the stage is logged by name
// (note_stage), the task aborted and the tray's page port set to 0. Without a web UI task it returns at once.
boost::asio::awaitable<void> stop_web_ui(std::shared_ptr<core::TaskScope> scope, TrayStatusHandle tray,
                                         core::TimeSource& time);

}  // namespace lw::app
