/*
 * Works on recorded series of fppd status rows: reads them from a file with one JSON object per
 * line, picks the row for a moment, renders a row as fppd's status JSON, and shortens long
 * recordings. Rows are expected in order of their time t, in seconds. Shortening and picking share
 * one notion of a run, so a shortened series can still be interpolated like the full one.
 */
#include "lw/fakes/fppd_series.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <boost/json.hpp>

namespace lw::fakes {

namespace {

// A missing member or one that is not a string gives an empty text; numbers are not converted.
std::string series_text(const boost::json::object& row, const char* name) {
  const boost::json::value* v = row.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// fppd's own status numbers for its status names.
int series_status_code(const std::string& name) {
  if (name == "playing") return 1;
  if (name == "stopping gracefully") return 2;
  if (name == "stopping gracefully after loop") return 3;
  if (name == "stopping now") return 4;
  if (name == "paused") return 5;
  return 0;  // idle
}

// The position must be known and above zero, so a row of a play that still reports 0 does not
// count as moving. Callers rely on this check before reading milliseconds_elapsed.
bool series_moving(const FppdStatusRow& row) {
  return row.status_name == "playing" && !row.current_song.empty() && row.milliseconds_elapsed &&
         *row.milliseconds_elapsed > 0.0;
}

bool series_idle(const FppdStatusRow& row) { return row.status_name == "idle"; }

// Rows that may be cut from the middle of their run: steady play of one
// entry, or idle.
bool series_same_run(const FppdStatusRow& a, const FppdStatusRow& b) {
  if (series_idle(a) && series_idle(b)) return true;
  return series_moving(a) && series_moving(b) && a.current_song == b.current_song && a.playlist == b.playlist &&
         a.index == b.index;
}

}  // namespace

// Empty lines and objects without "t" are skipped. Malformed JSON, a line that is not an object or
// a "t" that is not a number throws.
std::vector<FppdStatusRow> read_fppd_status_series(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("fppd series: cannot read " + path.string());
  std::vector<FppdStatusRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    boost::json::value parsed = boost::json::parse(line);
    if (!parsed.is_object()) throw std::runtime_error("fppd series: not an object: " + line);
    const boost::json::object& object = parsed.as_object();
    const boost::json::value* t = object.if_contains("t");
    if (t == nullptr) continue;
    FppdStatusRow row;
    row.t = t->to_number<double>();
    row.status_name = series_text(object, "status_name");
    row.current_sequence = series_text(object, "current_sequence");
    row.current_song = series_text(object, "current_song");
    // Left unset when missing or not a number, and fppd_status_body then omits the member instead
    // of reporting 0.
    if (const boost::json::value* ms = object.if_contains("milliseconds_elapsed"); ms != nullptr && ms->is_number())
      row.milliseconds_elapsed = ms->to_number<double>();
    row.seconds_played = series_text(object, "seconds_played");
    row.seconds_remaining = series_text(object, "seconds_remaining");
    row.playlist = series_text(object, "pl");
    row.index = series_text(object, "idx");
    row.count = series_text(object, "cnt");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string fppd_status_body(const FppdStatusRow& row) {
  boost::json::object out;
  out["current_playlist"] = boost::json::object{{"count", row.count}, {"index", row.index}, {"playlist", row.playlist}};
  out["current_sequence"] = row.current_sequence;
  out["current_song"] = row.current_song;
  out["fppd"] = "running";
  if (row.milliseconds_elapsed) out["milliseconds_elapsed"] = std::llround(*row.milliseconds_elapsed);
  out["seconds_played"] = row.seconds_played;
  out["seconds_remaining"] = row.seconds_remaining;
  out["status"] = series_status_code(row.status_name);
  out["status_name"] = row.status_name;
  return boost::json::serialize(out);
}

// Rewrites the row as a one-entry playlist whose remaining time is that of the current sequence.
// With a length of 180000 ms and 61500 ms elapsed, 118500 ms are left, shown as "118"; a position
// past the end gives "0". Without a playlist or a known length the row comes back unchanged.
FppdStatusRow with_one_entry_time_left(FppdStatusRow row, const std::map<std::string, double>& lengths_ms) {
  const auto length = lengths_ms.find(row.current_sequence);
  if (row.playlist.empty() || length == lengths_ms.end()) return row;
  const double left_ms = std::max(0.0, length->second - row.milliseconds_elapsed.value_or(0.0));
  row.count = "1";
  row.seconds_remaining = std::to_string(std::llround(std::floor(left_ms / 1000.0)));
  return row;
}

// Picks the last row whose t is not after seconds. A moment before the first row gives the first,
// one after the last gives the last, and an empty series gives a default row.
FppdStatusRow fppd_series_at(const std::vector<FppdStatusRow>& rows, double seconds) {
  if (rows.empty()) return FppdStatusRow{};
  std::size_t i = 0;
  while (i + 1 < rows.size() && rows[i + 1].t <= seconds) ++i;
  FppdStatusRow row = rows[i];
  // Between two moving rows of one run the position is interpolated: 5000 ms at t=10 and 7000 ms
  // at t=12 give 6000 ms at 11. The other fields stay as recorded. The search stopped because
  // next.t is after seconds, and seconds is after row.t, so the divisor is above zero.
  if (i + 1 < rows.size() && series_same_run(rows[i], rows[i + 1]) && series_moving(rows[i]) && seconds > row.t) {
    const FppdStatusRow& next = rows[i + 1];
    const double share = (seconds - row.t) / (next.t - row.t);
    row.milliseconds_elapsed = *row.milliseconds_elapsed + share * (*next.milliseconds_elapsed - *row.milliseconds_elapsed);
  }
  return row;
}

// Keeps the first and last keep rows of a run longer than 2 * keep and closes the gap in time and
// position. With keep 2, ten rows at t = 0 to 9 become those from 0, 1, 8 and 9, now at 0, 1, 2
// and 3. keep must be at least 1, because rows[end - keep] has to lie inside the run.
std::vector<FppdStatusRow> condense_fppd_status_series(const std::vector<FppdStatusRow>& rows, std::size_t keep) {
  std::vector<FppdStatusRow> out;
  double time_cut = 0.0;      // seconds cut out so far
  double position_cut = 0.0;  // milliseconds cut out of the play under way
  std::size_t i = 0;
  while (i < rows.size()) {
    std::size_t end = i + 1;
    while (end < rows.size() && series_same_run(rows[end - 1], rows[end])) ++end;
    const FppdStatusRow& first = rows[i];
    // The position offset belongs to one play. It carries over a pause within the same song, but
    // starts again at zero on idle, without a song or on a new song, while time_cut keeps growing.
    if (series_idle(first) || first.current_song.empty() ||
        (!out.empty() && out.back().current_song != first.current_song))
      position_cut = 0.0;
    for (std::size_t k = i; k < end; ++k) {
      const std::size_t from_start = k - i;
      const bool cut_here = end - i > 2 * keep && from_start == keep;
      if (cut_here) {
        // Measured from the first dropped row to the first kept one after the gap, so that kept
        // row takes over the dropped row's time.
        const double cut = rows[end - keep].t - rows[i + keep].t;
        time_cut += cut;
        // Rounded to 10 ms: a cut of 6.004 s takes 6000 ms off the position.
        if (series_moving(first)) position_cut += std::round(cut * 1000.0 / 10.0) * 10.0;
        // The loop's own ++k then lands on end - keep.
        k = end - keep - 1;  // on to the last `keep` rows
        continue;
      }
      FppdStatusRow row = rows[k];
      row.t -= time_cut;
      // The floor of 1 keeps a position that was above zero above zero, so the row still counts as
      // moving.
      if (row.milliseconds_elapsed && *row.milliseconds_elapsed > 0.0)
        row.milliseconds_elapsed = std::max(1.0, *row.milliseconds_elapsed - position_cut);
      out.push_back(std::move(row));
    }
    i = end;
  }
  return out;
}

}  // namespace lw::fakes
