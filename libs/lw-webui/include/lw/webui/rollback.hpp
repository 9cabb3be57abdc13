#pragma once
// The rollback of an FPP box to the classic connector (POST /api/rollback):
// download and verify the classic program, tell the site to serve the
// display by the legacy protocol, install the program in the plugin's
// folder, bring the version files in line, set V2 = 0 and start the plugin's
// restart script. Until the install nothing on the box changes; a flipped
// site is put back when the box swap fails. Nothing another user could have
// written is run: unless the restart script, the plugin's folder and every
// folder above them belong to root or this user (on an FPP box also FPP's
// media user, see `fpp_media_dir`) and nobody else may write them
// (lw/core/own_files.hpp: check_runnable), the rollback answers 403
// "unsafe_to_run" with the reason, before anything changes.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/time.hpp"
#include "lw/log/repeat.hpp"
#include "lw/webui/http.hpp"
#include "lw/webui/release.hpp"
#include "lw/webui/state.hpp"

namespace lw::webui {

struct RollbackSettings {
  std::filesystem::path config_path;
  std::string site_url;
  std::filesystem::path restart_script;
  std::filesystem::path plugin_dir;
  // On an FPP box, FPP's media folder (which holds the plugin's folder);
  // empty elsewhere. Its owner (the user FPP gives its media to) counts as
  // root does for what the rollback runs: fppd already runs the plugins of
  // that folder as root, so that user can run code as root with or without
  // the rollback.
  std::filesystem::path fpp_media_dir;
  std::string release_base_url;
  std::string prod_release_base_url;
  release::ArchitectureProbe probe;
  // One rollback at a time; shared by every copy of the handler.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // The page's gate for refusals (WebState::refusals), which a rollback
  // refused while one runs goes through; null: each refusal is logged.
  std::shared_ptr<log::RepeatGate> refusals;
};

// The settings of one web UI start.
RollbackSettings rollback_settings(const WebState& state);

// One rollback, with its waits on `time` and its blocking probe on
// `blocking` (both must outlive the wait). Runs the steps inside the
// caller's task; the lock is given back whenever it ends.
boost::asio::awaitable<Response> run_rollback(RollbackSettings settings, core::TimeSource& time,
                                              core::BlockingPool& blocking = core::default_blocking_pool());

// The route handler (WebState::rollback): run_rollback on the real clocks,
// on the request's coroutine.
RouteHandler make_rollback_handler(RollbackSettings settings);

}  // namespace lw::webui
