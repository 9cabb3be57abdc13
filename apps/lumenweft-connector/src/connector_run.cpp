// The run with a player, started in stages: each stage returns what it
// created and what later stages take, and each later stage takes the earlier
// results it needs by reference, so the start order is the order in which
// the results can be had. run_connector holds every result as a local in
// start order; locals are destroyed in reverse order, so a later stage's
// parts go before the records and the scope they lean on, and the settings
// and seams go last. After the page, the stop wait and the ordered shutdown.
// Every task is started in the run's task scope under its name: none is
// dropped, an exception escaping any of them is logged with that name and
// ends the run. A stage that throws ends the run with the exception.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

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
#include "lw/core/private_folder.hpp"
#include "lw/core/saturating_time.hpp"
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
  void replace_ready_media(const std::vector<std::string>& ready,
                           const std::vector<std::string_view>& catalogue) override {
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
                                               core::saturating_signed(request.expires_at_ms)});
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
    return media::LocalMedia{found->path, std::string(found->full_hash()), found->size};
  };
}

// What open_run settles: the run's seams, player, settings and generation,
// which every later stage reads. The first result the run holds, and the
// last it destroys.
struct RunOpened {
  boost::asio::any_io_executor ex;
  core::TimeSource* time = nullptr;    // the environment's; never null
  core::BlockingPool* pool = nullptr;  // never null
  config::PlayerKind player = config::PlayerKind::Fpp;
  std::string label;
  RunSettings settings;
  std::uint64_t generation = 1;
};

// Tray status, the start event, the state folder and the generation.
boost::asio::awaitable<RunOpened> open_run(const RunArgs& args, config::PlayerKind player, const RunEnvironment& env) {
  RunOpened opened;
  opened.ex = co_await boost::asio::this_coro::executor;
  opened.time = env.time;
  opened.pool = env.pool != nullptr ? env.pool : &core::default_blocking_pool();
  opened.player = player;
  opened.label = std::string(player_label(player));
  set_tray_status(*args.tray, std::nullopt, opened.label, TrayStatusCode::Starting);
  opened.settings = default_service_endpoints(args.config, player);
  const RunSettings& settings = opened.settings;
  // The identity and the folders in their debug form, quoted here once; the
  // line writes them as they stand.
  std::string connector_id_text;
  log::append_quoted(connector_id_text, settings.connector_id);
  const std::string media_dirs = media_dirs_text(settings.media_dirs);
  log::info(kConnectorRunTarget, "lumenweft-connector starting",
            {{"schema", std::uint64_t{1}},
             {"player", config::wire_word(player)},
             {"connector_id", log::DebugText{connector_id_text}},
             {"authority_url", settings.authority_url.value_or("<unset>")},
             {"display_id", settings.display_id.value_or("<unset>")},
             {"media_dirs", log::DebugText{media_dirs}},
             {"credential_mode", uplink::credential_mode(resolve_credential(args.config, player))}});
  std::error_code dir_error;
  // A folder made here is the program's own, private whatever the umask.
  if (std::filesystem::create_directories(settings.state_dir, dir_error))
    std::filesystem::permissions(settings.state_dir, std::filesystem::perms::owner_all, dir_error);
  if (dir_error) {
    log::warn(kConnectorRunTarget, "state dir unavailable", {{"dir", settings.state_dir.string()}, {"error", dir_error.message()}});
  } else if (const auto private_dir = core::check_private_folder(settings.state_dir); !private_dir) {
    // Its files are still written, but whoever else may write the folder
    // could plant a link there: no file work follows one in it.
    log::warn(kConnectorRunTarget, "state dir open to other users; no link in it is followed",
              {{"dir", settings.state_dir.string()}, {"error", private_dir.error()}});
  }
  // File work belongs on the blocking pool, not on the runtime's threads.
  auto bumping = opened.pool->run([path = settings.state_dir / kConnectorGenerationFileName] {
    return uplink::connector_generation_for_run(path);
  });
  auto bumped = co_await std::move(bumping);
  if (!bumped) bumped.error().rethrow();
  opened.generation = *bumped;
  co_return opened;
}

// What every later stage shares: the root token, the run's task scope (whose
// root it is) with the shutdown's tokens, and the records the tasks hand
// each other. The scope is declared before the records, so the records go
// first and the scope and its root last.
struct RunShared {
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
  // FPP only, null on the other players: the run's show statistics, fed by
  // the driver and sampled by the FPP integration's tasks.
  std::shared_ptr<fpp::LockedShowStats> show_stats;
  SharedStatusRecord status_record;
  SharedPool interactive_pool;
  // FPP only, null on the other players: whether fppd's status answered the
  // adapter's last read, and who did not, for the page.
  fpp::FppdAnswerCell fppd_answer;
};

// The root token with its scope and tokens, and the shared records.
RunShared share_run(const RunOpened& opened, const RunArgs& args, const RunEnvironment& env) {
  RunShared shared;
  shared.scope = core::TaskScope::make(opened.ex, shared.root, log::task_ending_logger());
  shared.tokens = RunTokens::children_of(shared.root);
  shared.gated = std::make_shared<clock::GatedClock>(*opened.time);
  shared.clock = shared.gated;
  shared.index = std::make_shared<media::MediaIndex>(opened.settings.state_dir / kHashCacheFileName, *opened.time);
  shared.readiness = media::new_readiness_set();
  shared.catalogue = new_catalogue();
  shared.file_map = new_file_map();
  shared.board = media::new_upload_board();
  const StoredXscheduleRegistry registry(platform::system_registry());
  shared.multisync = multisync_settings_for(opened.player, args.config_path, opened.settings.media_dirs, registry);
  timeline::TrackerSettings tracker_settings;
  const bool multisync_player =
      opened.player == config::PlayerKind::Xschedule || opened.player == config::PlayerKind::Ezplayer;
  tracker_settings.no_sample_timeout_ms = timeline::no_sample_timeout_ms_for(
      multisync_player ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(shared.multisync.silence).count()))
                       : std::nullopt);
  shared.tracker = new_shared_tracker(timeline::TimelineTracker(core::new_ulid(), tracker_settings));
  shared.observations = std::make_shared<std::atomic<std::uint64_t>>(0);
  shared.listed = media::new_listed_media();
  shared.timeline_observed = std::make_shared<std::atomic<bool>>(false);
  if (opened.player == config::PlayerKind::Fpp) {
    shared.show_stats = std::make_shared<fpp::LockedShowStats>(env.fpp_plugin_dir.parent_path().parent_path());
    shared.fppd_answer = fpp::new_fppd_answer_cell();
  }
  shared.status_record = uplink::ConnectorStatusSource::make_status(new_player_checks(opened.player));
  shared.interactive_pool = std::make_shared<core::Guarded<std::vector<uplink::PlaylistReport>>>("pool lock");
  return shared;
}

// The watchers' outputs. Each receiver is subscribed for one later stage,
// which takes it over (moves it into its task).
struct RunWatchers {
  config::ConfigReceiver config_for_page;      // the page's status
  config::ConfigReceiver config_for_services;  // auto-provisioning
  CredentialReceiver credentials_for_session;  // the service link's session
  CredentialReceiver credentials_for_clock;    // the clock-sync control
  // Woken by each saved device token (the run services wake it, the
  // credential watcher waits on it).
  core::Notify credential_saved;
};

// The configuration's hot reload and the credential watcher that follows it.
RunWatchers start_config_watchers(const RunOpened& opened, const RunShared& shared, const RunArgs& args) {
  auto config_watch = core::Watch<config::ConnectorConfig>::make(args.config);
  config::ConfigReceiver config_for_page = config_watch.sender.subscribe();
  config::ConfigReceiver config_for_services = config_watch.sender.subscribe();
  const core::CancelToken config_token = shared.root.child();
  shared.scope->adopt("config watcher",
                      config::spawn_config_watcher(opened.ex, args.config_path, std::move(config_watch.sender),
                                                   config_token, *opened.time, *opened.pool),
                      {.stop = config_token});
  auto credential_watch = core::Watch<uplink::LinkCredential>::make(resolve_credential(args.config, opened.player));
  RunWatchers watchers{std::move(config_for_page), std::move(config_for_services),
                       credential_watch.sender.subscribe(), credential_watch.sender.subscribe(), core::Notify{}};
  shared.scope->spawn("credential watcher",
                      watch_credentials(CredentialWatchInputs{args.config_path, args.config.LogLevel,
                                                              std::move(credential_watch.sender), shared.root,
                                                              std::move(config_watch.receiver),
                                                              watchers.credential_saved, args.log_filter,
                                                              opened.player, opened.pool}));
  return watchers;
}

// The run's report channel, whose first writer is the upload-event forwarder.
struct RunUploads {
  // Copied by the adapter's tasks and the FPP integration; the service link
  // drops the run's copy once the session runs, so that the session's
  // inbound end closes once every writer is gone.
  ReportSender reports;
  ReportReceiver reports_for_session;  // taken over by the service link's session
};

// Uploads: granted requests → intake → executor → events → reports.
RunUploads start_uploads(const RunOpened& opened, const RunShared& shared) {
  media::UploadQueue<media::UploadJob> jobs;
  auto upload_events = core::Channel<UploadEvent>::bounded(kUploadEventCapacity);
  const core::CancelToken uploads = shared.tokens.uploads;
  media::UploadExecutorConfig executor{.state_dir = opened.settings.state_dir,
                                       .board = shared.board,
                                       .jobs = jobs,
                                       .events = upload_events.sender,
                                       .time = opened.time,
                                       .pool = opened.pool};
  shared.scope->adopt("upload executor", media::spawn_upload_executor(opened.ex, std::move(executor), uploads),
                      {.stop = uploads, .writes_state = true});
  media::UploadIntakeConfig intake{shared.grants,
                                   upload_media_lookup(shared.index, shared.listed, opened.settings.media_dirs), jobs,
                                   std::move(upload_events.sender), opened.pool};
  shared.scope->adopt("upload intake", media::spawn_upload_intake(opened.ex, std::move(intake), uploads),
                      {.stop = uploads, .supervision = core::Supervision::lifetime});
  auto reports = core::Channel<uplink::ConnectorReport>::bounded(kReportChannelCapacity);
  shared.scope->spawn("upload-event forwarder",
                      forward_upload_events(std::move(upload_events.receiver), reports.sender, shared.root));
  return RunUploads{std::move(reports.sender), std::move(reports.receiver)};
}

// What the adapter stage leaves for the page: EZPlayer's status as its
// adapter sees it (every run has the watch; only EZPlayer's adapter writes it).
struct RunAdapter {
  core::WatchReceiver<EzplayerState> ezplayer_status;
};

// The listed-media pass of a MultiSync adapter's show-catalogue control, when
// the control starts; otherwise `listed_sender` is dropped, and the catalogue
// refresh sees that channel closed.
void start_listed_media(const RunOpened& opened, const RunShared& shared, fpp_adapter::Adapter& adapter,
                        core::Sender<ListedMediaChanged> listed_sender) {
  auto* ms = std::get_if<fpp_adapter::MultiSyncAdapter>(&adapter);
  if (ms == nullptr) return;
  std::optional<multisync::MultisyncControl> control =
      multisync::spawn_multisync(opened.ex, *ms->config, *opened.pool, *opened.time);
  if (!control) return;
  const core::CancelToken listed_token = shared.root.child();
  // The control task ends by itself within a second of the pass's end,
  // which releases the last receiver of its show media.
  shared.scope->adopt("show-catalogue control", std::move(control->task), {.stop = listed_token});
  shared.scope->spawn("listed-media pass",
                      multisync::run_listed_media_pass(multisync::ListedMediaPass{
                          std::move(control->show_media), shared.index, listed_token, shared.listed,
                          std::move(listed_sender), opened.pool, opened.time}),
                      {.stop = listed_token});
}

// The player's adapter with its companion tasks, the media-folder watcher,
// the catalogue refresh, the adapter task and the driver.
RunAdapter start_player_adapter(const RunOpened& opened, const RunShared& shared, const RunUploads& uploads) {
  auto ezplayer_watch = core::Watch<EzplayerState>::make(EzplayerState{});
  RunAdapter started{ezplayer_watch.sender.subscribe()};
  PlayerContext player_context;
  player_context.executor = opened.ex;
  player_context.time = opened.time;
  fpp_adapter::FppAdapter fpp;
  fpp.rf_log = opened.settings.rf_log;
  if (opened.player == config::PlayerKind::Fpp)
    follow_fppd_status(fpp, opened.settings.fpp_api_url, opened.time, shared.fppd_answer);
  fpp_adapter::Adapter adapter =
      build_player_adapter(opened.player, fpp, shared.multisync, std::move(ezplayer_watch.sender), player_context);
  auto media_dir_events = core::Channel<std::vector<media::MediaFile>>::bounded(8);
  auto listed_events = core::Channel<ListedMediaChanged>::bounded(4);
  start_listed_media(opened, shared, adapter, std::move(listed_events.sender));
  shared.scope->adopt(std::string(kMediaWatcherTaskName),
                      fpp_adapter::spawn_media_watcher(opened.ex, opened.settings.media_dirs, shared.index,
                                                       std::move(media_dir_events.sender),
                                                       shared.tokens.shutting_down, *opened.time, *opened.pool),
                      {.stop = shared.tokens.shutting_down});
  shared.scope->spawn("catalogue refresh", refresh_media_catalog(CatalogRefreshInputs{
                                               std::move(media_dir_events.receiver), std::move(listed_events.receiver),
                                               shared.listed, shared.file_map, shared.catalogue, uploads.reports,
                                               shared.root, opened.pool}));
  auto adapter_events = core::Channel<adapter::AdapterEvent>::bounded(kAdapterEventCapacity);
  shared.scope->adopt(std::string(kAdapterTaskName),
                      fpp_adapter::spawn_adapter(opened.ex, std::move(adapter), std::move(adapter_events.sender),
                                                 shared.tokens.adapter, *opened.time, *opened.pool),
                      {.stop = shared.tokens.adapter});
  DriverInputs driver{.clock = shared.clock,
                      .tracker = shared.tracker,
                      .event_seen = shared.timeline_observed,
                      .readiness = shared.readiness,
                      .file_map = shared.file_map,
                      .observations = shared.observations,
                      .events = std::move(adapter_events.receiver),
                      .reports = uploads.reports,
                      .token = shared.tokens.driver,
                      .show_stats = shared.show_stats ? show_stats_feed(shared.show_stats) : nullptr,
                      .media_dirs = opened.settings.media_dirs,
                      .time = opened.time};
  // FPP only: what follows a playlist position is asked of fppd.
  if (opened.player == config::PlayerKind::Fpp) {
    driver.next_playlist_items = next_playlist_item_hook(opened.settings.fpp_api_url, opened.time);
  }
  shared.scope->spawn(std::string(kDriverTaskName), track_media_files(std::move(driver)),
                      {.stop = shared.tokens.driver});
  return started;
}

// What the player integration leaves for the service link and the page.
struct RunIntegration {
  PlayerReportWatch report_for_page;       // taken over by the page's status
  PlayerReportWatch report_for_forwarder;  // taken over by the status forwarder
  // Present on FPP only, and there only when the integration's start-up
  // finished before a stop came: the other players have no integration that
  // hands the link a status source, directives or a pool re-read.
  std::optional<FppExtras> fpp;
  // A stop that came while the FPP start-up was still retrying, for the stop
  // wait; absent when none came, and always on the other players.
  std::optional<StopEvent> early_stop;
};

// FPP's integration start-up (or the environment's stand-in), raced against
// the stop sources: its retries may take a long while. Returns what the
// start-up returned, or the stop that came first.
using FppStart = core::Selected<core::BranchNames<"started", "stop">, FppExtras, StopEvent>;
boost::asio::awaitable<FppStart> start_fpp_integration(
    const RunOpened& opened, const RunShared& shared, const RunUploads& uploads, RunArgs& args,
    const RunEnvironment& env, core::WatchSender<std::optional<uplink::PlayerReport>> report_tx) {
  const RunSettings& settings = opened.settings;
  FppExtrasInputs fpp_inputs{
      .fpp_api = settings.fpp_api_url,
      .state_dir = settings.state_dir,
      .audience_playlist = settings.playlist && !settings.playlist->empty() ? settings.playlist : std::nullopt,
      .clock = shared.clock,
      .tracker = shared.tracker,
      .catalog = shared.catalogue,
      .pool = shared.interactive_pool,
      .timeline_observed = shared.timeline_observed,
      .status = shared.status_record,
      .player_report_tx =
          std::make_shared<core::WatchSender<std::optional<uplink::PlayerReport>>>(std::move(report_tx)),
      .reports = uploads.reports,
      .token = shared.root,
      .show_stats = shared.show_stats,
      .time = opened.time,
      .blocking = opened.pool,
      .plugin_dir = env.fpp_plugin_dir,
      .scope = shared.scope};
  // The run's order holds the page, the link and the clock until the
  // start-up is done, which waits for fppd's capability probe: with fppd
  // silent, a minute and more. Say so before that wait, so that a page that
  // does not open yet is explained.
  std::chrono::milliseconds probe_waits{0};
  for (const std::chrono::milliseconds wait : kCapabilityProbeDelays) probe_waits += wait;
  log::info(kConnectorRunTarget,
            "the page, the service link and the clock start once fppd has answered the capability probe or the "
            "probe has given up",
            {{"fpp_api", settings.fpp_api_url},
             {"probe_attempts", std::uint64_t{kCapabilityProbeDelays.size() + 1}},
             {"gives_up_after_s", std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(probe_waits).count())}});
  std::function<boost::asio::awaitable<FppExtras>(FppExtrasInputs)> start_up = run_fpp_extras;
  if (env.fpp_handoff) start_up = env.fpp_handoff;
  auto handoff = start_up(std::move(fpp_inputs));
  auto stop = stop_signal(args.signals, shared.root);
  auto racing = core::first_of<"started", "stop">(std::move(handoff), std::move(stop));
  auto raced = co_await std::move(racing);
  co_return raced;
}

// Per player: the xSchedule task, or on FPP the integration's start-up; a
// stop that comes meanwhile is returned for the stop wait.
boost::asio::awaitable<RunIntegration> start_player_integration(const RunOpened& opened, const RunShared& shared,
                                                                const RunUploads& uploads, RunArgs& args,
                                                                const RunEnvironment& env) {
  auto report_watch = core::Watch<std::optional<uplink::PlayerReport>>::make(std::nullopt);
  RunIntegration integration{report_watch.sender.subscribe(), report_watch.sender.subscribe(), std::nullopt,
                             std::nullopt};
  switch (opened.player) {
    case config::PlayerKind::Xschedule: {
      log::info(kConnectorRunTarget, "following xSchedule's MultiSync packets (no pool, no directives)");
      ForceLocalIpWatch force_local_ip;
      force_local_ip.registry = std::make_shared<StoredXscheduleRegistry>(platform::system_registry());
      force_local_ip.time = opened.time;
      force_local_ip.pool = opened.pool;
      force_local_ip.platform = [] { return read_host_platform(); };
      shared.scope->spawn("xSchedule force-local-IP watch",
                          watch_xschedule_force_local_ip(std::move(force_local_ip), std::move(report_watch.sender),
                                                         shared.root));
      break;
    }
    case config::PlayerKind::Ezplayer:
      log::info(kConnectorRunTarget, "following EZPlayer's MultiSync packets (no pool, no directives)");
      break;
    case config::PlayerKind::Fpp: {
      auto starting = start_fpp_integration(opened, shared, uploads, args, env, std::move(report_watch.sender));
      auto started = co_await std::move(starting);
      if (started.is<"stop">()) {
        integration.early_stop = started.get<"stop">();
      } else {
        integration.fpp = std::move(started.get<"started">());
      }
      break;
    }
    case config::PlayerKind::Lor:
      log::info(kConnectorRunTarget,
                "no integration for this player yet: running with an idle adapter (no timeline, no pool, no "
                "directives)",
                {{"player", config::wire_word(opened.player)}});
      break;
  }
  co_return std::move(integration);
}

// The link status readers the page and the services take over, and the
// link control the page's link action asks.
struct RunLink {
  core::WatchReceiver<uplink::LinkStatus> for_status;     // taken over by the page's status
  core::WatchReceiver<uplink::LinkStatus> for_page;       // taken over by the page's link summary
  core::WatchReceiver<uplink::LinkStatus> for_call_home;  // taken over by the run services
  std::shared_ptr<uplink::LinkControl> control;
};

// The session's handles onto the run's records and, on FPP, the integration.
uplink::SessionHandles session_handles(const RunShared& shared, const std::optional<FppExtras>& fpp_extras) {
  // Without the FPP integration: an affirmation watch that never holds one.
  auto pool_watch = core::Watch<std::optional<uplink::PoolAffirmation>>::make(std::nullopt);
  auto pool_affirmation = std::make_shared<uplink::PoolAffirmationWatch>(pool_watch.sender.subscribe());
  { auto dropped = std::move(pool_watch.sender); }
  uplink::SessionHandles handles;
  handles.inbound.clock = shared.clock;
  handles.inbound.tracker = shared.tracker;
  handles.inbound.catalogue = shared.catalogue;
  handles.inbound.readiness = std::make_shared<ReadinessSink>(shared.readiness);
  handles.inbound.uploads = std::make_shared<GrantQueue>(shared.grants);
  handles.inbound.instance_counter = shared.observations;
  handles.playlists = shared.interactive_pool;
  handles.status = uplink::ConnectorStatusSource{shared.status_record, pool_affirmation};
  if (fpp_extras) {
    handles.status = fpp_extras->connector_status_source;
    handles.inbound.pool_refresh = fpp_extras->pool_reread;
    handles.inbound.directives = fpp_extras->directive_tx;
  }
  handles.upload_hook = [board = shared.board](std::chrono::nanoseconds) { return board->any_upload_active(); };
  return handles;
}

// The status forwarder, the link status, the clock-sync control, the
// service link's session and the tray-status follower. Takes over the
// credential receivers, the forwarder's report watch and the session's end
// of the report channel, and drops the run's report sender.
RunLink start_service_link(const RunOpened& opened, const RunShared& shared, RunWatchers& watchers,
                           RunUploads& uploads, RunIntegration& integration, const RunArgs& args,
                           const RunEnvironment& env) {
  shared.scope->spawn("status forwarder",
                      forward_status_reports(std::move(integration.report_for_forwarder), shared.status_record,
                                             uploads.reports, shared.root));
  auto link_watch = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::WatchReceiver<uplink::LinkStatus> link_for_tray = link_watch.sender.subscribe();
  RunLink link{link_watch.sender.subscribe(), link_watch.sender.subscribe(), link_watch.sender.subscribe(),
               uplink::new_link_control(*opened.time)};
  shared.scope->adopt("clock-sync control",
                      toggle_clock_sync(opened.ex, shared.gated, std::move(watchers.credentials_for_clock),
                                        link_watch.sender.subscribe(),
                                        env.start_clock ? env.start_clock
                                                        : service_clock_starter(shared.scope, opened.settings.state_dir),
                                        shared.root));
  uplink::SessionHandles handles = session_handles(shared, integration.fpp);
  uplink::SessionEnvironment session_env = env.session;
  session_env.time = opened.time;
  session_env.pool = opened.pool;
  uplink::SourceDescriptor source;
  source.system = std::string(config::wire_word(opened.player));
  uplink::SessionArgs session{
      .settings = uplink::make_uplink_settings(source, opened.generation, opened.settings.heartbeat_interval_ms),
      .handles = std::move(handles),
      .reports = std::move(uploads.reports_for_session),
      .credentials = std::move(watchers.credentials_for_session),
      .control = link.control,
      .status = std::make_shared<core::WatchSender<uplink::LinkStatus>>(std::move(link_watch.sender)),
      .stop = shared.tokens.uplink,
      .env = std::move(session_env)};
  shared.scope->spawn(std::string(kUplinkTaskName), uplink::run_authority_session(std::move(session)),
                      {.stop = shared.tokens.uplink, .supervision = core::Supervision::lifetime});
  shared.scope->spawn("tray-status follower",
                      mirror_link_status_to_tray(std::move(link_for_tray), args.tray, opened.label, shared.root));
  // The session's inbound end closes once every writer is gone.
  { auto dropped = std::move(uploads.reports); }
  return link;
}

// Pairing, auto-provisioning, the switch call-home and, on FPP, the
// version-pin refresh. Takes over the services' configuration receiver and
// the call-home's link status reader.
RunServices start_services(const RunOpened& opened, const RunShared& shared, RunWatchers& watchers, RunLink& link,
                           const RunArgs& args, const RunEnvironment& env) {
  return start_run_services(RunServicesInputs{
      &args.config, args.config_path, &opened.settings,
      restart_paths(opened.player, opened.settings.state_dir, env.fpp_plugin_dir),
      std::move(watchers.config_for_services), std::move(link.for_call_home), watchers.credential_saved,
      provision::ProvisionRuntime{opened.ex, opened.time, env.random, env.provision_client, opened.pool}, shared.root,
      shared.scope});
}

// The local page, with the run's status and link hooks. Takes over the
// page's configuration receiver, report watch and link status readers.
void start_page(const RunOpened& opened, const RunShared& shared, RunWatchers& watchers, const RunAdapter& adapter,
                RunIntegration& integration, RunLink& link, const RunServices& services, const RunArgs& args,
                const RunEnvironment& env) {
  webui::WebState state = page_state(args, opened.settings, env, shared.scope);
  StatusSources sources{opened.label,
                        shared.clock,
                        shared.tracker,
                        shared.readiness,
                        shared.catalogue,
                        shared.board,
                        shared.index,
                        std::move(link.for_status),
                        std::move(watchers.config_for_page),
                        std::move(integration.report_for_page),
                        shared.fppd_answer,
                        opened.time};
  state.status_reader = [sources = std::move(sources), player = opened.player, run_id = core::new_ulid(),
                         ezplayer = adapter.ezplayer_status] {
    return run_status_json(sources, player, run_id, ezplayer);
  };
  state.link_hooks = webui::LinkHooks{
      [page = std::move(link.for_page)] { return webui::link_summary_of(page.get()); },
      [control = link.control]() -> std::optional<std::uint64_t> {
        const auto remaining = control->request_link_action();
        if (!remaining) return std::nullopt;
        return uplink::remaining_ms(*remaining);
      }};
  state.provisioner = pairing_service(services.provisioner);
  state.auto_provision_status = auto_provision_hook(services.auto_provision.status, *opened.time);
  state.player_kind = opened.player;
  if (integration.fpp) state.viewer_control = integration.fpp->disable_handler;
  serve_page(*shared.scope, std::move(state), args, opened.settings, env, shared.tokens.web);
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_connector(RunArgs args, config::PlayerKind player, RunEnvironment env) {
  // The start stages in order; each result is held to the end of the run.
  auto opening = open_run(args, player, env);
  const RunOpened opened = co_await std::move(opening);
  const RunShared shared = share_run(opened, args, env);
  RunWatchers watchers = start_config_watchers(opened, shared, args);
  RunUploads uploads = start_uploads(opened, shared);
  const RunAdapter adapter = start_player_adapter(opened, shared, uploads);
  auto integrating = start_player_integration(opened, shared, uploads, args, env);
  RunIntegration integration = co_await std::move(integrating);
  RunLink link = start_service_link(opened, shared, watchers, uploads, integration, args, env);
  const RunServices services = start_services(opened, shared, watchers, link, args, env);
  start_page(opened, shared, watchers, adapter, integration, link, services, args, env);

  StopEvent event = StopEvent::InternalShutdown;
  if (integration.early_stop) {
    event = *integration.early_stop;
  } else {
    auto waiting = stop_signal(std::move(args.signals), shared.root);
    event = co_await std::move(waiting);
  }
  const RunOutcome outcome = log_stop_event(event);
  RunShutdown shutdown{shared.scope, shared.tokens, hash_cache_saver(shared.index)};
  auto stopping = shut_down_run(std::move(shutdown), args.tray, *opened.time, *opened.pool);
  co_await std::move(stopping);
  co_return outcome;
}

}  // namespace lw::app
