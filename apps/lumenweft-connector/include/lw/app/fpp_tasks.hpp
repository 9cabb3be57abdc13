#pragma once
// The small long-lived tasks of an FPP show computer that the FPP start-up
// spawns and lets go, and the next-playlist-item lookup the driver asks:
//
// - the pool relay: every pool declaration replaces the shared pool, raises
//   `pool_observed` and asks the link for `source_playlists`;
// - the shell-report relay: every directive-shell event goes onto the report
//   channel unchanged (as the link's own record of it);
// - the fppd CPU sampler: fppd's CPU share into the show statistics every
//   10 s;
// - the late capability probe: after a failed start-up probe, keeps probing
//   fppd (once it has answered at all) until a record is found, stores it in
//   the connector-status record and asks the link for `connector_status`;
// - the next playlist item: what media follows a playlist position, read
//   from fppd's running playlist;
// - the FPP adapter's read of fppd's status, which its follower turns into
//   player events.
//
// The relays and the sampler log nothing; the late probe and the lookup log
// to target "lumenweft_connector::fpp_extras". Every task waits on the
// TimeSource it is given, so tests run them on virtual time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/app/driver.hpp"
#include "lw/app/forwarders.hpp"
#include "lw/app/run_records.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/time.hpp"
#include "lw/fpp_adapter/fpp_adapter.hpp"
#include "lw/fpp/capability.hpp"
#include "lw/fpp/client.hpp"
#include "lw/fpp/fppd_answer.hpp"
#include "lw/fpp/player_status.hpp"
#include "lw/fpp/records.hpp"
#include "lw/fpp/shell.hpp"
#include "lw/fpp/show_stats.hpp"
#include "lw/fpp/watch.hpp"
#include "lw/uplink/outbound.hpp"
#include "lw/uplink/queue.hpp"

namespace lw::app {

inline constexpr std::string_view kFppExtrasTarget = "lumenweft_connector::fpp_extras";

// The run's interactive pool (the playlists of the last declaration), read
// by the directive shell and the link's writer, written by the pool relay.
using SharedPool = std::shared_ptr<core::Guarded<std::vector<uplink::PlaylistReport>>>;  // "pool lock"
// A set-once flag: false at first, raised by the pool relay, never cleared.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// ---- The records the link sends, from the FPP side's own.

// A directive status or command status as the link writes it; the envelope
// is filled in when it is sent.
uplink::ShellEvent to_link_event(fpp::ShellEvent event);
// Tells whether a text is the plugin's pending-insert mirror document (an
// understood one or not), for probe_fpp_capability.
fpp::MirrorParser plugin_mirror_parser();

// ---- Relays and sampler.

// For each declaration, in order: replaces the shared pool's content with
// its playlists under the "pool lock", raises `pool_observed`, then sends a
// PlaylistsChanged report, waiting for room (a closed report channel drops
// the notice and the relay goes on). Ends when the declaration channel is
// closed and drained.
boost::asio::awaitable<void> run_pool_relay(core::Receiver<fpp::PoolDeclaration> declarations, SharedPool pool,
                                            SharedFlag pool_observed, ReportSender reports);

// Sends each shell event unchanged, in order, waiting for room. Ends when
// the event channel is closed and drained, or after the first event that
// finds the report channel closed (that event is dropped, and with the
// relay's receiver gone the shell's later sends fail).
boost::asio::awaitable<void> run_shell_report_relay(core::Receiver<fpp::ShellEvent> events, ReportSender reports);

inline constexpr std::chrono::seconds kCpuSamplePeriod{10};

// Calls `sample` with the tick's time at once and then every `period`, at
// the ticks of `period`'s grid (core::next_grid_tick), which the program's
// other idle checks share; a late tick moves the ones after it to the grid
// tick nearest one period later (no burst of missed ticks). Ends when
// `stop` fires, without a last call; the tick and the stop are raced
// without priority, and nothing is sampled after the stop has been seen.
boost::asio::awaitable<void> run_periodic_sampler(core::CancelToken stop, core::TimeSource* time,
                                                  std::chrono::nanoseconds period,
                                                  std::function<void(core::SteadyTime)> sample);

// The fppd CPU sampler: run_periodic_sampler every 10 s, each tick one
// ShowStats::sample_fppd_cpu under the statistics' lock.
boost::asio::awaitable<void> run_fppd_cpu_sampler(core::CancelToken stop, std::shared_ptr<fpp::LockedShowStats> stats,
                                                  core::TimeSource* time);

// ---- Late capability probe.

inline constexpr std::chrono::seconds kLateProbeBase{60};
inline constexpr std::chrono::seconds kLateProbeCap{600};

struct LateProbeArgs {
  fpp::FppClientPtr client;  // its own client for the fppd API base
  std::chrono::nanoseconds base_interval = kLateProbeBase;
  core::CancelToken stop;  // a child of the FPP integration's token
  fpp::FppdAnsweredFlagPtr fppd_answered;
  SharedStatusRecord status;  // "status lock"; its capability slot is still empty
  ReportSender reports;
  core::TimeSource* time = &core::real_time();
  fpp::MirrorParser mirror_parser = plugin_mirror_parser();
};

// Task body. Repeats: wait until fppd has answered once, sleep the current
// interval (60 s, then doubled after each failure up to 600 s), probe. A
// failure logs debug "late capability probe failed" {error, next_in}. A
// record logs info "fppd answered a late capability probe; connector_status
// now flows (directives stay refused until a restart)" {fpp_version}, is
// stored in the status record, a ConnectorStatusChanged report is sent
// (dropped when the channel is closed), and the task ends. `stop` ends every
// wait and abandons an attempt in flight, silently.
boost::asio::awaitable<void> probe_capability_late(LateProbeArgs args);

// ---- Next playlist item.

// What the walk does past the last entry of the main section.
enum class EndOfMain : std::uint8_t { wrap, stop, lead_out };

// From fppd's `repeat` and `random`: repeat 1 with random 2 stops, repeat 1
// otherwise wraps, anything else goes on into the lead-out.
EndOfMain end_of_main_rule(std::optional<std::int64_t> repeat, std::optional<std::int64_t> random);

// At most `count` media names that follow entry `index` of `section`
// ("leadIn", "main" or "mainPlaylist", "leadOut", ASCII case ignored) in
// play order. Disabled entries and entries without media are skipped; an
// enabled sub-playlist ends the walk. The walk takes at most
// 2 x main + lead-in + lead-out steps, so it ends even round a main section
// of skipped entries. Pure.
std::vector<std::string> upcoming_media_names(const fpp::FppPlaylist& playlist, std::string_view section,
                                              std::int64_t index, EndOfMain rule, std::size_t count);

// Reads fppd's running playlist (GET /fppd/playlist/config) with a fresh
// client and gives the media of the entry after `position` (at most one
// name). A failed read or another running playlist gives an empty list and
// a debug line ("next-item lookup failed" {playlist, error}, "next-item
// lookup: playlist changed" {playlist, running}); otherwise debug "next
// playlist item" {playlist, item, random, next}.
boost::asio::awaitable<std::vector<std::string>> next_playlist_item(std::string fpp_api,
                                                                    adapter::PlaylistPosition position,
                                                                    core::TimeSource* time);

// The driver's hook over a copy of the fppd API base.
NextPlaylistItemHook next_playlist_item_hook(std::string fpp_api, core::TimeSource* time = &core::real_time());

// ---- fppd's status for the FPP adapter.

// A status answer older than this is of no use to a follower that asks four
// times a second; fppd on its own box answers in milliseconds.
inline constexpr std::chrono::seconds kFppdFollowTimeout{1};

// What a status read gives when fppd's port on this computer refused the
// probe: the FppError text "fppd request failed: connection refused".
inline constexpr std::string_view kFppdPortRefused = "connection refused";

// Sets the FPP adapter's status read and its unreachable check. The read:
// one fppd client over `fpp_api`, built once so that its connection is kept
// and reused, and GET /fppd/status limited to kFppdFollowTimeout per read; a
// failure gives the FppError's text. The check, asked before each read:
// when `fpp_api` names a loopback host (loopback_port_of), while fppd has
// not answered yet, or after a failed read, it probes fppd's port on the
// calling thread (LoopbackProbe); a refusal fails the poll at once with
// kFppdPortRefused, and no read is made (nor raced against the stop).
// A read whose answer is a status naming fppd as not running
// (fppd_not_running_text) fails too.
//
// Each read, and each refusal of the check, stores in `answer` (when given)
// whether fppd's status answered and, when not, who did not answer
// (fppd_answer_of; a refusal of the API's port is the web server's; a status
// naming fppd as not running is fppd's): the page follows the reads the
// adapter makes anyway, four a second while a show plays, one a second idle.
void follow_fppd_status(fpp_adapter::FppAdapter& adapter, std::string fpp_api,
                        core::TimeSource* time = &core::real_time(), fpp::FppdAnswerCell answer = nullptr);

}  // namespace lw::app
