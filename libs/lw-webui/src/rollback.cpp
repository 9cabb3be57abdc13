/*
 * Takes this box from the new connector back to the classic one in answer to a web request, as one
 * coroutine that turns each failure it handles into a JSON reply. It first checks what it would
 * run, takes the single permit, reads the configuration and stages the download, so a failure up
 * to there leaves the site and the installed program as they were. Then the order matters: the
 * site is flipped, the program renamed into place, the version files updated, V2=0 written and the
 * restart script launched. If the rename or the configuration write fails, a flip that had
 * succeeded is undone, and the reply's wording depends on whether that worked.
 */
#include "lw/webui/rollback.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "lw/config/edit.hpp"
#include "lw/config/save.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/own_files.hpp"
#include "lw/log/log.hpp"
#include "lw/switch/switch.hpp"
#include "log_target.hpp"
#include "refusal.hpp"

namespace lw::webui {

namespace asio = boost::asio;
namespace ps = protocol_switch;

namespace {

constexpr std::string_view kRollbackRoute = "/api/rollback";
// Both texts begin with a space because they are appended to a finished sentence. They are used
// when the site could not be put back to v2: this one after a failed install, the next one after a
// failed configuration write.
constexpr std::string_view kDashboard =
    " Your dashboard may still say the classic connector \u2014 set it back, then try the rollback again.";
constexpr std::string_view kDashboardMeanwhile =
    " Your dashboard may still say the classic connector \u2014 set it back so viewers can join in the meantime.";

// Holds the one rollback permit until the rollback ends, however it ends.
class Permit {
 public:
  // The exchange succeeds for one caller at a time: it finds false, stores true and sets held_. A
  // caller that finds true changes nothing and must look at held() before going on.
  explicit Permit(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
    bool expected = false;
    held_ = flag_->compare_exchange_strong(expected, true);
  }
  // A refused request must leave the flag alone; clearing it here would free the permit of the
  // rollback still running and let a third request in beside it.
  ~Permit() {
    if (held_) flag_->store(false);
  }
  // A copy would clear the flag a second time, possibly after another rollback had taken it.
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  bool held() const { return held_; }

 private:
  // Shared ownership keeps the flag alive until the destructor has cleared it, even if the handler
  // that supplied it is gone by then.
  std::shared_ptr<std::atomic<bool>> flag_;
  bool held_ = false;
};

// The code is a fixed word for programs, such as install_failed, and the message is the sentence
// for the user.
Response error_reply(std::uint16_t status, std::string_view code, std::string message) {
  return json_response(status,
                       object({{"error", wire::Value(std::string(code))}, {"message", wire::Value(std::move(message))}}));
}

// Puts the site back to v2 after a flip when the box swap failed; true when
// the site serves v2 (again).
asio::awaitable<bool> restore_site_protocol(bool site_flipped, std::string site_url, std::string token,
                                            core::TimeSource& time) {
  // With no flip to undo, no request is made and the caller may tell the user to simply try again.
  if (!site_flipped) co_return true;
  auto pending = ps::switch_protocol(std::move(site_url), std::move(token), ps::SiteProtocol::V2, time);
  std::expected<ps::SwitchOutcome, ps::SwitchError> restored = co_await std::move(pending);
  if (restored) {
    log::info(kWebUiLogTarget, "rollback: box swap failed; site protocol put back to v2");
    co_return true;
  }
  // A failed restore is reported by the return value, not by an exception, so the caller still
  // sends its own error reply and adds the advice about the dashboard.
  const std::string error = ps::switch_error_text(restored.error());
  log::error(kWebUiLogTarget,
             "rollback: box swap failed AND the site could not be put back; the site says legacy and this box is "
             "still running v2",
             {{"error", error}});
  co_return false;
}

// Why what the rollback would run could have been written by another user:
// the restart script, or the plugin's folder that the new program goes in;
// nullopt when neither could.
std::optional<std::string> what_another_user_could_change(const RollbackSettings& settings) {
  // The owner of the media folder is handed to both checks below. With an empty setting or a
  // failed stat it stays unset and the checks run without it, so a missing media folder is not by
  // itself a reason to refuse.
  std::optional<unsigned> fpp_user;
  if (!settings.fpp_media_dir.empty()) {
    struct stat media {};
    if (::stat(settings.fpp_media_dir.c_str(), &media) == 0) fpp_user = static_cast<unsigned>(media.st_uid);
  }
  // The script is checked first and the first reason found is returned; a problem with the folder
  // shows up once the script passes.
  if (auto script = core::check_runnable(settings.restart_script, fpp_user); !script) return script.error();
  if (auto folder = core::check_program_folder(settings.plugin_dir, fpp_user); !folder) return folder.error();
  return std::nullopt;
}

// Fits the check made before any change. The same check at the end of the rollback answers through
// restart_failed instead, because "changed nothing" would no longer be true there.
std::string unsafe_to_run_message(const std::string& reason) {
  return "the rollback would run what another user could have changed (" + reason +
         "), so it ran nothing and changed nothing on this box. Give the plugin's files and every folder above them "
         "to root (or to the user this connector runs as), writable by their owner alone, then try the rollback "
         "again.";
}

// The classic plugin's version files: v1 set to the production stable
// version (what it compares with, so it does not download again), the v2
// file removed (a later re-enable would read a stale one as a match).
void update_version_files(const std::filesystem::path& plugin_dir,
                          const std::expected<std::string, release::ReleaseError>& prod_version) {
  // Neither file can stop the rollback: the function returns nothing and its failures are logged.
  // For example, on a non-stable channel offering 2.1 while production stable is 2.0, the file
  // receives 2.0.
  if (prod_version) {
    if (std::error_code written = release::write_file_atomically(plugin_dir / "lumenweft_version.txt",
                                                                 *prod_version)) {
      const std::string error = written.message();
      log::warn(kWebUiLogTarget, "rollback: v1 version file not updated (the existing value still matches prod)",
                {{"error", error}});
    }
  } else {
    const std::string error = release::release_error_message(prod_version.error());
    log::warn(kWebUiLogTarget,
              "rollback: prod release version unreachable; leaving the v1 version file as it stands (rewriting it "
              "with this channel's string is what would cause a re-download)",
              {{"error", error}});
  }

  const std::filesystem::path v2_file = plugin_dir / "lumenweft_version_v2.txt";
  // The name itself: never what a link put there leads to.
  const std::error_code removed = core::remove_own_file(v2_file);
  // A file that was not there is the wanted end state, so that error is not logged.
  if (removed && removed != std::errc::no_such_file_or_directory) {
    const std::string error = removed.message();
    const std::string file = v2_file.string();
    log::warn(kWebUiLogTarget,
              "rollback: stale v2 version file not removed; a later re-enable may read it as a match and skip the "
              "download it needs",
              {{"error", error}, {"file", file}});
  }
}

// The rollback is done but for the restart, which could not be started.
Response restart_failed(const std::string& error) {
  // Nothing is undone here: the program and V2=0 are both in place, so a restart by hand completes
  // the rollback, while putting the site back would set it against the box. Serves both a failed
  // launch and a failed last check.
  log::error(kWebUiLogTarget,
             "rollback: the classic connector is installed and V2=0, but the restart script would not launch; the "
             "box needs a manual restart to finish",
             {{"error", error}});
  return error_reply(500, "restart_failed",
                     "the classic connector is installed and this box is set to run it, but this process could not "
                     "restart itself (" +
                         error + "); restart the box to finish the rollback");
}

}  // namespace

// The probe and running members are not set here and keep what RollbackSettings starts with.
RollbackSettings rollback_settings(const WebState& state) {
  RollbackSettings settings;
  settings.config_path = state.config_path;
  settings.site_url = state.site_url;
  settings.restart_script = state.restart_script;
  settings.plugin_dir = state.plugin_dir;
  settings.fpp_media_dir = state.fpp_media_dir;
  settings.release_base_url = state.release_base_url;
  settings.prod_release_base_url = state.prod_release_base_url;
  settings.refusals = state.refusals;
  return settings;
}

// The settings are taken by value so that the coroutine's frame owns them across its waits. The
// time source and the pool are references and must outlive the coroutine.
asio::awaitable<Response> run_rollback(RollbackSettings settings, core::TimeSource& time,
                                       core::BlockingPool& blocking) {
  // path_is_file also gives false when the path cannot be examined, so an unreadable location is
  // answered like a missing script.
  if (!release::path_is_file(settings.restart_script)) co_return error_json(501, "not_fpp_platform");
  // What the rollback runs (the restart script, and the program it puts in
  // the plugin's folder, which the script starts) runs as this program's
  // user: nothing another user could have written, in it or in any folder
  // above it, may be among it. Checked before anything changes.
  if (auto unsafe = what_another_user_could_change(settings)) {
    warn_refusal(settings.refusals.get(), "rollback refused: another user could change what it would run",
                 kRollbackRoute, {{"reason", *unsafe}});
    co_return error_reply(403, "unsafe_to_run", unsafe_to_run_message(*unsafe));
  }
  // Lives in the coroutine's frame, so it spans every wait below and is released on each
  // co_return, on an exception and when the frame is destroyed. It is taken before the first wait,
  // so a second request gets its 409 without any network traffic.
  Permit permit(settings.running);
  if (!permit.held()) {
    // A LAN client can ask again at will while one runs.
    warn_refusal(settings.refusals.get(), "rollback refused: one is already running", kRollbackRoute);
    co_return error_reply(409, "rollback_in_progress",
                          "a rollback is already running on this box; wait for it to finish");
  }

  // The channel, release base and token all come from this one reading. Later the file is edited
  // by a single key; this copy is not written back.
  auto config = config::read_config(settings.config_path);
  if (!config) {
    co_return release::fetch_failure_reply(release::error::ConfigUnreadable{
        settings.config_path.string() + ": " + config::display_config_warning(config.error())});
  }
  const std::string base = release::resolve_release_base(*config, settings.release_base_url);
  auto channel = release::read_update_channel(config->channel);
  if (!channel) co_return release::fetch_failure_reply(std::move(channel.error()));
  auto probing = release::detect_architecture(settings.probe, blocking);
  std::expected<std::string, release::ReleaseError> arch = co_await std::move(probing);
  if (!arch) co_return release::fetch_failure_reply(std::move(arch.error()));
  auto fetching = release::fetch_release_version(base, *channel, time);
  std::expected<std::string, release::ReleaseError> version = co_await std::move(fetching);
  if (!version) co_return release::fetch_failure_reply(std::move(version.error()));
  // The download is staged in the plugin's folder itself, which lets the install be a rename
  // inside one folder instead of a copy that could stop halfway.
  auto downloading = release::download_release(base, settings.plugin_dir, *arch, *channel, time);
  std::expected<release::StagedDownload, release::ReleaseError> staged = co_await std::move(downloading);
  if (!staged) co_return release::fetch_failure_reply(std::move(staged.error()));
  const std::string staged_path = staged->path().string();
  log::info(kWebUiLogTarget, "rollback: classic connector downloaded and digest-verified",
            {{"version", *version}, {"arch", *arch}, {"staged", staged_path}});

  // The stable version at the production base: what the classic plugin
  // compares its version file with.
  std::expected<std::string, release::ReleaseError> prod_version = *version;
  // The version already fetched is the right one when the channel is stable and the base is
  // production's; if either differs, a second fetch is needed. Its failure is kept in prod_version
  // and does not end the rollback: update_version_files then leaves the v1 file alone.
  if (*channel != release::UpdateChannel::Stable ||
      !release::same_release_base(base, settings.prod_release_base_url)) {
    auto prod_fetching =
        release::fetch_release_version(settings.prod_release_base_url, release::UpdateChannel::Stable, time);
    prod_version = co_await std::move(prod_fetching);
  }

  const std::string token = config->Token.value_or("");
  bool site_flipped = false;
  // Flipped after the download is ready, so a failed download never touches the site. If the flip
  // fails, site_flipped stays false, which makes a later restore do nothing and the final reply
  // say "failed".
  auto flipping = ps::switch_protocol(settings.site_url, token, ps::SiteProtocol::Legacy, time);
  std::expected<ps::SwitchOutcome, ps::SwitchError> flipped = co_await std::move(flipping);
  if (flipped) {
    log::info(kWebUiLogTarget, "rollback: site protocol flipped to legacy", {{"protocol", flipped->protocol}});
    site_flipped = true;
  } else {
    const std::string error = ps::switch_error_text(flipped.error());
    log::warn(kWebUiLogTarget,
              "rollback: site protocol flip FAILED; continuing with the box swap (never trap the customer) and "
              "saying so in the response",
              {{"error", error}});
  }

  const std::filesystem::path target = settings.plugin_dir / "lumenweft-connector";
  // Within the plugin's folder, by its descriptor.
  std::error_code renamed;
  // A folder that cannot be opened and a rename that fails end in the same error variable, so both
  // take the one failure path below.
  if (auto folder = core::OwnFolder::open(settings.plugin_dir)) {
    renamed = folder->rename(release::kStagedFileName, target.filename().string());
  } else {
    renamed = folder.error();
  }
  // Moving the staged download into a scope of its own ends its life at once, before the wait on
  // the network for the restore, instead of when the coroutine ends.
  if (renamed) {
    { release::StagedDownload released = std::move(*staged); }
    const std::string error = renamed.message();
    log::error(kWebUiLogTarget, "rollback: failed to install the classic connector", {{"error", error}});
    auto restoring = restore_site_protocol(site_flipped, settings.site_url, token, time);
    const bool restored = co_await std::move(restoring);
    co_return error_reply(500, "install_failed",
                          "the classic connector was downloaded and verified but could not be installed (" + error +
                              "). This box was not changed and is still running the new connector." +
                              (restored ? std::string(" Try the rollback again.") : std::string(kDashboard)));
  }
  // Set once the rename has succeeded: the staged name is gone and the file now belongs to the
  // target.
  staged->installed = true;
  // A rename survives a power cut for certain only when its folder is flushed too, so this comes
  // before V2=0 is written. A failed flush is logged and the rollback goes on.
  release::sync_directory(target.parent_path());

  update_version_files(settings.plugin_dir, prod_version);

  // Written after the install, so that the configuration does not select the classic connector
  // before its program is there. If the write fails, the new program stays in place and the site
  // goes back to v2, matching the connector this box will return to.
  const config::ConfigEdit edit = config::config_edit_set(config::ConfigSection::TopLevel, "V2", "0");
  auto saved = config::update_config_file(settings.config_path, std::span(&edit, 1));
  if (!saved) {
    const std::string error = config::display_config_warning(saved.error());
    log::error(kWebUiLogTarget, "rollback: failed to write V2=0", {{"error", error}});
    auto restoring = restore_site_protocol(site_flipped, settings.site_url, token, time);
    const bool restored = co_await std::move(restoring);
    co_return error_reply(500, "flag_write_failed",
                          "the classic connector was installed but " + settings.config_path.string() +
                              " could not be updated (" + error +
                              "), so this box will switch itself back to the new connector. Set `V2 = 0` in that "
                              "file and reboot to finish the rollback." +
                              (restored ? std::string() : std::string(kDashboardMeanwhile)));
  }

  const std::string binary = target.string();
  log::info(kWebUiLogTarget, "rollback: classic connector installed, V2=0 written; spawning detached restart",
            {{"binary", binary}});
  // Once more just before it runs: only root or this user could have
  // changed it since, but the rollback took minutes.
  if (auto unsafe = what_another_user_could_change(settings)) co_return restart_failed(*unsafe);
  // Success means that the script was launched, not that the restart is finished, hence the 202
  // and "restarting". A failed site flip is still a 202, with site_flip telling the page about it.
  auto started = release::spawn_detached_restart(settings.restart_script);
  if (!started) co_return restart_failed(started.error().message());
  co_return json_response(202, object({{"site_flip", wire::Value(site_flipped ? "ok" : "failed")},
                                       {"status", wire::Value("restarting")}}));
}

RouteHandler make_rollback_handler(RollbackSettings settings) {
  // The steps wait on the network; the architecture probe runs on the
  // page's pool.
  return [settings = std::move(settings)](Request, core::BlockingPool& blocking) {
    // The closure's settings are copied for each request, but the copies share one running flag
    // through its pointer, which is what keeps the permit single across requests. The request
    // itself is not read.
    return run_rollback(settings, core::real_time(), blocking);
  };
}

}  // namespace lw::webui
