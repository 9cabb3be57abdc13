// The FPP integration's start-up and the closures it hands the directive
// shell, the service link and the web UI.
#include "lw/core/version.hpp"
#include "lw/app/fpp_extras.hpp"

#include <atomic>
#include <expected>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lw/app/state_files.hpp"
#include "lw/app/web_context.hpp"
#include "lw/config/config.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/fpp/client.hpp"
#include "lw/fpp/player_status.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"

namespace lw::app {

namespace {

// The record shows the stored disable, the preserved directive only while
// disabled.
void extras_show_disable(uplink::ConnectorStatusState& record, const fpp::LocalDisable& stored) {
  record.locally_disabled = stored.disabled;
  record.preserved_directive_id = stored.disabled ? stored.preserved_directive_id : std::nullopt;
}

// Under the "status lock" (the caller holds the "disable lock"): the record
// shows the stored disable. The caller asks the link for connector_status
// again once both locks are released (extras_notice_status).
void extras_publish_disable(const SharedStatusRecord& status, const fpp::LocalDisable& stored) {
  status->with([&](uplink::ConnectorStatusState& record) { extras_show_disable(record, stored); });
}

// A full or closed report channel loses nothing: the link builds the report
// from the record, at the next notice or the next connection.
void extras_notice_status(ReportSender& reports) {
  const core::SendResult noticed = reports.try_send(uplink::ConnectorStatusChanged{});
  if (noticed != core::SendResult::sent)
    log::debug(kFppExtrasTarget, "connector status notice not queued; the record keeps the change",
               {{"channel", noticed == core::SendResult::full ? "full" : "closed"}});
}

void extras_record_preserved(const SharedDisableCell& cell, const SharedStatusRecord& status, ReportSender& reports,
                             const std::optional<std::string>& directive_id) {
  const bool changed = cell->with([&](fpp::DisableCell& stored) {
    const std::optional<std::string_view> id =
        directive_id ? std::optional<std::string_view>(*directive_id) : std::nullopt;
    const std::expected<bool, std::error_code> saved = fpp::record_preserved_directive(stored, id);
    if (!saved) {
      const std::string error = saved.error().message();
      log::error(kFppExtrasTarget, "could not record which directive the disable preserved", {{"error", error}});
      return false;
    }
    if (*saved) extras_publish_disable(status, stored.value);
    return *saved;
  });
  if (changed) extras_notice_status(reports);
}

boost::asio::awaitable<void> extras_record_preserved_on_pool(core::BlockingPool* pool, SharedDisableCell cell,
                                                             SharedStatusRecord status, ReportSender reports,
                                                             std::optional<std::string> directive_id) {
  auto job = [cell = std::move(cell), status = std::move(status), reports = std::move(reports),
              directive_id = std::move(directive_id)]() mutable {
    extras_record_preserved(cell, status, reports, directive_id);
  };
  auto running = pool->run(std::move(job));
  const std::expected<void, core::TaskFailure> ran = co_await std::move(running);
  if (!ran) ran.error().rethrow();
}

// The probe's optional limit as the start-up line shows it.
std::string extras_limit_text(const std::optional<std::int64_t>& limit) {
  return limit ? "Some(" + std::to_string(*limit) + ")" : std::string("None");
}

// The ShowStats lock has no poisoning: a holder that failed leaves plain
// data behind, and the statistics are only advisory.
class LockedShowStatsFeed final : public ShowStatsFeed {
 public:
  explicit LockedShowStatsFeed(std::shared_ptr<fpp::LockedShowStats> stats) : stats_(std::move(stats)) {}
  void note_media_position(std::string_view file, double position_ms, core::SteadyTime observed_at) override {
    std::lock_guard lock(stats_->mutex);
    stats_->stats.note_media_position(file, position_ms, observed_at);
  }
  void note_playing_media(std::string_view file, core::SteadyTime observed_at) override {
    std::lock_guard lock(stats_->mutex);
    stats_->stats.note_playing_media(std::string(file), observed_at);
  }
  void note_media_stopped(core::SteadyTime observed_at) override {
    std::lock_guard lock(stats_->mutex);
    stats_->stats.note_media_stopped(observed_at);
  }
  void note_media_held() override {
    std::lock_guard lock(stats_->mutex);
    stats_->stats.note_media_held();
  }

 private:
  std::shared_ptr<fpp::LockedShowStats> stats_;
};

}  // namespace

SharedDisableCell new_disable_cell(fpp::DisableCell cell) {
  return std::make_shared<core::Guarded<fpp::DisableCell>>("disable lock", std::move(cell));
}

std::function<std::optional<std::string>()> observed_timeline_hook(SharedTracker tracker) {
  return [tracker = std::move(tracker)] {
    return tracker->with([](const timeline::TimelineTracker& t) { return t.active_instance_id(); });
  };
}

void copy_local_disable(const SharedDisableCell& cell, const SharedStatusRecord& status) {
  cell->with([&](const fpp::DisableCell& stored) {
    status->with([&](uplink::ConnectorStatusState& record) { extras_show_disable(record, stored.value); });
  });
}

bool disable_engaged(const SharedDisableCell& cell) {
  return cell->with([](const fpp::DisableCell& c) { return c.value.disabled; });
}

std::optional<std::string> disable_preserved_directive(const SharedDisableCell& cell) {
  return cell->with([](const fpp::DisableCell& c) {
    return c.value.disabled ? c.value.preserved_directive_id : std::nullopt;
  });
}

webui::ViewerControlHook make_disable_handler(SharedDisableCell cell, SharedStatusRecord status,
                                              ReportSender reports, core::Sender<bool> local_control) {
  return [cell = std::move(cell), status = std::move(status), reports = std::move(reports),
          local_control = std::move(local_control)](bool disabled,
                                                    bool preserve_resident_winner) mutable
         -> std::expected<bool, std::string> {
    // A disable always drops the preserved directive: the shell records the
    // new one once it has applied this request.
    const fpp::LocalDisable wanted{.disabled = disabled, .preserved_directive_id = std::nullopt};
    const std::expected<bool, std::string> saved = cell->with([&](fpp::DisableCell& stored)
                                                                  -> std::expected<bool, std::string> {
      const std::expected<bool, std::error_code> written = fpp::save_local_disable(stored, wanted);
      if (!written) return std::unexpected(written.error().message());
      if (*written) extras_publish_disable(status, stored.value);
      return *written;
    });
    // The notices go once the locks are released. A re-enable that slips in
    // between changes nothing the shell would not meet anyway: it takes the
    // clear from its channel later still, and reads the flag itself.
    if (!saved || !*saved) return saved;
    extras_notice_status(reports);
    if (!disabled) return true;  // the shell reads the flag on its own
    const core::SendResult queued = local_control.try_send(preserve_resident_winner);
    if (queued == core::SendResult::sent) return true;
    const std::string_view error =
        queued == core::SendResult::full ? std::string_view("no available capacity") : "channel closed";
    log::error(kFppExtrasTarget, "viewer control disabled, but the directive clear could not be queued",
               {{"error", error}});
    return std::unexpected(std::string(kDisableClearFailedText));
  };
}

std::function<void(std::optional<std::string>)> make_record_preserved_directive(
    SharedDisableCell cell, SharedStatusRecord status, ReportSender reports, std::shared_ptr<core::TaskScope> scope,
    core::BlockingPool* pool) {
  return [cell = std::move(cell), status = std::move(status), reports = std::move(reports), scope = std::move(scope),
          pool](std::optional<std::string> directive_id) mutable {
    if (pool == nullptr) {
      extras_record_preserved(cell, status, reports, directive_id);
      return;
    }
    // A re-enable that overtakes this job wins: the record is then not
    // written (see fpp::record_preserved_directive).
    scope->spawn("preserved-directive record",
                 extras_record_preserved_on_pool(pool, cell, status, reports, std::move(directive_id)),
                 {.writes_state = true});
  };
}

uplink::PoolRefreshHook make_pool_reread(core::Sender<fpp::PoolCommand> commands) {
  return [commands = std::move(commands)]() mutable {
    return commands.try_send(fpp::PoolCommand::redeclare) == core::SendResult::sent;
  };
}

std::function<void()> make_shell_pool_reread(core::Sender<fpp::PoolCommand> commands) {
  return [commands = std::move(commands)]() mutable {
    // Full: passes are already queued, and the next one reads the pool as it
    // is then. Closed: the pool watch has ended with the run. Either way
    // there is nothing to add.
    (void)commands.try_send(fpp::PoolCommand::reread);
  };
}

fpp::ShellHooks make_shell_hooks(ShellHookInputs in) {
  fpp::ShellHooks hooks;
  hooks.now_ms = [clock = in.clock] { return clock->now_ms(); };
  hooks.pool = [pool = in.pool] { return pool->with([](const std::vector<uplink::PlaylistReport>& p) { return p; }); };
  hooks.catalog = [catalog = in.catalog] {
    // The list is shared: the lock is held only to take it.
    const media::MediaList held = catalog->with([](const media::MediaList& c) { return c; });
    std::vector<fpp::CatalogRef> refs;
    if (!held) return refs;
    refs.reserve(held->size());
    for (const media::MediaFile& file : *held) refs.push_back(fpp::CatalogRef{std::string(file.hash()), file.name});
    return refs;
  };
  hooks.observed_timeline = observed_timeline_hook(in.tracker);
  hooks.pool_observed = [flag = in.pool_observed] { return flag->load(); };
  hooks.timeline_observed = [flag = in.timeline_observed] { return flag->load(); };
  hooks.locally_disabled = [cell = in.disable] { return disable_engaged(cell); };
  hooks.preserved_directive = [cell = in.disable] { return disable_preserved_directive(cell); };
  hooks.record_preserved_directive =
      make_record_preserved_directive(in.disable, in.status, in.reports, in.scope, in.blocking);
  if (in.pool_commands) hooks.request_pool_reread = make_shell_pool_reread(*in.pool_commands);
  return hooks;
}

std::shared_ptr<ShowStatsFeed> show_stats_feed(std::shared_ptr<fpp::LockedShowStats> stats) {
  return std::make_shared<LockedShowStatsFeed>(std::move(stats));
}

namespace {

// The runtime the start-up's tasks run on: the caller's executor, the run's
// time, blocking pool and task scope.
struct ExtrasRuntime {
  boost::asio::any_io_executor ex;
  core::TimeSource& time;
  core::BlockingPool& blocking;
  std::shared_ptr<core::TaskScope> scope;
};

// The interactive pool: its watch, which publishes the pool's affirmations,
// and the relay of its declarations into the run's pool. Without an
// [audience] playlist there is none, and nothing is ever affirmed.
std::optional<core::Sender<fpp::PoolCommand>> extras_start_pool(const FppExtrasInputs& in, const ExtrasRuntime& rt,
                                                                const SharedFlag& pool_observed,
                                                                fpp::PoolAffirmationSender affirmation_tx) {
  if (!in.audience_playlist) {
    log::info(kFppExtrasTarget, "no [audience] playlist configured; declaring no interactive pool");
    return std::nullopt;
  }
  auto commands = core::Channel<fpp::PoolCommand>::bounded(fpp::kPoolCommandCapacity);
  auto declarations = core::Channel<fpp::PoolDeclaration>::bounded(fpp::kPoolDeclarationCapacity);
  fpp::PoolWatchSettings settings{.playlist = *in.audience_playlist,
                                  .items_file = in.state_dir / kPoolItemsFileName,
                                  .pass_interval = fpp::kPoolPassInterval,
                                  .blocking = &rt.blocking};
  const core::CancelToken pool_token = in.token.child();
  rt.scope->adopt("pool watch",
                  fpp::spawn_pool_watch(rt.ex, std::move(settings), fpp::build_fpp_client(in.fpp_api, rt.time),
                                        std::move(commands.receiver), std::move(declarations.sender),
                                        std::move(affirmation_tx), pool_token),
                  {.stop = pool_token, .writes_state = true});
  rt.scope->spawn("pool relay", run_pool_relay(std::move(declarations.receiver), in.pool, pool_observed, in.reports));
  log::info(kFppExtrasTarget, "watching the interactive pool",
            {{"playlist", *in.audience_playlist}, {"fpp_api", in.fpp_api}});
  return std::move(commands.sender);
}

// The local disable as stored, read on the blocking pool and copied into
// the status record.
boost::asio::awaitable<SharedDisableCell> extras_load_disable(std::filesystem::path state_dir,
                                                              SharedStatusRecord status, core::BlockingPool* blocking) {
  auto load = [path = state_dir / kLocalDisableFileName] { return fpp::load_local_disable(path); };
  auto loading = blocking->run(std::move(load));
  std::expected<fpp::DisableCell, core::TaskFailure> loaded = co_await std::move(loading);
  if (!loaded) loaded.error().rethrow();
  SharedDisableCell disable = new_disable_cell(std::move(*loaded));
  copy_local_disable(disable, status);
  co_return disable;
}

// The CPU sampler, when the run keeps show statistics.
void extras_start_cpu_sampler(const FppExtrasInputs& in, const ExtrasRuntime& rt) {
  if (!in.show_stats) return;
  const core::CancelToken sampler_token = in.token.child();
  rt.scope->spawn("fppd CPU sampler", run_fppd_cpu_sampler(sampler_token, in.show_stats, &rt.time),
                  {.stop = sampler_token});
}

// The player status, its reports published in the run's watch; it marks
// fppd's first answer in `fppd_answered` and reads the clock's rate.
void extras_start_player_status(const FppExtrasInputs& in, const ExtrasRuntime& rt,
                                const fpp::FppdAnsweredFlagPtr& fppd_answered) {
  fpp::PlayerStatusConfig status_config;
  status_config.client = fpp::build_fpp_client(in.fpp_api, rt.time);
  status_config.plugin_dir = in.plugin_dir;
  status_config.connector_version = std::string(core::kVersion);
  status_config.base_poll = std::chrono::seconds(30);
  status_config.periods = {std::chrono::seconds(3600), std::chrono::seconds(300)};
  status_config.fppd_answered = fppd_answered;
  status_config.report_tx = in.player_report_tx;
  if (!status_config.report_tx) {
    // Nobody reads the reports; the task still marks fppd's first answer.
    status_config.report_tx = std::make_shared<fpp::ReportWatchSender>(
        core::Watch<std::optional<fpp::PlayerReport>>::make(std::nullopt).sender);
  }
  const core::CancelToken status_token = in.token.child();
  status_config.stop = status_token;
  auto freq_ppm = [clock = in.clock] { return clock->freq_ppm(); };
  fpp::PlayerStatsLink stats{.media_dir = std::nullopt, .clock_rate = freq_ppm, .show_stats = in.show_stats};
  if (in.show_stats) stats.media_dir = in.plugin_dir.parent_path().parent_path();
  status_config.stats = std::move(stats);
  status_config.time = &rt.time;
  status_config.pool = &rt.blocking;
  rt.scope->adopt("player status", fpp::spawn_player_status(rt.ex, std::move(status_config)), {.stop = status_token});
}

// The start-up's capability probe: its record, or the last failure's text.
struct ExtrasProbe {
  std::optional<fpp::CapabilityRecord> capability;
  std::string last_error;
};

// Probes fppd's capability: 7 attempts, the sleeps of the table between.
// `time` must outlive the probe.
boost::asio::awaitable<ExtrasProbe> extras_probe_capability(std::string fpp_api, core::TimeSource* time) {
  ExtrasProbe probe;
  const fpp::FppClientPtr client = fpp::build_fpp_client(fpp_api, *time);
  for (std::size_t attempt = 0; attempt <= kCapabilityProbeDelays.size(); ++attempt) {
    if (attempt > 0) {
      auto sleep = time->sleep_for(kCapabilityProbeDelays[attempt - 1]);
      co_await std::move(sleep);
    }
    fpp::MirrorParser parser = plugin_mirror_parser();
    auto probing = fpp::probe_fpp_capability(client, std::move(parser));
    fpp::FppResult<fpp::CapabilityRecord> probed = co_await std::move(probing);
    if (!probed) {
      probe.last_error = probed.error().text();
      log::warn(kFppExtrasTarget, "fppd capability probe failed; retrying",
                {{"attempt", attempt}, {"error", probe.last_error}, {"fpp_api", fpp_api}});
      continue;
    }
    if (attempt > 0) log::info(kFppExtrasTarget, "fppd answered the capability probe on retry", {{"attempt", attempt}});
    const std::string limit = extras_limit_text(probed->insert_index_limit);
    log::info(kFppExtrasTarget, "fppd capability probe",
              {{"fpp_version", probed->fpp_version},
               {"insert_range", probed->insert_range_commands},
               {"sequence_identity", probed->status_sequence_identity},
               {"pending_introspection", probed->pending_insert_introspection},
               {"insert_index_limit", limit}});
    probe.capability = std::move(*probed);
    break;
  }
  co_return probe;
}

// The connector status the link reports from, after the probe. With a
// record, fppd has answered and the pool's affirmations are carried. Without
// one, a late probe keeps asking, and this run's status never carries an
// affirmation.
uplink::ConnectorStatusSource extras_status_source(const FppExtrasInputs& in, const ExtrasRuntime& rt,
                                                   const ExtrasProbe& probe,
                                                   const fpp::FppdAnsweredFlagPtr& fppd_answered,
                                                   core::WatchReceiver<std::optional<fpp::PoolAffirmation>> affirmations) {
  if (probe.capability) {
    fpp::mark_fppd_answered(fppd_answered);
    in.status->with([&](uplink::ConnectorStatusState& state) { state.capability = *probe.capability; });
    return uplink::ConnectorStatusSource{in.status,
                                         std::make_shared<uplink::PoolAffirmationWatch>(std::move(affirmations))};
  }
  log::error(kFppExtrasTarget,
             "fppd capability probe failed after every retry; this process will refuse directives and 404 the "
             "\u00a713.5 disable endpoint until it is restarted, and sends no connector_status until a late "
             "re-probe answers",
             {{"error", probe.last_error}, {"fpp_api", in.fpp_api}});
  const core::CancelToken probe_token = in.token.child();
  rt.scope->spawn("late capability probe",
                  probe_capability_late(LateProbeArgs{.client = fpp::build_fpp_client(in.fpp_api, rt.time),
                                                      .base_interval = kLateProbeBase,
                                                      .stop = probe_token,
                                                      .fppd_answered = fppd_answered,
                                                      .status = in.status,
                                                      .reports = in.reports,
                                                      .time = &rt.time}),
                  {.stop = probe_token});
  auto none = core::Watch<std::optional<fpp::PoolAffirmation>>::make(std::nullopt);
  return uplink::ConnectorStatusSource{in.status,
                                       std::make_shared<uplink::PoolAffirmationWatch>(std::move(none.receiver))};
}

// What the directive shell's hooks read besides the run's inputs.
struct ExtrasShellState {
  SharedFlag pool_observed;
  SharedDisableCell disable;
  std::optional<core::Sender<fpp::PoolCommand>> pool_commands;
};

// The directive runtime when `armed` (an interactive pool and a capability
// record): the shell, which takes the local-control receiver, and the relay
// of its reports. Unarmed, the receiver is closed here and directives are
// not accepted.
std::optional<uplink::DirectiveIntake> extras_arm_directives(const FppExtrasInputs& in, const ExtrasRuntime& rt,
                                                             bool armed, ExtrasShellState state,
                                                             core::Receiver<bool> local_control) {
  if (!armed) {
    log::info(kFppExtrasTarget, "no interactive pool or capability record; directives are not accepted");
    return std::nullopt;
  }
  auto intake = core::Channel<fpp::DirectiveAction>::bounded(uplink::kDirectiveIntakeCapacity);
  auto shell_reports = core::Channel<fpp::ShellEvent>::bounded(kShellReportCapacity);
  fpp::ShellSettings settings;
  settings.store_path = in.state_dir / kDirectivesFileName;
  fpp::ShellHooks hooks = make_shell_hooks(ShellHookInputs{.clock = in.clock,
                                                           .pool = in.pool,
                                                           .catalog = in.catalog,
                                                           .tracker = in.tracker,
                                                           .pool_observed = std::move(state.pool_observed),
                                                           .timeline_observed = in.timeline_observed,
                                                           .disable = std::move(state.disable),
                                                           .status = in.status,
                                                           .reports = in.reports,
                                                           .pool_commands = std::move(state.pool_commands),
                                                           .scope = rt.scope,
                                                           .blocking = &rt.blocking});
  const core::CancelToken shell_token = in.token.child();
  rt.scope->adopt("directive shell",
                  fpp::spawn_directive_shell(rt.ex, std::move(settings), std::move(hooks),
                                             fpp::build_fpp_client(in.fpp_api, rt.time), std::move(intake.receiver),
                                             std::move(local_control), std::move(shell_reports.sender), shell_token,
                                             rt.blocking),
                  {.stop = shell_token, .writes_state = true});
  rt.scope->spawn("shell report relay", run_shell_report_relay(std::move(shell_reports.receiver), in.reports));
  log::info(kFppExtrasTarget, "directive runtime armed");
  return std::move(intake.sender);
}

}  // namespace

boost::asio::awaitable<FppExtras> run_fpp_extras(FppExtrasInputs in) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  const ExtrasRuntime rt{.ex = ex,
                         .time = *in.time,
                         .blocking = in.blocking != nullptr ? *in.blocking : core::default_blocking_pool(),
                         .scope = in.scope ? in.scope : core::TaskScope::make(ex, in.token, log::task_ending_logger())};

  const SharedFlag pool_observed = std::make_shared<std::atomic<bool>>(false);
  auto affirmation = core::Watch<std::optional<fpp::PoolAffirmation>>::make(std::nullopt);
  std::optional<core::Sender<fpp::PoolCommand>> pool_commands =
      extras_start_pool(in, rt, pool_observed, std::move(affirmation.sender));
  auto loading = extras_load_disable(in.state_dir, in.status, &rt.blocking);
  const SharedDisableCell disable = co_await std::move(loading);
  const fpp::FppdAnsweredFlagPtr fppd_answered = fpp::new_fppd_answered_flag();
  extras_start_cpu_sampler(in, rt);
  extras_start_player_status(in, rt, fppd_answered);
  auto probing = extras_probe_capability(in.fpp_api, &rt.time);
  const ExtrasProbe probe = co_await std::move(probing);

  FppExtras extras;
  extras.connector_status_source = extras_status_source(in, rt, probe, fppd_answered, std::move(affirmation.receiver));
  // Local control exists in every run; its receiver goes to the shell only
  // when armed, so an unarmed run's disable handler finds it closed.
  auto local_control = core::Channel<bool>::bounded(kLocalControlCapacity);
  const bool armed = in.audience_playlist && probe.capability;
  extras.directive_tx = extras_arm_directives(in, rt, armed, ExtrasShellState{pool_observed, disable, pool_commands},
                                              std::move(local_control.receiver));
  if (probe.capability)
    extras.disable_handler = make_disable_handler(disable, in.status, in.reports, std::move(local_control.sender));
  if (pool_commands) extras.pool_reread = make_pool_reread(std::move(*pool_commands));
  co_return extras;
}

}  // namespace lw::app
