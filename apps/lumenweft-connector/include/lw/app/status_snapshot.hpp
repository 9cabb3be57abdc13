#pragma once
// The status document the local page polls during a run with a player: who
// the connector is, whether the link is up, a few configuration facts, what
// the player plays, media readiness, uploads, unreadable media, the clock and
// the player report. Built anew on every call; each lock is held only for a
// copy and never two at once. Keys of every object in byte order.
#include <memory>
#include <optional>
#include <string>

#include "lw/app/ezplayer_state.hpp"
#include "lw/app/forwarders.hpp"
#include "lw/app/run_records.hpp"
#include "lw/clock/clock.hpp"
#include "lw/config/config.hpp"
#include "lw/config/reload.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/fpp/fppd_answer.hpp"
#include "lw/media/readiness.hpp"
#include "lw/media/upload.hpp"
#include "lw/uplink/link_status.hpp"
#include "lw/wire/value.hpp"

namespace lw::media {
class MediaIndex;
}

namespace lw::app {

// What the status hook of a run reads. Copies share everything.
struct StatusSources {
  std::string label;  // "FPP", "xSchedule", ...
  clock::ClockHandle clock;
  SharedTracker tracker;
  media::ReadinessHandle readiness;
  SharedCatalogue catalogue;
  media::UploadBoardHandle uploads;
  std::shared_ptr<media::MediaIndex> problems;  // its media problem board
  core::WatchReceiver<uplink::LinkStatus> link;
  config::ConfigReceiver config;
  PlayerReportWatch player_report;
  // FPP only: whether fppd's status answered the last read
  // ("fppd_answering", left out while unknown or on other players) and,
  // while it does not, who did not answer ("fppd_silence": "web_server",
  // "fppd" or "timeout", when the read could not tell).
  fpp::FppdAnswerCell fppd_answer;
  // The run's time source, the session's own, which must outlive the
  // sources: a waiting link's status says how long it has left to wait
  // ("retry_in_ms"). Null: it says only the whole wait.
  core::TimeSource* time = nullptr;
};

wire::Value status_snapshot_json(const StatusSources& sources);

// The snapshot with "player" (the player's word), "player_required" false,
// "run_id" and, for EZPlayer, "ezplayer": what the connector knows of
// EZPlayer's show (`ezplayer` is read only then).
wire::Value run_status_json(const StatusSources& sources, config::PlayerKind player, const std::string& run_id,
                            const std::optional<core::WatchReceiver<EzplayerState>>& ezplayer = std::nullopt);

}  // namespace lw::app
