#include "lw/webui/router.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cassert>
#include <exception>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/task.hpp"
#include "lw/core/text.hpp"

#include "lw/log/log.hpp"
#include "lw/webui/assets.hpp"
#include "lw/webui/support_bundle.hpp"
#include "log_target.hpp"

namespace lw::webui {
namespace {


using Handler = Response (*)(const Request&, const WebState&);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;                           // a blocking route, or
  RouteHandler WebState::*supplied = nullptr;  // a route the state supplies
  std::string_view missing = {};             // 404 text when it supplies none
  // A supplied route waits on the network for up to a minute while its
  // connection cannot be closed for room: at most this many run at once
  // (0: the route keeps its own limit), so that such requests can never
  // take every page connection. One more is answered 429 with `busy`.
  std::size_t at_once = 0;
  std::string_view busy = {};
  // A blocking route that saves the configuration: it runs on the saves'
  // pool, not on the page's.
  bool saves = false;
};

// One support upload at a time: the user sends one request and waits for
// its answer; a second one meanwhile is a double click or a script.
constexpr std::size_t kSupportUploadsAtOnce = 1;

// In registration order. A path may appear once per method.
constexpr std::array kRoutes{
    Route{"GET", "/api/status", [](const Request&, const WebState& s) { return status_handler(s); }},
    Route{"POST", "/api/save-token", save_token_handler, nullptr, {}, 0, {}, true},
    Route{"POST", "/api/save-network", save_network_handler, nullptr, {}, 0, {}, true},
    Route{"POST", "/api/log-level", log_level_handler, nullptr, {}, 0, {}, true},
    Route{"GET", "/api/get-logs", [](const Request&, const WebState& s) { return get_logs_handler(s); }},
    Route{"GET", "/api/get-networks", [](const Request&, const WebState& s) { return get_networks_handler(s); }},
    Route{"POST", "/api/upload-support", nullptr, &WebState::upload_support,
          "support upload is not available on this connector", kSupportUploadsAtOnce,
          "a support upload is already running; try again once it has finished"},
    Route{"POST", "/api/viewer-control", viewer_control_handler},
    Route{"GET", "/api/switch-state", [](const Request&, const WebState& s) { return switch_state_handler(s); }},
    // The rollback runs one at a time by its own lock (409), taken before
    // it reaches the network.
    Route{"POST", "/api/rollback", nullptr, &WebState::rollback, "rollback is not available on this connector"},
    Route{"POST", "/api/provision/start",
          [](const Request&, const WebState& s) { return provision_start_handler(s); }},
    Route{"GET", "/api/provision/status",
          [](const Request&, const WebState& s) { return provision_status_handler(s); }},
    Route{"POST", "/api/link/recheck", [](const Request&, const WebState& s) { return link_recheck_handler(s); }},
    Route{"GET", "/api/config", [](const Request&, const WebState& s) { return get_settings_handler(s); }},
    Route{"POST", "/api/config", save_settings_handler, nullptr, {}, 0, {}, true},
    Route{"POST", "/api/restart", restart_handler},
};


// The guards read the first of these headers; a second one could tell a
// proxy or the browser something else than the guard saw.
constexpr std::array<std::string_view, 3> kSingleHeaders{"host", "sec-fetch-site", "origin"};

std::optional<std::string_view> repeated_header(const Request& request) {
  for (std::string_view name : kSingleHeaders) {
    int seen = 0;
    for (const Header& h : request.headers)
      if (core::ascii_iequals(h.name, name) && ++seen == 2) return name;
  }
  return std::nullopt;
}

// Long enough for a thread that has handed over its result to return.
constexpr std::chrono::seconds kPoolJoinBound{10};

// A supplied route's coroutine, run to its end on a private io_context,
// with `pool` its blocking work's pool.
Response run_to_end(boost::asio::awaitable<Response> work, core::BlockingPool& pool) {
  boost::asio::io_context io;
  core::Task<Response> running = core::spawn(io, std::move(work));
  // The spawn holds work on `io` until the route ends.
  io.run();
  // The pool's thread hands its last result to `io` and may still be inside
  // that hand-over when run() returns (Asio wakes a runner after it queued
  // the completion): it is joined before `io` goes.
  pool.shutdown(kPoolJoinBound);
  assert(running.is_finished());
  return core::value_or_rethrow(running.take_result());
}

}  // namespace

// Requests each route runs now, for the routes with a limit of their own,
// and the saves taken and not yet answered; shared by every copy of the
// router.
struct Router::Running {
  std::array<std::atomic<std::size_t>, kRoutes.size()> counts{};
  std::atomic<std::size_t> saves{0};
};

// One request counted in one of the counts above, taken off when the
// request ends (also by an exception or a cancellation).
class Router::Slot {
 public:
  Slot() = default;
  // `count` (a member of `running`) already counts this request.
  Slot(std::shared_ptr<Running> running, std::atomic<std::size_t>& count)
      : running_(std::move(running)), count_(&count) {}
  Slot(Slot&& other) noexcept : running_(std::move(other.running_)), count_(other.count_) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (running_) count_->fetch_sub(1);
  }
  bool held() const { return running_ != nullptr; }

 private:
  std::shared_ptr<Running> running_;
  std::atomic<std::size_t>* count_ = nullptr;
};

struct Router::Dispatch {
  std::optional<Response> reply;
  Handler handler = nullptr;
  const RouteHandler* supplied = nullptr;
  Slot slot;  // a place in the route's limit, or
  Slot save;  // a blocking route that saves, counted
};

Router::Router(std::shared_ptr<const WebState> state)
    : state_(std::move(state)), running_(std::make_shared<Running>()) {}

Router::Dispatch Router::dispatch(const Request& request) const {
  const WebState& state = *state_;
  if (auto name = repeated_header(request))
    return {text_response(400, "Bad Request: more than one " + std::string(*name) + " header")};
  const std::string_view path = request.path();
  bool listed = false;
  std::string allow;
  for (std::size_t index = 0; index < kRoutes.size(); ++index) {
    const Route& route = kRoutes[index];
    if (route.path != path) continue;
    listed = true;
    if (route.method != request.method) {
      allow += allow.empty() ? "" : ", ";
      allow += route.method;
      continue;
    }
    if (auto refusal = host_guard(request, route.path, state.allowed_hosts, state.interfaces, state.refusals.get()))
      return {std::move(*refusal)};
    if (route.method == "POST") {
      if (auto refusal = cross_site_guard(request, route.path, state.allowed_hosts, state.refusals.get())) return {std::move(*refusal)};
      // Also on the routes that read no body: a cross-site page cannot send
      // this type without a preflight that this server never answers.
      const std::string* type = request.header("content-type");
      if (type == nullptr || !is_json_content_type(*type))
        return {text_response(415, "Expected request with `Content-Type: application/json`")};
    }
    if (route.supplied == nullptr) {
      if (!route.saves) return {std::nullopt, route.handler};
      running_->saves.fetch_add(1);
      return {std::nullopt, route.handler, nullptr, {}, Slot(running_, running_->saves)};
    }
    const RouteHandler& supplied = state.*route.supplied;
    if (!supplied) return {error_json(404, route.missing)};
    if (route.at_once == 0) return {std::nullopt, nullptr, &supplied};
    if (running_->counts[index].fetch_add(1) >= route.at_once) {
      running_->counts[index].fetch_sub(1);
      state.refusals->info(kWebUiLogTarget, "page request refused: its route is busy", route.path,
                           {{"route", route.path}});
      return {message_response(route.busy, 429)};
    }
    return {std::nullopt, nullptr, &supplied, Slot(running_, running_->counts[index])};
  }
  if (listed) {
    Response r = text_response(405, "Method Not Allowed");
    r.headers.push_back({"Allow", allow});
    return {std::move(r)};
  }
  return {serve_asset(request, state.assets)};
}

boost::asio::awaitable<Response> Router::async_handle(Request request, core::BlockingPool& blocking,
                                                      core::BlockingPool& saves) const {
  Dispatch chosen = dispatch(request);
  if (chosen.reply) co_return std::move(*chosen.reply);
  if (chosen.supplied != nullptr) {
    // The handler lives in the state, which this frame keeps.
    const std::shared_ptr<const WebState> keep = state_;
    auto work = (*chosen.supplied)(std::move(request), blocking);
    co_return co_await std::move(work);
  }
  auto call = [handler = chosen.handler, request = std::move(request), state = state_] {
    return handler(request, *state);
  };
  core::BlockingPool& pool = chosen.save.held() ? saves : blocking;
  auto work = pool.run(std::move(call));
  std::expected<Response, core::TaskFailure> answered = co_await std::move(work);
  if (!answered) answered.error().rethrow();  // the connection's boundary answers it
  co_return std::move(*answered);
}

std::size_t Router::saves_under_way() const { return running_->saves.load(); }

Response Router::handle(const Request& request) const {
  Dispatch chosen = dispatch(request);
  if (chosen.reply) return std::move(*chosen.reply);
  if (chosen.supplied != nullptr) return run_route_blocking(*chosen.supplied, request);
  return chosen.handler(request, *state_);
}

Response run_route_blocking(const RouteHandler& handler, const Request& request) {
  core::BlockingPool pool(1);
  return run_to_end(handler(request, pool), pool);
}

void remove_orphaned_download(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / ".lumenweft-connector.staged";
  // The name itself, by its folder: never what a link put there leads to.
  const std::error_code ec = core::remove_own_file(file);
  if (!ec) {
    log::info(kReleaseLogTarget, "removed an orphaned download", {{"file", file.string()}});
  } else if (ec != std::errc::no_such_file_or_directory) {
    log::debug(kReleaseLogTarget, "orphaned download not removed", {{"error", ec.message()}, {"file", file.string()}});
  }
}

Router build_router(WebState state) {
  remove_orphaned_download(state.plugin_dir);
  // Every web UI can send a support bundle; a run may supply its own route.
  if (!state.upload_support) state.upload_support = support_upload_route(support_upload_of(state));
  return Router(std::make_shared<const WebState>(std::move(state)));
}

config::SaveOptions page_save_options(const WebState& state) {
  config::SaveOptions options;
  options.stopping = [stopping = state.stopping] { return stopping->load(); };
  return options;
}

std::pair<std::uint16_t, std::string> config_save_reply(const std::filesystem::path& path,
                                                        const config::ConfigWarning& warning) {
  if (std::holds_alternative<config::warning::TooLong>(warning))
    return {413, path.string() + " was not changed: " + config::display_config_warning(warning)};
  // A file made too long or not UTF-8 by hand blocks every save until
  // someone mends it: the reply says what and where, not a server fault.
  if (const auto* read = std::get_if<config::warning::Read>(&warning)) {
    const std::error_code& error = read->error;
    if (error == config::ConfigErrc::too_long)
      return {413, path.string() + " was not changed: " + config::display_config_warning(warning) +
                       "; shorten it by hand, or move it aside to start afresh, then save again"};
    // Another program holds the file's folder: a moment later it may not.
    if (error == config::ConfigErrc::folder_locked)
      return {503, path.string() + " was not changed: " + error.message()};
    if (error == std::errc::is_a_directory)
      return {409, path.string() + " was not changed: it is a folder, not a file; move the folder aside (or remove "
                                   "it if it holds nothing of yours), then save again"};
    // What stands in the file's place is not the program's to follow or
    // replace (a link in a folder others may write, a FIFO).
    if (&error.category() == &core::atomic_write_category())
      return {409, path.string() + " was not changed: " + error.message() +
                       "; put the settings file itself there, then save again"};
    if (error != config::ConfigErrc::not_utf8) return {500, config::display_config_warning(warning)};
  }
  return {422, path.string() + " was not changed because it is malformed: " + config::display_config_warning(warning)};
}

}  // namespace lw::webui
