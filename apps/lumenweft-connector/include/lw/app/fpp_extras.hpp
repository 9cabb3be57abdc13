#pragma once
// The FPP integration's start-up and the hooks it hands out.
//
// run_fpp_extras runs once per run on an FPP show computer, after the
// adapter and the driver: it starts the interactive pool watch with its
// relay (only with an [audience] playlist), loads the local viewer-control
// disable, starts the fppd CPU sampler and the player-status task, probes
// fppd's capabilities (7 attempts, sleeps of 1, 2, 4, 8, 16, 30 s on the
// given TimeSource), arms the directive shell with its report relay when
// there is both a pool and a capability record, and hands back what the
// service link and the web UI reach the integration through (FppExtras).
// Every task it starts belongs to the run's task scope, under a child of the
// run's root token; the directive shell is awaited at the end of the run so
// that its last save of directives.json lands.
//
// The hooks are closures over shared handles, callable from any task any
// number of times. Lock order: "disable lock" before "status lock", never
// the other way round and never with another lock; the "tracker lock" is
// taken alone. No hook waits on a channel: every send is a try-send.
//
// Logs to target "lumenweft_connector::fpp_extras".
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/app/driver.hpp"
#include "lw/app/forwarders.hpp"
#include "lw/app/fpp_tasks.hpp"
#include "lw/app/run_records.hpp"
#include "lw/clock/clock.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/fpp/capability.hpp"
#include "lw/fpp/disable.hpp"
#include "lw/fpp/shell.hpp"
#include "lw/fpp/show_stats.hpp"
#include "lw/fpp/watch.hpp"
#include "lw/uplink/connector_status.hpp"
#include "lw/uplink/frames.hpp"
#include "lw/webui/state.hpp"

namespace lw::app {

// The local viewer-control disable: local_disable.json's path and value,
// behind the "disable lock".
using SharedDisableCell = std::shared_ptr<core::Guarded<fpp::DisableCell>>;
SharedDisableCell new_disable_cell(fpp::DisableCell cell);

inline constexpr std::size_t kLocalControlCapacity = 4;
inline constexpr std::size_t kShellReportCapacity = 64;

// The text the web UI gets when a disable was saved but the shell could not
// be told to clear its live directives.
inline constexpr std::string_view kDisableClearFailedText =
    "viewer control is disabled, but live directives could not be cleared \u2014 restart the connector to clear them";

// ---- Hooks over shared state.

// The active timeline instance's id under the "tracker lock"; none while
// idle, while a start waits for the clock, and while a media is withheld.
std::function<std::optional<std::string>()> observed_timeline_hook(SharedTracker tracker);

// Under the "disable lock", then the "status lock": the status record shows
// the stored disable (the preserved directive only while disabled).
void copy_local_disable(const SharedDisableCell& cell, const SharedStatusRecord& status);

// Copies the stored value under the "disable lock": the disabled flag, and
// the preserved directive only while disabled.
bool disable_engaged(const SharedDisableCell& cell);
std::optional<std::string> disable_preserved_directive(const SharedDisableCell& cell);

// The web UI's viewer-control switch: (disabled, preserve_resident_winner)
// -> changed, or an error text. Under the "disable lock" it saves the wanted
// value (no preserved directive); when that changed anything it publishes
// locally_disabled and the preserved id under the "status lock" and tries a
// ConnectorStatusChanged report; a disable then tries to queue the preserve
// choice for the shell. A full or closed local control channel logs error
// "viewer control disabled, but the directive clear could not be queued"
// {error: "no available capacity" | "channel closed"} and answers
// kDisableClearFailedText; the disable stays saved and published. A failed
// write answers the file system's error text and changes nothing.
// Blocking file I/O: call it off the runtime's threads.
webui::ViewerControlHook make_disable_handler(SharedDisableCell cell, SharedStatusRecord status,
                                              ReportSender reports, core::Sender<bool> local_control);

// What the shell calls after applying a disable, with the directive it kept.
// Records it only while viewer control is still disabled (a re-enable that
// came first wins); when that changed the file, publishes the stored id
// under the "status lock" and tries a ConnectorStatusChanged report. A failed
// write logs error "could not record which directive the disable preserved"
// {error}. With `pool` the work runs there (the shell calls from the
// runtime's threads; the file is flushed) on a task of `scope` that the end
// of the run awaits; without, inline.
std::function<void(std::optional<std::string>)> make_record_preserved_directive(
    SharedDisableCell cell, SharedStatusRecord status, ReportSender reports, std::shared_ptr<core::TaskScope> scope,
    core::BlockingPool* pool);

// The link's pool re-read: tries to queue Redeclare; true when queued.
uplink::PoolRefreshHook make_pool_reread(core::Sender<fpp::PoolCommand> commands);
// The shell's: tries to queue Reread; a full or closed channel is ignored.
std::function<void()> make_shell_pool_reread(core::Sender<fpp::PoolCommand> commands);

// What the shell's hooks are made over.
struct ShellHookInputs {
  clock::ClockHandle clock;
  SharedPool pool;
  SharedCatalogue catalog;
  SharedTracker tracker;
  SharedFlag pool_observed;
  SharedFlag timeline_observed;
  SharedDisableCell disable;
  SharedStatusRecord status;
  ReportSender reports;
  std::optional<core::Sender<fpp::PoolCommand>> pool_commands;  // none: no interactive pool
  std::shared_ptr<core::TaskScope> scope;                        // where the record jobs run
  core::BlockingPool* blocking = nullptr;
};

fpp::ShellHooks make_shell_hooks(ShellHookInputs in);

// ---- The start-up.

// The capability probe's sleeps before attempts 1 to 6.
inline constexpr std::array<std::chrono::milliseconds, 6> kCapabilityProbeDelays{
    std::chrono::milliseconds(1000),  std::chrono::milliseconds(2000),  std::chrono::milliseconds(4000),
    std::chrono::milliseconds(8000),  std::chrono::milliseconds(16000), std::chrono::milliseconds(30000)};

struct FppExtrasInputs {
  std::string fpp_api;  // as configured; logged as is
  std::filesystem::path state_dir;
  std::optional<std::string> audience_playlist;  // none: no interactive pool
  clock::ClockHandle clock;
  SharedTracker tracker;
  SharedCatalogue catalog;
  SharedPool pool;               // the run's, empty
  SharedFlag timeline_observed;  // raised by the driver
  SharedStatusRecord status;
  // The run's player-report watch, where the player-status task publishes
  // (null: its reports reach nobody).
  std::shared_ptr<core::WatchSender<std::optional<uplink::PlayerReport>>> player_report_tx;
  ReportSender reports;
  core::CancelToken token;                           // the run's root
  std::shared_ptr<fpp::LockedShowStats> show_stats;  // null: no sampler, no statistics
  core::TimeSource* time = &core::real_time();       // must outlive every task started
  core::BlockingPool* blocking = nullptr;            // null: the process's pool
  // The FPP plugin's folder; two levels up is the media folder the show
  // statistics read.
  std::filesystem::path plugin_dir = std::filesystem::path(fpp::kFppPluginDir);
  // The run's task scope, which owns every task started here; null: a scope
  // of its own on the caller's executor under `token`.
  std::shared_ptr<core::TaskScope> scope;
};

// What the run gives the service link and the web UI.
struct FppExtras {
  uplink::ConnectorStatusSource connector_status_source;
  std::optional<uplink::DirectiveIntake> directive_tx;  // only when the directive runtime is armed
  uplink::PoolRefreshHook pool_reread;                  // empty: no interactive pool
  webui::ViewerControlHook disable_handler;             // empty: the start-up probe failed
};

// Never fails. Waits only inside the capability probe and for the read of
// local_disable.json on the blocking pool; watches no token (the caller
// races it against its stop sources). Runs on the caller's executor, which
// the tasks it starts run on too.
boost::asio::awaitable<FppExtras> run_fpp_extras(FppExtrasInputs in);

// The driver's feed of the run's show statistics, under their lock.
std::shared_ptr<ShowStatsFeed> show_stats_feed(std::shared_ptr<fpp::LockedShowStats> stats);

}  // namespace lw::app
