#pragma once
// What a player adapter tells the connector's driver: one AdapterEvent per
// observation, sent on the adapter event channel in the order observed. The
// driver resolves file names to media, converts the monotonic instants to the
// service's time base (to_service_time) and steps the timeline tracker.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lw/config/config.hpp"
#include "lw/core/time.hpp"

namespace lw::adapter {

// The adapter's name ("fpp", "xschedule", "ezplayer" or "lor") and the player
// it stands for. Copied out for log fields and the status page before the
// adapter is moved into its task.
struct AdapterLabel {
  std::string name;
  config::PlayerKind kind;

  friend bool operator==(const AdapterLabel&, const AdapterLabel&) = default;
};

// The player was playing `file` at `position_ms` at `observed_at`.
// `file` is the base name as the adapter reports it; `position_ms` is finite
// and not negative (adapters drop other positions).
struct Sample {
  std::string file;
  core::SteadyTime observed_at;
  double position_ms;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// The player has started on `file`; a position follows in a Sample.
struct Cued {
  std::string file;
  core::SteadyTime observed_at;

  friend bool operator==(const Cued&, const Cued&) = default;
};

// The player stopped, whatever it played: ends whatever the tracker holds.
struct Stopped {
  core::SteadyTime observed_at;

  friend bool operator==(const Stopped&, const Stopped&) = default;
};

// The player holds `file` at `position_ms` (a pause, or a stop not yet
// confirmed).
struct Held {
  std::string file;
  core::SteadyTime observed_at;
  double position_ms;

  friend bool operator==(const Held&, const Held&) = default;
};

// Where a player stands in its playlist: the playlist it reported playing, the
// section of the playing entry and that entry's index within the section
// (from 0).
struct PlaylistPosition {
  std::string playlist;
  std::string section;
  std::int64_t index;

  friend bool operator==(const PlaylistPosition&, const PlaylistPosition&) = default;
};

// Sequence names that a request plugin queued; the driver turns them into
// preload candidates. `note` is passed on but not read by the driver;
// `position` lets the driver look up what follows in the playlist when
// `sequences` is empty. The request-plugin log tailer fills exactly one name
// and neither optional part.
struct Queued {
  std::vector<std::string> sequences;
  std::optional<std::string> note;
  std::optional<PlaylistPosition> position;

  friend bool operator==(const Queued&, const Queued&) = default;
};

using AdapterEvent = std::variant<Sample, Cued, Stopped, Held, Queued>;

// The service time at which an event observed at `observed_at` happened:
// `now_ms` (the Clock's now_ms at handling time) minus the whole milliseconds
// elapsed from `observed_at` to `steady_now` (truncated). An `observed_at`
// later than `steady_now` counts as no time elapsed. Saturates at the limits
// of int64.
std::int64_t to_service_time(std::int64_t now_ms, core::SteadyTime observed_at,
                             core::SteadyTime steady_now) noexcept;

}  // namespace lw::adapter
