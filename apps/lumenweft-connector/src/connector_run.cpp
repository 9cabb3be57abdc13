// The run with a player: its shared records and tasks in start-up order, the
// player's adapter and the media tasks, the service link, the tray follower,
// the local page, then the stop wait and the ordered shutdown.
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
#include "lw/app/media_catalog.hpp"
#include "lw/app/player.hpp"
#include "lw/app/run.hpp"
#include "lw/app/run_records.hpp"
#include "lw/app/run_services.hpp"
#include "lw/app/shutdown.hpp"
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

std::string quoted_paths(const std::vector<std::filesystem::path>& paths) {
  std::string text = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + paths[i].string() + "\"";
  }
  return text + "]";
}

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

// The upload tasks' events in the forwarder's terms.
boost::asio::awaitable<void> relay_upload_events(core::Receiver<media::UploadEvent> events,
                                                 core::Sender<UploadEvent> out, core::CancelToken root) {
  for (;;) {
    auto wait = core::select(core::on_cancelled(root), core::on_recv(events));
    auto woke = co_await std::move(wait);
    if (woke.index() == 0) co_return;
    std::optional<media::UploadEvent> event = std::move(std::get<1>(woke));
    if (!event) co_return;
    UploadEvent relayed = std::visit(
        [](auto& e) -> UploadEvent {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, media::UploadCompleted>) {
            return UploadCompleted{std::move(e.media_id), std::move(e.source_content_hash), e.size_bytes};
          } else {
            return UploadFailedEvent{std::move(e.media_id), std::move(e.reason)};
          }
        },
        *event);
    auto sending = out.send(std::move(relayed));
    const core::SendResult sent = co_await std::move(sending);
    if (sent == core::SendResult::closed) co_return;
  }
}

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

}  // namespace

boost::asio::awaitable<RunOutcome> run_connector(RunArgs args, config::PlayerKind player, RunEnvironment env) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  core::BlockingPool& pool = env.pool != nullptr ? *env.pool : core::default_blocking_pool();
  core::TimeSource& time = *env.time;
  const std::string label(player_label(player));
  set_tray_status(*args.tray, std::nullopt, label, TrayStatusCode::Starting);
  const RunSettings settings = default_service_endpoints(args.config, player);
  log::info(kConnectorRunTarget, "lumenweft-connector starting",
            {{"schema", std::uint64_t{1}},
             {"player", config::wire_word(player)},
             {"connector_id", "\"" + settings.connector_id + "\""},
             {"authority_url", settings.authority_url.value_or("<unset>")},
             {"display_id", settings.display_id.value_or("<unset>")},
             {"media_dirs", quoted_paths(settings.media_dirs)},
             {"credential_mode", uplink::credential_mode(resolve_credential(args.config, player))}});
  std::error_code dir_error;
  std::filesystem::create_directories(settings.state_dir, dir_error);
  if (dir_error) {
    log::warn(kConnectorRunTarget, "state dir unavailable", {{"dir", settings.state_dir.string()}, {"error", dir_error.message()}});
  }
  // File work belongs on the blocking pool, not on the runtime's threads.
  auto bumping = pool.run([path = settings.state_dir / "connector_generation"] {
    return uplink::connector_generation_for_run(path);
  });
  const std::uint64_t generation = co_await std::move(bumping);

  // Shared records of the run.
  core::CancelToken root;
  auto gated = std::make_shared<clock::GatedClock>(time);
  const clock::ClockHandle clock = gated;
  auto index = std::make_shared<media::MediaIndex>(settings.state_dir / "hash_cache.json", time);
  media::ReadinessHandle readiness = media::new_readiness_set();
  SharedCatalogue catalogue = new_catalogue();
  SharedFileMap file_map = new_file_map();
  media::UploadBoardHandle board = media::new_upload_board();
  const StoredXscheduleRegistry registry(platform::system_registry());
  const MultiSyncSettings multisync = multisync_settings_for(player, args.config_path, settings.media_dirs, registry);
  timeline::TrackerSettings tracker_settings;
  const bool multisync_player = player == config::PlayerKind::Xschedule || player == config::PlayerKind::Ezplayer;
  tracker_settings.no_sample_timeout_ms = timeline::no_sample_timeout_ms_for(
      multisync_player ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(multisync.silence).count()))
                       : std::nullopt);
  SharedTracker tracker = new_shared_tracker(timeline::TimelineTracker(core::new_ulid(), tracker_settings));
  ObservationCounter observations = std::make_shared<std::atomic<std::uint64_t>>(0);

  auto config_watch = core::Watch<config::ConnectorConfig>::make(args.config);
  config::ConfigReceiver config_for_status = config_watch.sender.subscribe();
  config::ConfigReceiver config_for_provision = config_watch.sender.subscribe();
  (void)config::spawn_config_watcher(ex, args.config_path, std::move(config_watch.sender), root.child(), time, pool);
  auto credential_watch = core::Watch<uplink::LinkCredential>::make(resolve_credential(args.config, player));
  CredentialReceiver credentials_for_session = credential_watch.sender.subscribe();
  CredentialReceiver credentials_for_clock = credential_watch.sender.subscribe();
  core::Notify save_slot;
  (void)core::spawn(ex, watch_credentials(CredentialWatchInputs{args.config_path, args.config.LogLevel,
                                                                std::move(credential_watch.sender), root,
                                                                std::move(config_watch.receiver), save_slot,
                                                                args.log_filter, player, &pool}));

  // Uploads: granted requests → intake → executor → events → reports.
  media::UploadQueue<media::UploadJob> jobs;
  auto media_upload_events = core::Channel<media::UploadEvent>::bounded(kUploadEventCapacity);
  core::CancelToken uploads_token = root.child();
  media::UploadExecutorConfig executor{.state_dir = settings.state_dir,
                                       .board = board,
                                       .jobs = jobs,
                                       .events = media_upload_events.sender,
                                       .time = &time,
                                       .pool = &pool};
  (void)media::spawn_upload_executor(ex, std::move(executor), uploads_token);
  media::UploadQueue<media::QueuedGrant> grants;
  media::ListedMedia listed = media::new_listed_media();
  core::Task<void> intake = media::spawn_upload_intake(
      ex,
      media::UploadIntakeConfig{grants, upload_media_lookup(index, listed, settings.media_dirs), jobs,
                                std::move(media_upload_events.sender), &pool},
      uploads_token);
  (void)log::supervise_task(ex, intake, uploads_token, "upload intake", root);
  auto reports = core::Channel<uplink::ConnectorReport>::bounded(kReportChannelCapacity);
  auto upload_events = core::Channel<UploadEvent>::bounded(kUploadEventCapacity);
  (void)core::spawn(ex, relay_upload_events(std::move(media_upload_events.receiver), std::move(upload_events.sender),
                                            root));
  (void)core::spawn(ex, forward_upload_events(std::move(upload_events.receiver), reports.sender, root));

  // The player's adapter and the media tasks.
  auto ezplayer_watch = core::Watch<EzplayerState>::make(EzplayerState{});
  core::WatchReceiver<EzplayerState> ezplayer_status = ezplayer_watch.sender.subscribe();
  PlayerContext player_context;
  player_context.executor = ex;
  player_context.time = &time;
  fpp_adapter::FppAdapter fpp;
  fpp.socket_path = settings.lumen_socket;
  fpp.rf_log = settings.rf_log;
  if (player == config::PlayerKind::Fpp) fpp.read_status = fppd_status_reader(settings.fpp_api_url, &time);
  fpp_adapter::Adapter adapter =
      build_player_adapter(player, fpp, multisync, std::move(ezplayer_watch.sender), player_context);
  auto media_dir_events = core::Channel<std::vector<media::MediaFile>>::bounded(8);
  auto listed_events = core::Channel<ListedMediaChanged>::bounded(4);
  std::optional<core::Sender<ListedMediaChanged>> listed_sender = std::move(listed_events.sender);
  if (auto* ms = std::get_if<fpp_adapter::MultiSyncAdapter>(&adapter)) {
    std::optional<multisync::MultisyncControl> control = multisync::spawn_multisync(ex, *ms->config, pool, time);
    if (control) {
      (void)core::spawn(ex, multisync::run_listed_media_pass(multisync::ListedMediaPass{
                                std::move(control->show_media), index, root.child(), listed,
                                std::move(*listed_sender), &pool, &time}));
    }
  }
  listed_sender.reset();  // no listed media: the refresh sees the channel closed
  core::CancelToken shutting_down = root.child();
  core::Task<void> watcher = fpp_adapter::spawn_media_watcher(ex, settings.media_dirs, index,
                                                              std::move(media_dir_events.sender), shutting_down, time,
                                                              pool);
  (void)core::spawn(ex, refresh_media_catalog(CatalogRefreshInputs{std::move(media_dir_events.receiver),
                                                                   std::move(listed_events.receiver), listed,
                                                                   file_map, catalogue, reports.sender, root}));
  auto adapter_events = core::Channel<adapter::AdapterEvent>::bounded(kAdapterEventCapacity);
  core::CancelToken adapter_token = root.child();
  uplink::SourceDescriptor source;
  source.system = std::string(config::wire_word(player));
  core::Task<void> adapter_task =
      fpp_adapter::spawn_adapter(ex, std::move(adapter), std::move(adapter_events.sender), adapter_token, time, pool);
  core::CancelToken driver_token = root.child();
  // Raised by the driver on every adapter event; the directive shell asks it.
  SharedFlag timeline_observed = std::make_shared<std::atomic<bool>>(false);
  // FPP only: the run's show statistics, fed by the driver and sampled by
  // the FPP integration's tasks.
  std::shared_ptr<fpp::LockedShowStats> show_stats;
  if (player == config::PlayerKind::Fpp)
    show_stats = std::make_shared<fpp::LockedShowStats>(env.fpp_plugin_dir.parent_path().parent_path());
  DriverInputs driver{.clock = clock,
                      .tracker = tracker,
                      .event_seen = timeline_observed,
                      .readiness = readiness,
                      .file_map = file_map,
                      .observations = observations,
                      .events = std::move(adapter_events.receiver),
                      .reports = reports.sender,
                      .token = driver_token,
                      .show_stats = show_stats ? show_stats_feed(show_stats) : nullptr,
                      .media_dirs = settings.media_dirs,
                      .time = &time};
  // FPP only: what follows a playlist position is asked of fppd.
  if (player == config::PlayerKind::Fpp) {
    driver.next_playlist_items = next_playlist_item_hook(settings.fpp_api_url, &time);
  }
  core::Task<void> driver_task = core::spawn(ex, track_media_files(std::move(driver)));

  // Per player; the player report has a writer only for xSchedule here.
  SharedStatusRecord status_record = uplink::ConnectorStatusSource::make_status(new_player_checks(player));
  auto report_watch = core::Watch<std::optional<uplink::PlayerReport>>::make(std::nullopt);
  PlayerReportWatch report_for_status = report_watch.sender.subscribe();
  PlayerReportWatch report_for_forwarder = report_watch.sender.subscribe();
  SharedPool interactive_pool = std::make_shared<core::Guarded<std::vector<uplink::PlaylistReport>>>("pool lock");
  std::optional<FppExtras> fpp_extras;
  std::optional<StopEvent> early_stop;
  switch (player) {
    case config::PlayerKind::Xschedule: {
      log::info(kConnectorRunTarget, "following xSchedule's MultiSync packets (no pool, no directives)");
      ForceLocalIpWatch force_local_ip;
      force_local_ip.registry = std::make_shared<StoredXscheduleRegistry>(platform::system_registry());
      force_local_ip.time = &time;
      force_local_ip.pool = &pool;
      (void)core::spawn(ex, watch_xschedule_force_local_ip(std::move(force_local_ip), std::move(report_watch.sender),
                                                           root));
      break;
    }
    case config::PlayerKind::Ezplayer:
      log::info(kConnectorRunTarget, "following EZPlayer's MultiSync packets (no pool, no directives)");
      { auto dropped = std::move(report_watch.sender); }
      break;
    case config::PlayerKind::Fpp: {
      // The FPP integration's start-up may retry for a long while: a stop
      // that comes meanwhile ends it and is kept for the stop wait.
      FppExtrasInputs fpp_inputs{
          .fpp_api = settings.fpp_api_url,
          .state_dir = settings.state_dir,
          .audience_playlist = settings.playlist && !settings.playlist->empty() ? settings.playlist : std::nullopt,
          .clock = clock,
          .tracker = tracker,
          .catalog = catalogue,
          .pool = interactive_pool,
          .timeline_observed = timeline_observed,
          .status = status_record,
          .player_report_tx = std::make_shared<core::WatchSender<std::optional<uplink::PlayerReport>>>(
              std::move(report_watch.sender)),
          .reports = reports.sender,
          .token = root,
          .show_stats = show_stats,
          .time = &time,
          .blocking = &pool,
          .plugin_dir = env.fpp_plugin_dir};
      std::function<boost::asio::awaitable<FppExtras>(FppExtrasInputs)> start_up = run_fpp_extras;
      if (env.fpp_handoff) start_up = env.fpp_handoff;
      auto handoff = start_up(std::move(fpp_inputs));
      auto stop = stop_signal(args.signals, root);
      auto racing = core::first_of(std::move(handoff), std::move(stop));
      auto raced = co_await std::move(racing);
      if (raced.index() == 1)
        early_stop = std::get<1>(raced);
      else
        fpp_extras = std::move(std::get<0>(raced));
      break;
    }
    case config::PlayerKind::Lor:
      log::info(kConnectorRunTarget,
                "no integration for this player yet: running with an idle adapter (no timeline, no pool, no "
                "directives)",
                {{"player", config::wire_word(player)}});
      { auto dropped = std::move(report_watch.sender); }
      break;
  }
  (void)core::spawn(ex, forward_status_reports(std::move(report_for_forwarder), status_record, reports.sender, root));
  // Without the FPP integration: an affirmation watch that never holds one.
  auto pool_watch = core::Watch<std::optional<uplink::PoolAffirmation>>::make(std::nullopt);
  auto pool_affirmation = std::make_shared<uplink::PoolAffirmationWatch>(pool_watch.sender.subscribe());
  { auto dropped = std::move(pool_watch.sender); }

  // The service link.
  auto link_watch = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::WatchReceiver<uplink::LinkStatus> link_for_tray = link_watch.sender.subscribe();
  core::WatchReceiver<uplink::LinkStatus> link_for_status = link_watch.sender.subscribe();
  core::WatchReceiver<uplink::LinkStatus> link_for_page = link_watch.sender.subscribe();
  core::WatchReceiver<uplink::LinkStatus> link_for_call_home = link_watch.sender.subscribe();
  core::CancelToken uplink_token = root.child();
  toggle_clock_sync(ex, gated, std::move(credentials_for_clock), link_watch.sender.subscribe(),
                    env.start_clock ? env.start_clock : service_clock_starter(ex, settings.state_dir), root);
  std::shared_ptr<uplink::LinkControl> link_control = uplink::new_link_control(time);
  uplink::SessionHandles handles;
  handles.inbound.clock = clock;
  handles.inbound.tracker = tracker;
  handles.inbound.catalogue = catalogue;
  handles.inbound.readiness = std::make_shared<ReadinessSink>(readiness);
  handles.inbound.uploads = std::make_shared<GrantQueue>(grants);
  handles.inbound.instance_counter = observations;
  handles.playlists = interactive_pool;
  handles.status = uplink::ConnectorStatusSource{status_record, pool_affirmation};
  if (fpp_extras) {
    handles.status = fpp_extras->connector_status_source;
    handles.inbound.pool_refresh = fpp_extras->pool_reread;
    handles.inbound.directives = fpp_extras->directive_tx;
  }
  handles.upload_hook = [board](std::chrono::nanoseconds) { return board->any_upload_active(); };
  uplink::SessionEnvironment session_env = env.session;
  session_env.time = &time;
  uplink::SessionArgs session{
      .settings = uplink::make_uplink_settings(source, generation, settings.heartbeat_interval_ms),
      .handles = std::move(handles),
      .reports = std::move(reports.receiver),
      .credentials = std::move(credentials_for_session),
      .control = link_control,
      .status = std::make_shared<core::WatchSender<uplink::LinkStatus>>(std::move(link_watch.sender)),
      .stop = uplink_token,
      .env = std::move(session_env)};
  core::Task<void> session_task = core::spawn(ex, uplink::run_authority_session(std::move(session)));
  core::Task<void> uplink_supervisor = log::supervise_task(ex, session_task, uplink_token, "uplink task", root);
  (void)core::spawn(ex, mirror_link_status_to_tray(std::move(link_for_tray), args.tray, label, root));
  { auto dropped = std::move(reports.sender); }

  // Pairing, auto-provisioning, the switch call-home and the pin refresh:
  // they end with the root; their handles are kept until the run returns.
  const RunServices services = start_run_services(
      RunServicesInputs{&args.config, args.config_path, &settings,
                        restart_paths(player, settings.state_dir, env.fpp_plugin_dir),
                        std::move(config_for_provision), std::move(link_for_call_home), save_slot,
                        provision::ProvisionRuntime{ex, &time, env.random, env.provision_client, &pool}, root});

  // The local page.
  webui::WebState state = page_state(args, settings, env, ex);
  StatusSources sources{label,     clock,         tracker,
                        readiness, catalogue,     board,
                        index,     link_for_status, config_for_status,
                        report_for_status};
  state.status_reader = [sources = std::move(sources), player, run_id = core::new_ulid(),
                        ezplayer = std::optional(ezplayer_status)] {
    return run_status_json(sources, player, run_id, ezplayer);
  };
  state.link_hooks = webui::LinkHooks{
      [link = link_for_page] { return webui::link_summary_of(link.get()); },
      [link_control]() -> std::optional<std::uint64_t> {
        const auto remaining = link_control->request_link_action();
        if (!remaining) return std::nullopt;
        return uplink::remaining_ms(*remaining);
      }};
  state.provisioner = pairing_service(services.provisioner);
  state.auto_provision_status = auto_provision_hook(services.auto_provision.status, time);
  state.player_kind = player;
  if (fpp_extras) state.viewer_control = fpp_extras->disable_handler;
  core::CancelToken web_token = root.child();
  core::Task<void> web = serve_page(ex, std::move(state), args, settings, env, web_token);

  StopEvent event = StopEvent::InternalShutdown;
  if (early_stop) {
    event = *early_stop;
  } else {
    auto waiting = stop_signal(std::move(args.signals), root);
    event = co_await std::move(waiting);
  }
  const RunOutcome outcome = log_stop_event(event);
  RunShutdown shutdown;
  shutdown.root = root;
  shutdown.shutting_down = shutting_down;
  shutdown.adapter = adapter_token;
  shutdown.driver = driver_token;
  shutdown.uplink = uplink_token;
  shutdown.web = web_token;
  shutdown.adapter_task = adapter_task;
  shutdown.driver_task = driver_task;
  shutdown.uplink_supervisor = uplink_supervisor;
  shutdown.web_task = web;
  shutdown.media_watcher = watcher;
  shutdown.save_hash_cache = hash_cache_saver(index);
  auto stopping = shut_down_run(std::move(shutdown), args.tray, time, pool);
  co_await std::move(stopping);
  co_return outcome;
}

}  // namespace lw::app
