#pragma once
// The media-tracking driver: turns the player adapter's observations into
// timeline reports. For each event it resolves the file name through the
// media file map, asks the readiness set, converts the observed instant to a
// reference time on the service's time base, steps the timeline tracker
// under the "tracker lock" and puts the tracker's reports on the report
// channel. Once a second it lets the tracker check for silence. It also turns
// queued sequence names into preload candidates.
//
// Events are logged with the target lumenweft_connector.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/app/run_records.hpp"
#include "lw/clock/clock.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/time.hpp"
#include "lw/media/readiness.hpp"

namespace lw::app {

// How long one unresolved-sample warning silences the next (strictly more
// must have passed).
inline constexpr std::chrono::seconds kUnresolvedWarningEvery{30};
inline constexpr std::chrono::seconds kSilenceCheckEvery{1};
inline constexpr std::size_t kAdapterEventCapacity = 256;

// What a player's file name resolves to.
struct MediaRef {
  std::string media_id;
  std::string file_name;
  friend bool operator==(const MediaRef&, const MediaRef&) = default;
};

// The show statistics of an FPP box, fed with every adapter event before the
// file is resolved. The implementation guards itself (a lock an exception left
// behind is used as it stands) and never waits.
class ShowStatsFeed {
 public:
  virtual ~ShowStatsFeed() = default;
  virtual void note_media_position(std::string_view file, double position_ms, core::SteadyTime observed_at) = 0;
  virtual void note_playing_media(std::string_view file, core::SteadyTime observed_at) = 0;
  virtual void note_media_stopped(core::SteadyTime observed_at) = 0;
  virtual void note_media_held() = 0;
};

// FPP only: the sequence names that follow a playlist position, or an empty
// list when that cannot be told (the hook logs its own failures).
using NextPlaylistItemHook =
    std::function<boost::asio::awaitable<std::vector<std::string>>(adapter::PlaylistPosition position)>;

// Exact lookup (bytes, letter case counts) under the "file map lock".
std::optional<MediaRef> resolve_media_file(core::Guarded<media::MediaFileMap>& file_map, std::string_view file);

// The preload candidate for a queued sequence name, under the "file map
// lock": a file named exactly `name`; else among the files whose name cut at
// its last "." is `name`: audio before others, then by the position in
// `media_dirs` of the folder that directly holds the file (a file in none
// of them last), then by file name bytes. Reason next_in_playlist, no
// duration.
std::optional<uplink::PreloadCandidate> resolve_queued_name(core::Guarded<media::MediaFileMap>& file_map,
                                                            const std::vector<std::filesystem::path>& media_dirs,
                                                            std::string_view name);

// Resolves every name in order and, when at least one resolved, sends one
// PreloadCandidates report, waiting for room (a gone session drops it).
boost::asio::awaitable<void> send_preload_candidates(std::vector<std::string> names,
                                                     std::vector<std::filesystem::path> media_dirs,
                                                     SharedFileMap file_map, ReportSender reports);

// Asks the hook what follows `position` and sends the candidates of those
// names. Spawned on its own by the driver, which does not wait for it but
// keeps its handle: an exception escaping it fails the driver at the
// driver's next pass, and the driver's end aborts it.
boost::asio::awaitable<void> preload_next_playlist_items(adapter::PlaylistPosition position,
                                                         std::vector<std::filesystem::path> media_dirs,
                                                         NextPlaylistItemHook hook, SharedFileMap file_map,
                                                         ReportSender reports);

struct DriverInputs {
  clock::ClockHandle clock;  // now_ms and quality
  SharedTracker tracker;
  std::shared_ptr<std::atomic<bool>> event_seen;  // set on every event received
  media::ReadinessHandle readiness;
  SharedFileMap file_map;
  ObservationCounter observations;
  core::Receiver<adapter::AdapterEvent> events;  // capacity kAdapterEventCapacity
  ReportSender reports;
  core::CancelToken token;  // the driver token
  NextPlaylistItemHook next_playlist_items;      // empty except on FPP
  std::shared_ptr<ShowStatsFeed> show_stats;     // null except on FPP
  std::vector<std::filesystem::path> media_dirs;  // the run's media folders, in order
  core::TimeSource* time = &core::real_time();    // the tick, elapsed times, the warning limit
};

// Task body. Each pass waits for the first of: the token (ends), the 1 s
// silence tick (first at once; a late tick delays the next), an adapter
// event (a closed, drained channel ends it), from a random start. Events are
// handled one at a time and their reports all sent before the next pass,
// each send waiting for room; a send that finds the session gone drops the
// rest and ends the driver. The token is not watched during a send.
boost::asio::awaitable<void> track_media_files(DriverInputs inputs);

}  // namespace lw::app
