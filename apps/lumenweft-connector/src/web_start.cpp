#include "lw/app/web_start.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lw/app/desktop.hpp"
#include "lw/app/shutdown.hpp"
#include "lw/app/stop_watchdog.hpp"
#include "lw/log/log.hpp"
#include "lw/webui/server.hpp"

namespace lw::app {

namespace {

struct PagePortReset {
  TrayStatusHandle tray;
  ~PagePortReset() { tray->page_port.store(0); }
};

boost::asio::awaitable<void> run_web_ui(WebUiStart start) {
  webui::WebStartOptions options;
  options.port = start.port;
  options.configured_port = start.configured_port;
  options.config_path = start.config_path;
  // The page is the program's: its start reads as the program's own events.
  options.log_target = log::kProgramTarget;
  auto binding = webui::start_web_listener(std::move(options), start.time, &start.tray->last_page_port);
  std::optional<webui::WebListener> listener = co_await std::move(binding);
  if (!listener) co_return;  // logged by the binding; the run goes on without its page
  const std::uint16_t port = listener->local_port();
  start.tray->page_port.store(port);
  if (port != 0) start.tray->last_page_port.store(port);
  if (start.tray->open_page_pending.exchange(false) && port != 0 && start.opener != nullptr) {
    // A failure is logged there; the page is served all the same.
    open_in_browser(*start.opener, page_url(port));
  }
  // However the server ends (drained, an accept error, aborted), the page is
  // no longer served; its error is not reported.
  const PagePortReset reset{start.tray};
  try {
    // The page's requests run on a pool of its own, not on the run's.
    auto serving = webui::serve_web_ui(std::move(*listener), std::move(start.router), start.web_token);
    co_await std::move(serving);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
  }
}

}  // namespace

core::ScopedTask start_web_ui(core::TaskScope& scope, WebUiStart start) {
  const core::CancelToken stop = start.web_token;
  return scope.spawn(std::string(kWebUiTaskName), run_web_ui(std::move(start)), {.stop = stop});
}

boost::asio::awaitable<void> stop_web_ui(std::shared_ptr<core::TaskScope> scope, TrayStatusHandle tray,
                                         core::TimeSource& time) {
  publish_stop_stage(kWebUiTaskName);
  auto waiting = scope->stop(std::string(kWebUiTaskName), kWebStopDeadline, time);
  const core::JoinStatus status = co_await std::move(waiting);
  note_stage(status, kWebUiTaskName, kWebStopDeadline);
  if (status == core::JoinStatus::running) {
    scope->abort(std::string(kWebUiTaskName));
    tray->page_port.store(0);
  }
}

}  // namespace lw::app
