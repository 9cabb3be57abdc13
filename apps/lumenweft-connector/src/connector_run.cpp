// The run with a player: its shared records and tasks in start-up order, the
// player's adapter and the media tasks, the service link, the tray follower,
// the local page, then the stop wait and the ordered shutdown. Every task is
// started in the run's task scope under its name: none is dropped, an
// exception escaping any of them is logged with that name and ends the run.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "lw/app/credential_watcher.hpp"
#include "lw/app/driver.hpp"
#include "lw/app/endpoints.hpp"
#include "lw/app/ezplayer_state.hpp"
#include "lw/app/forwarders.hpp"
#include "lw/app/fpp_extras.hpp"
#include "lw/app/fpp_tasks.hpp"
#include "lw/app/host_platform.hpp"
#include "lw/app/media_catalog.hpp"
#include "lw/app/player.hpp"
#include "lw/app/run.hpp"
#include "lw/app/run_records.hpp"
#include "lw/app/run_services.hpp"
#include "lw/app/shutdown.hpp"
#include "lw/app/state_files.hpp"
#include "lw/app/status_snapshot.hpp"
#include "lw/app/tray_follower.hpp"
#include "lw/app/web_context.hpp"
#include "lw/app/web_start.hpp"
#include "lw/app/xschedule.hpp"
#include "lw/clock/gated_clock.hpp"
#include "lw/config/reload.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/ulid.hpp"
#include "lw/fpp_adapter/dispatch.hpp"
#include "lw/fpp_adapter/watcher.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "lw/media/index.hpp"
#include "lw/media/listed.hpp"
#include "lw/media/upload.hpp"
#include "lw/multisync/control.hpp"
#include "lw/multisync/listed_media_pass.hpp"
#include "lw/platform/registry.hpp"
#include "lw/uplink/session.hpp"
#include "lw/webui/router.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kConnectorRunTarget = log::kProgramTarget;

// The session marks media ready in the run's readiness set.
struct ReadinessSink final : uplink::MediaReadinessSink {
  explicit ReadinessSink(media::ReadinessHandle set) : readiness(std::move(set)) {}
  void mark_media_ready(const std::string& media_id) override { readiness->mark_media_ready(media_id); }
  void replace_ready_media(const std::vector<std::string>& ready, const std::vector<std::string>& catalogue) override {
    readiness->replace_ready_media(ready, catalogue);
  }
  media::ReadinessHandle readiness;
};

// The session hands each granted upload to the upload intake's queue.
struct GrantQueue final : uplink::UploadIntake {
  explicit GrantQueue(media::UploadQueue<media::QueuedGrant> queue) : requests(std::move(queue)) {}
  void enqueue_upload(uplink::SourceUploadRequest request) override {
    requests.enqueue_upload(media::QueuedGrant{request.part_size_bytes, std::move(request.media_id),
                                               std::move(request.upload_url), std::move(request.source_content_hash),
                                               std::move(request.upload_protocol),
                                               static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   request.expires_at_ms, std::numeric_limits<std::int64_t>::max()))});
  }
  media::UploadQueue<media::QueuedGrant> requests;
};

media::MediaLookup upload_media_lookup(std::shared_ptr<media::MediaIndex> index, media::ListedMedia listed,
                                       std::vector<std::filesystem::path> dirs) {
  return [index = std::move(index), listed = std::move(listed),
          dirs = std::move(dirs)](const std::string& media_id) -> std::optional<media::LocalMedia> {
    std::optional<media::MediaFile> found = index->lookup_media_file(media_id, dirs);
    if (!found) found = media::find_listed_media(*index, listed, media_id);
    if (!found) return std::nullopt;
    return media::LocalMedia{found->path, found->full_hash, found->size};
  };
}


// What the run's start-up steps share: its seams, settings, root token and
// task scope, the shared records, and the ends of watches and channels that
// later steps take over.
struct RunParts {
  boost::asio::any_io_executor ex;
  core::TimeSource* time = nullptr;
  core::BlockingPool* pool = nullptr;
  config::PlayerKind player = config::PlayerKind::Fpp;
  std::string label;
  RunSettings settings;
  std::uint64_t generation = 1;

  core::CancelToken root;
  std::shared_ptr<core::TaskScope> scope;
  RunTokens tokens;

  std::shared_ptr<clock::GatedClock> gated;
  clock::ClockHandle clock;
  std::shared_ptr<media::MediaIndex> index;
  media::ReadinessHandle readiness;
  SharedCatalogue catalogue;
  SharedFileMap file_map;
  media::UploadBoardHandle board;
  MultiSyncSettings multisync;
  SharedTracker tracker;
  ObservationCounter observations;
  media::UploadQueue<media::QueuedGrant> grants;
  media::ListedMedia listed;
  // Raised by the driver on every adapter event; the directive shell asks it.
  SharedFlag timeline_observed;
  // FPP only: the run's show statistics, fed by the driver and sampled by
  // the FPP integration's tasks.
  std::shared_ptr<fpp::LockedShowStats> show_stats;
  SharedStatusRecord status_record;
  SharedPool interactive_pool;

  std::optional<config::ConfigReceiver> config_for_status;
  std::optional<config::ConfigReceiver> config_for_provision;
  std::optional<CredentialReceiver> credentials_for_session;
  std::optional<CredentialReceiver> credentials_for_clock;
  core::Notify save_slot;
  std::optional<ReportSender> reports;
  std::optional<ReportReceiver> reports_for_session;
  std::optional<core::WatchReceiver<EzplayerState>> ezplayer_status;
  std::optional<PlayerReportWatch> report_for_status;
  std::optional<PlayerReportWatch> report_for_forwarder;
};

// Tray status, the start event, the state folder, the generation, the root
// token with its scope and the shared records.
boost::asio::awaitable<void> open_run(RunParts& run, const RunArgs& args, const RunEnvironment& env) {
  run.ex = co_await boost::asio::this_coro::executor;
  run.time = env.time;
  run.pool = env.pool != nullptr ? env.pool : &core::default_blocking_pool();
  run.label = std::string(player_label(run.player));
  set_tray_status(*args.tray, std::nullopt, run.label, TrayStatusCode::Starting);
  run.settings = default_service_endpoints(args.config, run.player);
  const RunSettings& settings = run.settings;
  log::info(kConnectorRunTarget, "lumenweft-connector starting",
            {{"schema", std::uint64_t{1}},
             {"player", config::wire_word(run.player)},
             {"connector_id", settings.connector_id},
             {"authority_url", settings.authority_url.value_or("<unset>")},
             {"display_id", settings.display_id.value_or("<unset>")},
             {"media_dirs", media_dirs_text(settings.media_dirs)},
             {"credential_mode", uplink::credential_mode(resolve_credential(args.config, run.player))}});
  std::error_code dir_error;
  std::filesystem::create_directories(settings.state_dir, dir_error);
  if (dir_error) {
    log::warn(kConnectorRunTarget, "state dir unavailable", {{"dir", settings.state_dir.string()}, {"error", dir_error.message()}});
  }
  // File work belongs on the blocking pool, not on the runtime's threads.
  auto bumping = run.pool->run([path = settings.state_dir / kConnectorGenerationFileName] {
    return uplink::connector_generation_for_run(path);
  });
  run.generation = co_await std::move(bumping);

  run.scope = core::TaskScope::make(run.ex, run.root, log::task_ending_logger());
  run.tokens = RunTokens::children_of(run.root);
  run.gated = std::make_shared<clock::GatedClock>(*run.time);
  run.clock = run.gated;
  run.index = std::make_shared<media::MediaIndex>(settings.state_dir / kHashCacheFileName, *run.time);
  run.readiness = media::new_readiness_set();
  run.catalogue = new_catalogue();
  run.file_map = new_file_map();
  run.board = media::new_upload_board();
  const StoredXscheduleRegistry registry(platform::system_registry());
  run.multisync = multisync_settings_for(run.player, args.config_path, settings.media_dirs, registry);
  timeline::TrackerSettings tracker_settings;
  const bool multisync_player =
      run.player == config::PlayerKind::Xschedule || run.player == config::PlayerKind::Ezplayer;
  tracker_settings.no_sample_timeout_ms = timeline::no_sample_timeout_ms_for(
      multisync_player ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(run.multisync.silence).count()))
                       : std::nullopt);
  run.tracker = new_shared_tracker(timeline::TimelineTracker(core::new_ulid(), tracker_settings));
  run.observations = std::make_shared<std::atomic<std::uint64_t>>(0);
  run.listed = media::new_listed_media();
  run.timeline_observed = std::make_shared<std::atomic<bool>>(false);
  if (run.player == config::PlayerKind::Fpp)
    run.show_stats = std::make_shared<fpp::LockedShowStats>(env.fpp_plugin_dir.parent_path().parent_path());
  run.status_record = uplink::ConnectorStatusSource::make_status(new_player_checks(run.player));
  run.interactive_pool = std::make_shared<core::Guarded<std::vector<uplink::PlaylistReport>>>("pool lock");
}

// The configuration's hot reload and the credential watcher that follows it.
void start_config_watchers(RunParts& run, const RunArgs& args) {
  auto config_watch = core::Watch<config::ConnectorConfig>::make(args.config);
  run.config_for_status = config_watch.sender.subscribe();
  run.config_for_provision = config_watch.sender.subscribe();
  const core::CancelToken config_token = run.root.child();
  run.scope->adopt("config watcher",
                   config::spawn_config_watcher(run.ex, args.config_path, std::move(config_watch.sender),
                                                config_token, *run.time, *run.pool),
                   {.stop = config_token});
  auto credential_watch = core::Watch<uplink::LinkCredential>::make(resolve_credential(args.config, run.player));
  run.credentials_for_session = credential_watch.sender.subscribe();
  run.credentials_for_clock = credential_watch.sender.subscribe();
  run.scope->spawn("credential watcher",
                   watch_credentials(CredentialWatchInputs{args.config_path, args.config.LogLevel,
                                                           std::move(credential_watch.sender), run.root,
                                                           std::move(config_watch.receiver), run.save_slot,
                                                           args.log_filter, run.player, run.pool}));
}

// Uploads: granted requests → intake → executor → events → reports.
void start_uploads(RunParts& run) {
  media::UploadQueue<media::UploadJob> jobs;
  auto upload_events = core::Channel<UploadEvent>::bounded(kUploadEventCapacity);
  const core::CancelToken uploads = run.tokens.uploads;
  media::UploadExecutorConfig executor{.state_dir = run.settings.state_dir,
                                       .board = run.board,
                                       .jobs = jobs,
                                       .events = upload_events.sender,
                                       .time = run.time,
                                       .pool = run.pool};
  run.scope->adopt("upload executor", media::spawn_upload_executor(run.ex, std::move(executor), uploads),
                   {.stop = uploads, .writes_state = true});
  media::UploadIntakeConfig intake{run.grants, upload_media_lookup(run.index, run.listed, run.settings.media_dirs),
                                   jobs, std::move(upload_events.sender), run.pool};
  run.scope->adopt("upload intake", media::spawn_upload_intake(run.ex, std::move(intake), uploads),
                   {.stop = uploads, .supervision = core::Supervision::lifetime});
  auto reports = core::Channel<uplink::ConnectorReport>::bounded(kReportChannelCapacity);
  run.scope->spawn("upload-event forwarder",
                   forward_upload_events(std::move(upload_events.receiver), reports.sender, run.root));
  run.reports = std::move(reports.sender);
  run.reports_for_session = std::move(reports.receiver);
}

// The player's adapter with its companion tasks, the media-folder watcher,
// the catalogue refresh, the adapter task and the driver.
void start_player_adapter(RunParts& run) {
  auto ezplayer_watch = core::Watch<EzplayerState>::make(EzplayerState{});
  run.ezplayer_status = ezplayer_watch.sender.subscribe();
  PlayerContext player_context;
  player_context.executor = run.ex;
  player_context.time = run.time;
  fpp_adapter::FppAdapter fpp;
  fpp.rf_log = run.settings.rf_log;
  if (run.player == config::PlayerKind::Fpp) fpp.read_status = fppd_status_reader(run.settings.fpp_api_url, run.time);
  fpp_adapter::Adapter adapter =
      build_player_adapter(run.player, fpp, run.multisync, std::move(ezplayer_watch.sender), player_context);
  auto media_dir_events = core::Channel<std::vector<media::MediaFile>>::bounded(8);
  auto listed_events = core::Channel<ListedMediaChanged>::bounded(4);
  std::optional<core::Sender<ListedMediaChanged>> listed_sender = std::move(listed_events.sender);
  if (auto* ms = std::get_if<fpp_adapter::MultiSyncAdapter>(&adapter)) {
    std::optional<multisync::MultisyncControl> control = multisync::spawn_multisync(run.ex, *ms->config, *run.pool,
                                                                                    *run.time);
    if (control) {
      const core::CancelToken listed_token = run.root.child();
      // The control task ends by itself within a second of the pass's end,
      // which releases the last receiver of its show media.
      run.scope->adopt("show-catalogue control", std::move(control->task), {.stop = listed_token});
      run.scope->spawn("listed-media pass",
                       multisync::run_listed_media_pass(multisync::ListedMediaPass{
                           std::move(control->show_media), run.index, listed_token, run.listed,
                           std::move(*listed_sender), run.pool, run.time}),
                       {.stop = listed_token});
    }
  }
  listed_sender.reset();  // no listed media: the refresh sees the channel closed
  run.scope->adopt(std::string(kMediaWatcherTaskName),
                   fpp_adapter::spawn_media_watcher(run.ex, run.settings.media_dirs, run.index,
                                                    std::move(media_dir_events.sender), run.tokens.shutting_down,
                                                    *run.time, *run.pool),
                   {.stop = run.tokens.shutting_down});
  run.scope->spawn("catalogue refresh",
                   refresh_media_catalog(CatalogRefreshInputs{std::move(media_dir_events.receiver),
                                                              std::move(listed_events.receiver), run.listed,
                                                              run.file_map, run.catalogue, *run.reports, run.root}));
  auto adapter_events = core::Channel<adapter::AdapterEvent>::bounded(kAdapterEventCapacity);
  run.scope->adopt(std::string(kAdapterTaskName),
                   fpp_adapter::spawn_adapter(run.ex, std::move(adapter), std::move(adapter_events.sender),
                                              run.tokens.adapter, *run.time, *run.pool),
                   {.stop = run.tokens.adapter});
  DriverInputs driver{.clock = run.clock,
                      .tracker = run.tracker,
                      .event_seen = run.timeline_observed,
                      .readiness = run.readiness,
                      .file_map = run.file_map,
                      .observations = run.observations,
                      .events = std::move(adapter_events.receiver),
                      .reports = *run.reports,
                      .token = run.tokens.driver,
                      .show_stats = run.show_stats ? show_stats_feed(run.show_stats) : nullptr,
                      .media_dirs = run.settings.media_dirs,
                      .time = run.time};
  // FPP only: what follows a playlist position is asked of fppd.
  if (run.player == config::PlayerKind::Fpp) {
    driver.next_playlist_items = next_playlist_item_hook(run.settings.fpp_api_url, run.time);
  }
  run.scope->spawn(std::string(kDriverTaskName), track_media_files(std::move(driver)), {.stop = run.tokens.driver});
}

// Per player: the xSchedule task, or on FPP the integration's start-up,
// raced against the stop sources (its retries may take a long while); a
// stop that comes meanwhile is returned for the stop wait.
boost::asio::awaitable<std::optional<StopEvent>> start_player_integration(RunParts& run, RunArgs& args,
                                                                          const RunEnvironment& env,
                                                                          std::optional<FppExtras>& fpp_extras) {
  auto report_watch = core::Watch<std::optional<uplink::PlayerReport>>::make(std::nullopt);
  run.report_for_status = report_watch.sender.subscribe();
  run.report_for_forwarder = report_watch.sender.subscribe();
  switch (run.player) {
    case config::PlayerKind::Xschedule: {
      log::info(kConnectorRunTarget, "following xSchedule's MultiSync packets (no pool, no directives)");
      ForceLocalIpWatch force_local_ip;
      force_local_ip.registry = std::make_shared<StoredXscheduleRegistry>(platform::system_registry());
      force_local_ip.time = run.time;
      force_local_ip.pool = run.pool;
      force_local_ip.platform = [] { return read_host_platform(); };
      run.scope->spawn("xSchedule force-local-IP watch",
                       watch_xschedule_force_local_ip(std::move(force_local_ip), std::move(report_watch.sender),
                                                      run.root));
      co_return std::nullopt;
    }
    case config::PlayerKind::Ezplayer:
      log::info(kConnectorRunTarget, "following EZPlayer's MultiSync packets (no pool, no directives)");
      co_return std::nullopt;
    case config::PlayerKind::Fpp: {
      FppExtrasInputs fpp_inputs{
          .fpp_api = run.settings.fpp_api_url,
          .state_dir = run.settings.state_dir,
          .audience_playlist = run.settings.playlist && !run.settings.playlist->empty() ? run.settings.playlist
                                                                                        : std::nullopt,
          .clock = run.clock,
          .tracker = run.tracker,
          .catalog = run.catalogue,
          .pool = run.interactive_pool,
          .timeline_observed = run.timeline_observed,
          .status = run.status_record,
          .player_report_tx = std::make_shared<core::WatchSender<std::optional<uplink::PlayerReport>>>(
              std::move(report_watch.sender)),
          .reports = *run.reports,
          .token = run.root,
          .show_stats = run.show_stats,
          .time = run.time,
          .blocking = run.pool,
          .plugin_dir = env.fpp_plugin_dir,
          .scope = run.scope};
      std::function<boost::asio::awaitable<FppExtras>(FppExtrasInputs)> start_up = run_fpp_extras;
      if (env.fpp_handoff) start_up = env.fpp_handoff;
      auto handoff = start_up(std::move(fpp_inputs));
      auto stop = stop_signal(args.signals, run.root);
      auto racing = core::first_of<"started", "stop">(std::move(handoff), std::move(stop));
      auto raced = co_await std::move(racing);
      if (raced.is<"stop">()) co_return raced.get<"stop">();
      fpp_extras = std::move(raced.get<"started">());
      co_return std::nullopt;
    }
    case config::PlayerKind::Lor:
      log::info(kConnectorRunTarget,
                "no integration for this player yet: running with an idle adapter (no timeline, no pool, no "
                "directives)",
                {{"player", config::wire_word(run.player)}});
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

// The status forwarder, the link status, the clock-sync control, the
// service link's session and the tray-status follower. Returns the link
// status readers the page and the services keep, and the link control.
struct LinkParts {
  core::WatchReceiver<uplink::LinkStatus> for_status;
  core::WatchReceiver<uplink::LinkStatus> for_page;
  core::WatchReceiver<uplink::LinkStatus> for_call_home;
  std::shared_ptr<uplink::LinkControl> control;
};

LinkParts start_service_link(RunParts& run, const RunArgs& args, const RunEnvironment& env,
                             const std::optional<FppExtras>& fpp_extras) {
  run.scope->spawn("status forwarder", forward_status_reports(std::move(*run.report_for_forwarder), run.status_record,
                                                              *run.reports, run.root));
  // Without the FPP integration: an affirmation watch that never holds one.
  auto pool_watch = core::Watch<std::optional<uplink::PoolAffirmation>>::make(std::nullopt);
  auto pool_affirmation = std::make_shared<uplink::PoolAffirmationWatch>(pool_watch.sender.subscribe());
  { auto dropped = std::move(pool_watch.sender); }

  auto link_watch = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::WatchReceiver<uplink::LinkStatus> link_for_tray = link_watch.sender.subscribe();
  LinkParts link{link_watch.sender.subscribe(), link_watch.sender.subscribe(), link_watch.sender.subscribe(),
                 uplink::new_link_control(*run.time)};
  run.scope->adopt("clock-sync control",
                   toggle_clock_sync(run.ex, run.gated, std::move(*run.credentials_for_clock),
                                     link_watch.sender.subscribe(),
                                     env.start_clock ? env.start_clock
                                                     : service_clock_starter(run.scope, run.settings.state_dir),
                                     run.root));
  uplink::SessionHandles handles;
  handles.inbound.clock = run.clock;
  handles.inbound.tracker = run.tracker;
  handles.inbound.catalogue = run.catalogue;
  handles.inbound.readiness = std::make_shared<ReadinessSink>(run.readiness);
  handles.inbound.uploads = std::make_shared<GrantQueue>(run.grants);
  handles.inbound.instance_counter = run.observations;
  handles.playlists = run.interactive_pool;
  handles.status = uplink::ConnectorStatusSource{run.status_record, pool_affirmation};
  if (fpp_extras) {
    handles.status = fpp_extras->connector_status_source;
    handles.inbound.pool_refresh = fpp_extras->pool_reread;
    handles.inbound.directives = fpp_extras->directive_tx;
  }
  handles.upload_hook = [board = run.board](std::chrono::nanoseconds) { return board->any_upload_active(); };
  uplink::SessionEnvironment session_env = env.session;
  session_env.time = run.time;
  session_env.pool = run.pool;
  uplink::SourceDescriptor source;
  source.system = std::string(config::wire_word(run.player));
  uplink::SessionArgs session{
      .settings = uplink::make_uplink_settings(source, run.generation, run.settings.heartbeat_interval_ms),
      .handles = std::move(handles),
      .reports = std::move(*run.reports_for_session),
      .credentials = std::move(*run.credentials_for_session),
      .control = link.control,
      .status = std::make_shared<core::WatchSender<uplink::LinkStatus>>(std::move(link_watch.sender)),
      .stop = run.tokens.uplink,
      .env = std::move(session_env)};
  run.scope->spawn(std::string(kUplinkTaskName), uplink::run_authority_session(std::move(session)),
                   {.stop = run.tokens.uplink, .supervision = core::Supervision::lifetime});
  run.scope->spawn("tray-status follower",
                   mirror_link_status_to_tray(std::move(link_for_tray), args.tray, run.label, run.root));
  run.reports.reset();  // the session's inbound end closes once every writer is gone
  return link;
}

// The local page, with the run's status and link hooks.
void start_page(RunParts& run, const RunArgs& args, const RunEnvironment& env, const RunServices& services,
                LinkParts link, const std::optional<FppExtras>& fpp_extras) {
  webui::WebState state = page_state(args, run.settings, env, run.scope);
  StatusSources sources{run.label,     run.clock,     run.tracker,
                        run.readiness, run.catalogue, run.board,
                        run.index,     link.for_status, std::move(*run.config_for_status),
                        std::move(*run.report_for_status)};
  state.status_reader = [sources = std::move(sources), player = run.player, run_id = core::new_ulid(),
                         ezplayer = run.ezplayer_status] { return run_status_json(sources, player, run_id, ezplayer); };
  state.link_hooks = webui::LinkHooks{
      [page = link.for_page] { return webui::link_summary_of(page.get()); },
      [control = link.control]() -> std::optional<std::uint64_t> {
        const auto remaining = control->request_link_action();
        if (!remaining) return std::nullopt;
        return uplink::remaining_ms(*remaining);
      }};
  state.provisioner = pairing_service(services.provisioner);
  state.auto_provision_status = auto_provision_hook(services.auto_provision.status, *run.time);
  state.player_kind = run.player;
  if (fpp_extras) state.viewer_control = fpp_extras->disable_handler;
  serve_page(*run.scope, std::move(state), args, run.settings, env, run.tokens.web);
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_connector(RunArgs args, config::PlayerKind player, RunEnvironment env) {
  RunParts run;
  run.player = player;
  auto opening = open_run(run, args, env);
  co_await std::move(opening);
  start_config_watchers(run, args);
  start_uploads(run);
  start_player_adapter(run);
  std::optional<FppExtras> fpp_extras;
  auto integrating = start_player_integration(run, args, env, fpp_extras);
  const std::optional<StopEvent> early_stop = co_await std::move(integrating);
  LinkParts link = start_service_link(run, args, env, fpp_extras);
  const RunServices services = start_run_services(
      RunServicesInputs{&args.config, args.config_path, &run.settings,
                        restart_paths(player, run.settings.state_dir, env.fpp_plugin_dir),
                        std::move(*run.config_for_provision), std::move(link.for_call_home), run.save_slot,
                        provision::ProvisionRuntime{run.ex, run.time, env.random, env.provision_client, run.pool},
                        run.root, run.scope});
  start_page(run, args, env, services, std::move(link), fpp_extras);

  StopEvent event = StopEvent::InternalShutdown;
  if (early_stop) {
    event = *early_stop;
  } else {
    auto waiting = stop_signal(std::move(args.signals), run.root);
    event = co_await std::move(waiting);
  }
  const RunOutcome outcome = log_stop_event(event);
  RunShutdown shutdown{run.scope, run.tokens, hash_cache_saver(run.index)};
  auto stopping = shut_down_run(std::move(shutdown), args.tray, *run.time, *run.pool);
  co_await std::move(stopping);
  co_return outcome;
}

}  // namespace lw::app
