#include "lw/app/fpp_tasks.hpp"

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "lw/app/port_probe.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/interval.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/watch.hpp"
#include "lw/fpp/mirror.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

// ["a", "b"]: the names as the lookup's debug line shows them.
std::string fpp_tasks_names_text(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    log::append_quoted(text, names[i]);
  }
  return text + "]";
}

// True once fppd has answered; false when `stop` fired first. A flag raised
// before the call counts: its value is read, not only its changes.
boost::asio::awaitable<bool> wait_fppd_answered(fpp::FppdAnsweredFlagPtr flag, core::CancelToken stop) {
  core::WatchReceiver<bool> answered = flag->subscribe();
  while (!answered.get()) {
    auto waiting = core::select<"stop", "answered">(core::on_cancelled(stop), core::on_changed(answered));
    auto woke = co_await std::move(waiting);
    if (woke.is<"stop">()) co_return false;
    if (!woke.get<"answered">()) {
      // The flag is gone and can never rise: only the stop is left.
      auto stopped = stop.cancelled();
      co_await std::move(stopped);
      co_return false;
    }
  }
  co_return true;
}

// One probe raced against the stop; nothing when the stop came first (the
// request in flight is dropped).
boost::asio::awaitable<std::optional<fpp::FppResult<fpp::CapabilityRecord>>> late_probe_attempt(
    fpp::FppClientPtr client, fpp::MirrorParser parser, core::CancelToken stop) {
  auto probing = fpp::probe_fpp_capability(std::move(client), std::move(parser));
  auto stopped = core::on_cancelled(stop);
  auto raced = core::first_of<"probed", "stop">(std::move(probing), std::move(stopped));
  auto ended = co_await std::move(raced);
  if (ended.is<"stop">()) co_return std::nullopt;
  co_return std::move(ended.get<"probed">());
}

enum class FppSection : std::uint8_t { lead_in, main, lead_out };

std::optional<FppSection> section_named(std::string_view name) {
  if (core::ascii_iequals(name, "leadIn")) return FppSection::lead_in;
  if (core::ascii_iequals(name, "main") || core::ascii_iequals(name, "mainPlaylist")) return FppSection::main;
  if (core::ascii_iequals(name, "leadOut")) return FppSection::lead_out;
  return std::nullopt;
}

// Where the walk goes on past the end of `from`; nothing: it stops.
std::optional<FppSection> section_after(FppSection from, EndOfMain rule, bool main_empty) {
  switch (from) {
    case FppSection::lead_in:
      return FppSection::main;
    case FppSection::main:
      switch (rule) {
        case EndOfMain::wrap:
          return main_empty ? FppSection::lead_out : FppSection::main;
        case EndOfMain::lead_out:
          return FppSection::lead_out;
        case EndOfMain::stop:
          return std::nullopt;
      }
      return std::nullopt;
    case FppSection::lead_out:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// ---- Conversions.

uplink::ShellEvent to_link_event(fpp::ShellEvent event) {
  if (auto* status = std::get_if<fpp::DirectiveStatus>(&event)) {
    return uplink::SourceDirectiveStatus{{},
                                         std::move(status->directive_id),
                                         status->state,
                                         std::move(status->detail),
                                         std::move(status->enacted_identity),
                                         status->cancel_refused,
                                         std::move(status->boundary_audit)};
  }
  auto& command = std::get<fpp::CommandStatus>(event);
  return uplink::SourceCommandStatus{{},
                                     std::move(command.command_id),
                                     command.ack.action,
                                     command.ack.result,
                                     std::move(command.ack.target_directive_id),
                                     command.ack.resulting_state,
                                     std::move(command.ack.cleared),
                                     std::move(command.ack.detail)};
}

fpp::MirrorParser plugin_mirror_parser() {
  return [](std::string_view text) { return fpp::parse_pending_insert_mirror(text).has_value(); };
}

// ---- Relays and sampler.

boost::asio::awaitable<void> run_pool_relay(core::Receiver<fpp::PoolDeclaration> declarations, SharedPool pool,
                                            SharedFlag pool_observed, ReportSender reports) {
  for (;;) {
    auto receiving = declarations.recv();
    std::optional<fpp::PoolDeclaration> declaration = co_await std::move(receiving);
    if (!declaration) co_return;
    pool->with([&declaration](std::vector<uplink::PlaylistReport>& playlists) {
      playlists = std::move(declaration->playlists);
    });
    pool_observed->store(true);
    // A closed report channel loses only the notice: the pool and the flag
    // stay current for the directive shell.
    uplink::ConnectorReport notice(std::in_place_type<uplink::PlaylistsChanged>);
    auto sending = reports.send(std::move(notice));
    (void)co_await std::move(sending);
  }
}

boost::asio::awaitable<void> run_shell_report_relay(core::Receiver<fpp::ShellEvent> events, ReportSender reports) {
  for (;;) {
    auto receiving = events.recv();
    std::optional<fpp::ShellEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    uplink::ConnectorReport report(std::in_place_type<uplink::ShellEvent>, to_link_event(std::move(*event)));
    auto sending = reports.send(std::move(report));
    if (co_await std::move(sending) == core::SendResult::closed) co_return;
  }
}

boost::asio::awaitable<void> run_periodic_sampler(core::CancelToken stop, core::TimeSource* time,
                                                  std::chrono::nanoseconds period,
                                                  std::function<void(core::SteadyTime)> sample) {
  // On the grid the program's other periodic checks share, so that an idle
  // box wakes once for them all; each sample takes its own elapsed time.
  core::Interval ticks(*time, std::chrono::duration_cast<core::SteadyClock::duration>(period),
                       core::Interval::Phase::on_grid);
  for (;;) {
    auto waiting = core::select<"stop", "tick">(core::on_cancelled(stop), core::on_tick(ticks));
    auto woke = co_await std::move(waiting);
    if (woke.is<"stop">()) co_return;
    sample(time->steady_now());
  }
}

boost::asio::awaitable<void> run_fppd_cpu_sampler(core::CancelToken stop, std::shared_ptr<fpp::LockedShowStats> stats,
                                                  core::TimeSource* time) {
  // The statistics' lock has no poisoning: a holder that failed leaves it
  // usable, and the sampler goes on with it.
  std::function<void(core::SteadyTime)> sample = [stats = std::move(stats)](core::SteadyTime now) {
    std::lock_guard lock(stats->mutex);
    stats->stats.sample_fppd_cpu(now);
  };
  auto sampling = run_periodic_sampler(std::move(stop), time, kCpuSamplePeriod, std::move(sample));
  co_await std::move(sampling);
}

// ---- Late capability probe.

boost::asio::awaitable<void> probe_capability_late(LateProbeArgs args) {
  std::chrono::nanoseconds interval = args.base_interval;
  for (;;) {
    auto answering = wait_fppd_answered(args.fppd_answered, args.stop);
    if (!co_await std::move(answering)) co_return;

    const auto pause = std::chrono::duration_cast<core::SteadyClock::duration>(interval);
    auto sleeping = core::select<"stop", "pause">(core::on_cancelled(args.stop), core::on_sleep(*args.time, pause));
    auto slept = co_await std::move(sleeping);
    if (slept.is<"stop">()) co_return;

    auto attempt = late_probe_attempt(args.client, args.mirror_parser, args.stop);
    std::optional<fpp::FppResult<fpp::CapabilityRecord>> probed = co_await std::move(attempt);
    if (!probed) co_return;
    if (!*probed) {
      interval = fpp::next_poll_interval(interval, args.base_interval, kLateProbeCap);
      log::debug(kFppExtrasTarget, "late capability probe failed",
                 {{"error", probed->error().text()}, {"next_in", core::duration_text(interval)}});
      continue;
    }

    const fpp::CapabilityRecord& record = **probed;
    log::info(kFppExtrasTarget,
              "fppd answered a late capability probe; connector_status now flows (directives stay refused until a "
              "restart)",
              {{"fpp_version", record.fpp_version}});
    uplink::CapabilityRecord capability = record;
    args.status->with([&capability](uplink::ConnectorStatusState& state) { state.capability = std::move(capability); });
    // A closed channel drops the notice; the record stays stored. The wait
    // for room gives way to the stop like every other wait here: nobody may
    // drain the channel any more.
    uplink::ConnectorReport notice(std::in_place_type<uplink::ConnectorStatusChanged>);
    auto sending = core::select<"stop", "sent">(core::on_cancelled(args.stop),
                                                 core::on_send(args.reports, std::move(notice)));
    (void)co_await std::move(sending);
    co_return;
  }
}

// ---- Next playlist item.

EndOfMain end_of_main_rule(std::optional<std::int64_t> repeat, std::optional<std::int64_t> random) {
  if (repeat != 1) return EndOfMain::lead_out;
  return random == 2 ? EndOfMain::stop : EndOfMain::wrap;
}

std::vector<std::string> upcoming_media_names(const fpp::FppPlaylist& playlist, std::string_view section,
                                              std::int64_t index, EndOfMain rule, std::size_t count) {
  const std::array<const std::vector<fpp::FppEntry>*, 3> sections{&playlist.lead_in, &playlist.main_playlist,
                                                                  &playlist.lead_out};
  const auto entries_of = [&sections](FppSection s) -> const std::vector<fpp::FppEntry>& {
    return *sections[static_cast<std::size_t>(s)];
  };
  std::vector<std::string> names;
  std::optional<FppSection> picked = section_named(section);
  if (!picked || index < 0 || static_cast<std::uint64_t>(index) >= entries_of(*picked).size()) return names;

  // Every main entry twice and every other entry once: the walk ends even
  // when it wraps round a main section whose entries are all skipped.
  const std::size_t limit =
      2 * playlist.main_playlist.size() + playlist.lead_in.size() + playlist.lead_out.size();
  FppSection at = *picked;
  std::size_t position = static_cast<std::size_t>(index) + 1;
  std::size_t steps = 0;
  for (;;) {
    if (names.size() >= count) return names;
    while (position >= entries_of(at).size()) {
      std::optional<FppSection> next = section_after(at, rule, playlist.main_playlist.empty());
      if (!next || steps >= limit) return names;
      ++steps;
      at = *next;
      position = 0;
    }
    const fpp::FppEntry& entry = entries_of(at)[position];
    const bool disabled = entry.enabled == 0;
    if (entry.type == "playlist") {
      // The walk does not look into a sub-playlist.
      if (!disabled) return names;
    } else if (!disabled && (entry.type == "both" || entry.type == "media") && entry.media_name &&
               !entry.media_name->empty()) {
      names.push_back(*entry.media_name);
    }
    if (++steps > limit) return names;
    ++position;
  }
}

boost::asio::awaitable<std::vector<std::string>> next_playlist_item(std::string fpp_api,
                                                                    adapter::PlaylistPosition position,
                                                                    core::TimeSource* time) {
  fpp::FppClientPtr client = fpp::build_fpp_client(std::move(fpp_api), *time);
  auto reading = fpp::read_fpp_playlist_config(client);
  fpp::FppResult<fpp::FppRunningPlaylist> running = co_await std::move(reading);
  if (!running) {
    log::debug(kFppExtrasTarget, "next-item lookup failed",
               {{"playlist", position.playlist}, {"error", running.error().text()}});
    co_return std::vector<std::string>{};
  }
  if (running->playlist.name != position.playlist) {
    log::debug(kFppExtrasTarget, "next-item lookup: playlist changed",
               {{"playlist", position.playlist}, {"running", running->playlist.name}});
    co_return std::vector<std::string>{};
  }
  const EndOfMain rule = end_of_main_rule(running->repeat, running->random);
  std::vector<std::string> next = upcoming_media_names(running->playlist, position.section, position.index, rule, 1);
  log::debug(kFppExtrasTarget, "next playlist item",
             {{"playlist", position.playlist},
              {"item", position.index},
              {"random", running->random},
              {"next", fpp_tasks_names_text(next)}});
  co_return next;
}

namespace {

// The last status read's answer, and the probe of fppd's port; shared by the
// read and the unreachable check (and their copies), which the follower
// calls one after another.
struct StatusProbeState {
  std::optional<LoopbackPort> port;  // nullopt: fppd is not on this computer, never probed
  fpp::FppdAnswer last = fpp::FppdAnswer::unknown;
  LoopbackProbe prober;
  fpp::FppdAnswerCell shown;  // where the page reads `last`; null: not shown
};

void note_fppd_answer(StatusProbeState& probe, fpp::FppdAnswer answer) {
  probe.last = answer;
  if (probe.shown) probe.shown->store(answer);
}

// The refusal a read would meet, learnt without one: until FPP's web server
// answers a read (and after a read it left unanswered), a probe of its port
// on this thread. The port is the API's, so a refusal says that the web
// server is not there.
std::optional<std::string> fppd_refused_now(StatusProbeState& probe) {
  if (!probe.port || fpp::web_server_answered(probe.last) || probe.prober.probe(*probe.port) != PortProbe::refused)
    return std::nullopt;
  note_fppd_answer(probe, fpp::FppdAnswer::web_server_silent);
  const fpp::FppError refused(
      fpp::FppRequestError{net::HttpError{net::HttpErrorKind::connect, std::string(kFppdPortRefused), {}}});
  return refused.text();
}

boost::asio::awaitable<std::expected<fpp_adapter::FppdStatus, std::string>> read_status_for_follower(
    fpp::FppClientPtr client, std::shared_ptr<StatusProbeState> probe) {
  auto reading = fpp::read_fppd_status(client, kFppdFollowTimeout);
  fpp::FppResult<wire::Value> status = co_await std::move(reading);
  if (!status) {
    note_fppd_answer(*probe, fpp::fppd_answer_of(status.error()));
    co_return std::unexpected(status.error().text());
  }
  if (const std::string* not_running = fpp::fppd_not_running_text(*status)) {
    // FPP's web server answered for fppd: what it says plays is nobody's.
    note_fppd_answer(*probe, fpp::FppdAnswer::fppd_silent);
    co_return std::unexpected("FPP's status says fppd is not running: \"" + *not_running + "\"");
  }
  note_fppd_answer(*probe, fpp::FppdAnswer::answered);
  co_return fpp_adapter::fppd_status_of(*status);
}

}  // namespace

NextPlaylistItemHook next_playlist_item_hook(std::string fpp_api, core::TimeSource* time) {
  return [base = std::move(fpp_api), time](adapter::PlaylistPosition position) {
    return next_playlist_item(base, std::move(position), time);
  };
}

void follow_fppd_status(fpp_adapter::FppAdapter& adapter, std::string fpp_api, core::TimeSource* time,
                        fpp::FppdAnswerCell answer) {
  auto probe = std::make_shared<StatusProbeState>();
  probe->port = loopback_port_of(fpp_api);
  probe->shown = std::move(answer);
  fpp::FppClientPtr client = fpp::build_fpp_client(std::move(fpp_api), *time);
  // The client goes by value into each read's frame: the callback's own copy
  // may not outlive the read.
  adapter.read_status = [client, probe] { return read_status_for_follower(client, probe); };
  adapter.fppd_unreachable = [probe] { return fppd_refused_now(*probe); };
}

}  // namespace lw::app
