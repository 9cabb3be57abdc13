#pragma once
// A series of fppd's status answers recorded from a real fppd, one JSON
// object a line: the time of the answer ("t", seconds since the first) and
// the members that tell what plays ("status_name", "current_sequence",
// "current_song", "milliseconds_elapsed", "seconds_played",
// "seconds_remaining", and the running playlist's "pl", "idx", "cnt"). A
// line without "t" (the file's note) is skipped.
//
// The real 4 Hz series of fppd 9.5.3 through plays, inserts, a pause and a
// resume is kLwFppdStatusSeries; its 20 Hz capture of item changes
// (immediate inserts that end and resume the interrupted item, natural item
// changes, a Stop Now) is kLwFppdItemChanges; its 20 Hz capture of Stop Now
// pressed while an immediately inserted playlist plays (which ends only the
// insert), then the show's natural end, is kLwFppdStopInInsert. The first
// line of each says what was done when.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::fakes {

inline const std::filesystem::path kLwFppdStatusSeries =
    std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "fppd-status-series.jsonl";
inline const std::filesystem::path kLwFppdItemChanges =
    std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "fppd-status-item-changes.jsonl";
inline const std::filesystem::path kLwFppdStopInInsert =
    std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "fppd-status-stop-in-insert.jsonl";

struct FppdStatusRow {
  double t = 0.0;  // seconds since the series' first answer
  std::string status_name;
  std::string current_sequence;
  std::string current_song;
  std::optional<double> milliseconds_elapsed;  // absent: fppd sent none (idle)
  std::string seconds_played;
  std::string seconds_remaining;
  std::string playlist;  // "pl"
  std::string index;     // "idx"
  std::string count;     // "cnt"
};

// The rows of a series file; throws std::runtime_error when it cannot be
// read or a line is not such an object.
std::vector<FppdStatusRow> read_fppd_status_series(const std::filesystem::path& path);

// The row as fppd writes its status: the members above at the top level
// (milliseconds_elapsed only when present) and the playlist as
// "current_playlist": {"count", "index", "playlist"}, with "status" (fppd's
// number for the status name: 0 idle, 1 playing, 2 stopping gracefully, 3
// stopping gracefully after loop, 4 stopping now, 5 paused) and "fppd":
// "running" beside them.
std::string fppd_status_body(const FppdStatusRow& row);

// What fppd showed `seconds` after the series' first answer: the row in
// force then (the first row before its time), with its position moved on
// between two answers of the same steady play as fppd's own moved (linear
// between the two), since fppd answers with the position of the instant it
// is asked, not of the last recorded answer.
FppdStatusRow fppd_series_at(const std::vector<FppdStatusRow>& rows, double seconds);

// For a series that kept neither "cnt" nor "seconds_remaining"
// (kLwFppdStopInInsert, whose playlists hold one entry each): the row with
// both as fppd gives them for a playlist of one entry, the count "1" and the
// seconds left as the entry's length (`lengths_ms`, by its sequence) less
// its position, cut down to whole seconds (fppd's own 4 Hz series shows 19
// at 250 ms into its 20 s entry). A row without a playlist, or whose
// sequence has no length given, is returned as it is.
FppdStatusRow with_one_entry_time_left(FppdStatusRow row, const std::map<std::string, double>& lengths_ms);

// The series condensed for a replay that must not take the series' own
// eight minutes, keeping every play, insert, pause and stop with its own
// answers around each change. Inside a run of answers that differ only in
// an advancing position (and inside a run of idle answers), all but the
// first and last `keep` answers are left out; the rows after a cut move
// earlier by the time cut out, and the positions of the same play later on
// move back by as much, so positions still advance with time as fppd's do.
std::vector<FppdStatusRow> condense_fppd_status_series(const std::vector<FppdStatusRow>& rows, std::size_t keep);

}  // namespace lw::fakes
