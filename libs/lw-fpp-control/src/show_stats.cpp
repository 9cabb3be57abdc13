/*
 * Turns playback notices and readings from the proc tree into two status checks, one on how media
 * starts and one on host load and playback rate. Announcements open a sample, position reports
 * feed it, and a stop or a change of media closes it, leaving a rate and a stop class behind. The
 * stop class then decides how the next start is labelled. CPU sampling runs beside this and adds
 * to its sums only while a sample is open. The collect methods summarise what has piled up: start
 * records and rates stay in bounded rings, while the CPU sums are emptied by each collection.
 */
#include "lw/fpp/show_stats.hpp"

#include "box_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "lw/core/text.hpp"
#include "lw/fpp/records.hpp"
#include "lw/wire/parse.hpp"

namespace lw::fpp {

namespace fs = std::filesystem;
using core::SteadyTime;

namespace {

constexpr std::size_t kRing = 64;
constexpr std::size_t kMaxEarly = 14;
// Milliseconds of media position. The same bound limits which first report may open a start
// record, which report may count as a restart, and where the rate fit begins.
constexpr double kEarlyWindowMs = 2000;
constexpr wire::ParseLimits kDurationsLimits{.max_bytes = 16u << 20, .max_elements = 2'000'000};

// Clamped at zero, so timestamps that arrive out of order never give a negative interval.
core::SteadyClock::duration elapsed(SteadyTime from, SteadyTime to) {
  return to > from ? to - from : core::SteadyClock::duration::zero();
}

double elapsed_ms(SteadyTime from, SteadyTime to) {
  return std::chrono::duration<double, std::milli>(elapsed(from, to)).count();
}

// Keeps the newest 64 entries by dropping the oldest before adding, so long runs don't grow
// memory.
template <class T>
void push_ring(std::deque<T>& ring, T value) {
  if (ring.size() >= kRing) ring.pop_front();
  ring.push_back(std::move(value));
}

// Groups by name, most starts first, then by name; the first four as
// "name settles/starts".
std::string group_summary(const std::map<std::string, std::pair<std::size_t, std::size_t>>& groups) {
  // The map already iterates by name, so a stable sort on the start count alone leaves ties in
  // name order. In each pair the first number is starts and the second is settles, so {3, 1} under
  // "cut" prints as "cut 1/3".
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> sorted(groups.begin(), groups.end());
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::string out;
  for (std::size_t i = 0; i < sorted.size() && i < 4; ++i) {
    if (!out.empty()) out += ' ';
    out += sorted[i].first + " " + std::to_string(sorted[i].second.second) + "/" + std::to_string(sorted[i].second.first);
  }
  return out;
}

}  // namespace

std::string_view kind_word(StartKind kind) noexcept {
  switch (kind) {
    case StartKind::natural:
      return "natural";
    case StartKind::cut:
      return "cut";
    case StartKind::fresh:
      break;
  }
  // Serves the fresh case and also any value outside the enum.
  return "fresh";
}

// Nearest-rank pick from a sorted copy. The list must not be empty, because size() - 1 would wrap;
// callers check first. With ten values, q = 0.9 gives 8.1, rounded to index 8, and q = 0.5 gives
// 4.5, rounded up to index 5.
double percentile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(std::round(q * double(values.size() - 1)));
  return values[std::min(index, values.size() - 1)];
}

std::string format_spread(const std::vector<double>& values) {
  return format_signed(percentile(values, 0.1)) + "/" + format_signed(percentile(values, 0.5)) + "/" +
         format_signed(percentile(values, 0.9));
}

// Reduces a media path to a short lowercase extension for grouping: "a/Song.MP3" gives "mp3". A
// name with no dot, only a leading dot, an empty ending, more than five characters or anything but
// ASCII letters and digits falls into "other", which keeps odd file names out of the summary.
std::string extension_bucket(std::string_view media) {
  const std::size_t slash = media.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? media : media.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "other";
  const std::string ext = core::ascii_lower(file.substr(dot + 1));
  if (ext.empty() || ext.size() > 5) return "other";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "other";
  return ext;
}

std::optional<CpuTimes> read_cpu_times(std::string_view stat) {
  for (std::string_view line : detail::lines_of(stat)) {
    // The trailing space picks the line that totals all cores and skips "cpu0", "cpu1" and so on.
    if (line.size() < 4 || !line.starts_with("cpu ")) continue;
    std::vector<std::uint64_t> numbers;
    const auto fields = detail::split_ascii_space(line);
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (auto n = detail::parse_whole<std::uint64_t>(fields[i])) numbers.push_back(*n);
    if (numbers.size() < 4) return std::nullopt;
    std::uint64_t total = 0;
    // Only the first eight columns are added, since the guest columns after them are already
    // contained in user and nice time.
    for (std::size_t i = 0; i < numbers.size() && i < 8; ++i) total += numbers[i];
    // Waiting for I/O counts as idle. For "cpu 100 0 50 800 50 0 0 0" the total is 1000, idle is
    // 850 and busy is 150.
    const std::uint64_t idle = numbers[3] + (numbers.size() > 4 ? numbers[4] : 0);
    return CpuTimes{idle > total ? 0 : total - idle, total};
  }
  return std::nullopt;
}

ShowStats::ShowStats(const fs::path& media_dir, fs::path proc_root, fs::path asound_root)
    : proc_root_(std::move(proc_root)),
      asound_root_(std::move(asound_root)),
      durations_cache_(media_dir / "config" / "media_durations.cache") {}

// The same media announced again is ambiguous once positions have come in: it may be a repeat
// notice or a real replay. The time is only parked here, and the next position report decides.
void ShowStats::note_playing_media(std::string media, SteadyTime at) {
  if (!current_ || current_->media != media) {
    start_sample(std::move(media), at);
  } else if (!current_->early.empty() || current_->last_report) {
    current_->pending_restart = at;
  } else {
    current_->started_at = at;  // announced again before any position
  }
}

void ShowStats::start_sample(std::string media, SteadyTime at) {
  // Closing comes first because it refreshes last_stop_, which the classification below reads. A
  // direct change from one media to the next therefore counts as a stop zero seconds ago.
  close_sample(at);
  StartKind kind = StartKind::fresh;
  // Only a stop at most five seconds old says anything about this start. An older one, or one of
  // unknown class, leaves the kind at fresh.
  if (last_stop_ && elapsed(last_stop_->first, at) <= std::chrono::seconds(5)) {
    if (last_stop_->second == StopClass::at_end) kind = StartKind::natural;
    if (last_stop_->second == StopClass::early) kind = StartKind::cut;
  }
  StartSample sample;
  sample.media = std::move(media);
  sample.started_at = at;
  sample.kind = kind;
  current_ = std::move(sample);
}

void ShowStats::note_media_position(std::string_view media, double x, SteadyTime at) {
  if (!std::isfinite(x) || !current_ || current_->media != media) return;
  StartSample& s = *current_;
  // A report continues the last one if the position didn't go back and moved within two seconds of
  // the time that passed. From 10000 to 10600 over 500 ms is off by 100 and continues; a jump to
  // 60000 doesn't.
  const bool continues = s.last_report && x >= s.last_report->second &&
                         std::abs((x - s.last_report->second) - elapsed_ms(s.last_report->first, at)) <= 2000;
  // Taken out whatever the outcome, so a parked announcement is judged by one report only.
  const std::optional<SteadyTime> pending = std::exchange(s.pending_restart, std::nullopt);
  if (!continues && x <= kEarlyWindowMs && pending) {
    // A confirmed replay starts at the announcement's time, not the report's. The report is then
    // fed to the new sample, which has no pending restart, so the call recurses just once.
    // Returning matters because the reference above belonged to the closed sample.
    start_sample(std::string(media), *pending);
    note_media_position(media, x, at);
    return;
  }
  // A seek would bend the line, so the fit starts over from this report.
  if (s.last_report && !continues) s.fit.reset();
  if (x >= kEarlyWindowMs) {
    if (!s.fit) {
      s.fit = RateFit{x, at};
    } else {
      // Running sums for a least-squares line of position over elapsed time, both relative to the
      // fit's first report. This keeps the numbers small and needs no stored points.
      RateFit& f = *s.fit;
      const double t = elapsed_ms(f.t0, at);
      const double d = x - f.x0;
      f.n += 1;
      f.sum_t += t;
      f.sum_d += d;
      f.sum_tt += t * t;
      f.sum_dt += d * t;
      f.span = std::max(f.span, elapsed(f.t0, at));
    }
  }
  s.last_report = std::make_pair(at, x);
  if (s.early_done) return;
  if (s.early.empty()) {
    // Zero or negative positions don't count as the first report; the sample waits for the first
    // real progress.
    if (x <= 0) return;
    if (x > kEarlyWindowMs) {
      s.early_done = true;  // joined too late for a start record
      return;
    }
    s.substream = read_alsa_pcm_status(asound_root_);
    s.hw = s.substream ? read_hw_params(*s.substream) : HwParams{};
  }
  s.early.push_back(EarlyReport{at, x});
  // The early part ends at eight seconds of media or fourteen reports, whichever comes first.
  if (x >= 8000 || s.early.size() >= kMaxEarly) finish_early_part();
}

// Needs an open sample. Setting early_done first ensures at most one record per sample, and a
// sample without early reports leaves none.
void ShowStats::finish_early_part() {
  StartSample& s = *current_;
  s.early_done = true;
  std::vector<EarlyReport> early = std::exchange(s.early, {});
  if (early.empty()) return;
  StartRecord r;
  // The residual is how far the position moved beyond the time that passed between the first two
  // reports. Going from 500 to 1100 in 500 ms gives +100. Reports more than 1.5 seconds apart give
  // no residual, but the record is still kept.
  if (early.size() >= 2 && elapsed(early[0].at, early[1].at) <= std::chrono::milliseconds(1500))
    r.resid_ms = (early[1].position_ms - early[0].position_ms) - elapsed_ms(early[0].at, early[1].at);
  r.ext = extension_bucket(s.media);
  r.first_report_ms = elapsed_ms(s.started_at, early[0].at);
  r.kind = s.kind;
  push_ring(start_records_, std::move(r));
}

void ShowStats::close_sample(SteadyTime at) {
  if (!current_) return;
  // Media that stopped before its early part was complete still gets its record; this has to run
  // while current_ is set.
  if (!current_->early_done) finish_early_part();
  StartSample s = std::move(*current_);
  current_.reset();
  // Short or sparse fits are dropped, as report jitter would outweigh the rate over so little
  // time.
  if (s.fit && s.fit->n >= 3 && s.fit->span >= std::chrono::seconds(20)) {
    const RateFit& f = *s.fit;
    const double denominator = f.n * f.sum_tt - f.sum_t * f.sum_t;
    if (denominator > 0) {
      const double slope = (f.n * f.sum_dt - f.sum_t * f.sum_d) / denominator;
      // Stored as deviation from real time in parts per million: a slope of 1.0001 becomes +100,
      // and negative values mean slow playback.
      if (std::isfinite(slope)) push_ring(rates_, (slope - 1) * 1'000'000);
    }
  }
  StopClass stop = StopClass::unknown;
  if (s.last_report) {
    if (auto duration = media_duration_ms(s.media))
      stop = s.last_report->second >= *duration - 1500 ? StopClass::at_end : StopClass::early;
  }
  last_stop_ = std::make_pair(at, stop);
}

void ShowStats::note_media_stopped(SteadyTime at) { close_sample(at); }

// Time spent held must not look like slow playback, so the fit and the reference report go. A stop
// before the next report is then classed as unknown.
void ShowStats::note_media_held() {
  if (!current_) return;
  current_->fit.reset();
  current_->last_report.reset();
}

std::optional<double> ShowStats::media_duration_ms(std::string_view media) {
  if (!durations_cache_) return std::nullopt;
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(*durations_cache_, ec);
  if (ec) return std::nullopt;
  // The parsed table is reused until the file's modification time changes. A file that can't be
  // read or parsed is stored as an empty table, so it isn't parsed again on every lookup either.
  if (!durations_ || durations_->modified != modified) {
    Durations loaded{modified, {}};
    const auto text = read_small_file(*durations_cache_, kDurationsLimits.max_bytes);
    const auto json = text ? wire::parse(*text, kDurationsLimits) : std::unexpected(wire::ReadError{});
    if (json && json->is_object()) {
      for (const wire::Member& m : json->as_object()) {
        const wire::Value* d = m.value.find("duration");
        if (d == nullptr) continue;
        std::optional<double> seconds;
        if (d->is_number()) {
          seconds = d->as_number().f64();
        } else if (d->is_string()) {
          seconds = detail::parse_whole<double>(d->as_string());
        }
        // Durations are given in seconds, as number or text, and kept in milliseconds; unusable
        // ones are left out.
        if (seconds && std::isfinite(*seconds) && *seconds > 0) loaded.ms[m.name] = *seconds * 1000;
      }
    }
    durations_ = std::move(loaded);
  }
  auto it = durations_->ms.find(media);
  if (it == durations_->ms.end()) return std::nullopt;
  return it->second;
}

std::optional<PlayerCheck> ShowStats::collect_show_stats() const {
  if (start_records_.empty()) return std::nullopt;
  // A start counts as settling when its residual is over 30 ms in either direction. Records
  // without a residual count as starts but never as settles.
  const auto settles = [](const StartRecord& r) { return r.resid_ms && std::abs(*r.resid_ms) > 30; };
  PlayerCheck c{"fpp.start", "on", {}, {}};
  std::vector<double> resids, first_reports;
  std::size_t settle_count = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_kind, by_ext;
  for (const StartRecord& r : start_records_) {
    if (r.resid_ms) resids.push_back(*r.resid_ms);
    first_reports.push_back(r.first_report_ms);
    const std::size_t settled = settles(r) ? 1 : 0;
    settle_count += settled;
    auto& k = by_kind[std::string(kind_word(r.kind))];
    ++k.first, k.second += settled;
    auto& e = by_ext[r.ext];
    ++e.first, e.second += settled;
  }
  c.detail["starts"] = std::to_string(start_records_.size());
  c.detail["settles"] = std::to_string(settle_count);
  if (!resids.empty()) c.detail["resid_ms"] = format_spread(resids);
  c.detail["first_report_ms"] =
      format_no_decimals(percentile(first_reports, 0.5)) + "/" + format_no_decimals(percentile(first_reports, 0.9));
  c.detail["by_kind"] = group_summary(by_kind);
  c.detail["by_ext"] = group_summary(by_ext);
  return c;
}

// ---- Host load.

std::optional<std::uint64_t> ShowStats::read_fppd_ticks(std::uint32_t pid) const {
  const auto text = read_small_file(proc_root_ / std::to_string(pid) / "stat", 64 * 1024);
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  // The process name may itself hold spaces or parentheses, so it runs from the first "(" to the
  // last ")".
  const std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // Guards against a remembered pid that now belongs to another process.
  if (std::string_view(*text).substr(open + 1, close - open - 1) != "fppd") return std::nullopt;
  const auto fields = detail::split_ascii_space(std::string_view(*text).substr(close + 1));
  if (fields.size() < 13) return std::nullopt;
  // Counting starts after the name, with the state at index 0, which puts user and system time at
  // 11 and 12.
  const auto user = detail::parse_whole<std::uint64_t>(fields[11]);
  const auto system = detail::parse_whole<std::uint64_t>(fields[12]);
  if (!user || !system) return std::nullopt;
  return *user + *system;
}

std::optional<std::uint32_t> ShowStats::find_fppd_pid() const {
  std::error_code ec;
  fs::directory_iterator it(proc_root_, ec);
  if (ec) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const std::optional<std::uint32_t> parsed = detail::parse_plus_digits<std::uint32_t>(name);
    if (!parsed) continue;
    const std::uint32_t pid = *parsed;
    auto comm = read_small_file(it->path() / "comm", 4096);
    if (!comm) continue;
    while (!comm->empty() && detail::is_ascii_space(comm->back())) comm->pop_back();
    // With several matches the lowest pid wins, whatever order the directory is listed in.
    if (*comm == "fppd" && (!best || pid < *best)) best = pid;
  }
  return best;
}

void ShowStats::sample_fppd_cpu(SteadyTime now) {
  const auto stat = read_small_file(proc_root_ / "stat");
  if (!stat) return;
  const auto times = read_cpu_times(*stat);
  if (!times) return;
  if (!current_) {
    // While nothing plays, the snapshot still moves forward, so idle time isn't averaged into the
    // next playback.
    cpu_snapshot_ = CpuSnapshot{std::nullopt, now, *times};
    return;
  }
  std::optional<std::uint64_t> ticks;
  if (fppd_pid_) {
    ticks = read_fppd_ticks(*fppd_pid_);
    // A failed read drops the pid, and the block below searches again within the same call.
    if (!ticks) fppd_pid_.reset();
  }
  if (!fppd_pid_) {
    fppd_pid_ = find_fppd_pid();
    if (fppd_pid_) ticks = read_fppd_ticks(*fppd_pid_);
  }
  const std::optional<CpuSnapshot> previous = std::exchange(cpu_snapshot_, CpuSnapshot{ticks, now, *times});
  // Without a growing total there is no interval to divide by. The new snapshot has already been
  // stored, so the next call measures from here.
  if (!previous || times->total <= previous->times.total) return;
  const double busy = times->busy > previous->times.busy ? double(times->busy - previous->times.busy) : 0.0;
  const double pct = busy / double(times->total - previous->times.total) * 100;
  ++cpu_count_;
  cpu_sum_ += pct;
  if (pct > cpu_peak_) cpu_peak_ = pct;
  const double seconds = std::chrono::duration<double>(elapsed(previous->at, now)).count();
  if (ticks && previous->fppd_ticks && seconds > 0 && *ticks >= *previous->fppd_ticks) {
    // Relative to one core, unlike the figure above, which is a share of all cores. At 100 ticks
    // per second, 50 ticks over 2 seconds give 25, and several busy threads can exceed 100.
    fppd_sum_ += double(*ticks - *previous->fppd_ticks) / ticks_per_second_ / seconds * 100;
    ++fppd_count_;
  }
}

std::optional<PlayerCheck> ShowStats::collect_host_stats(std::optional<double> freq_ppm) {
  // Reading also resets, so each collection covers only the samples since the previous one.
  const double sum = std::exchange(cpu_sum_, 0), peak = std::exchange(cpu_peak_, 0),
               fppd_sum = std::exchange(fppd_sum_, 0);
  const std::uint32_t count = std::exchange(cpu_count_, 0), fppd_count = std::exchange(fppd_count_, 0);
  if (count > 0) {
    // Kept so that a collection without new samples repeats the last figures instead of losing
    // them.
    last_cpu_ = LastCpu{fppd_count > 0 ? FppdFigure::with : FppdFigure::without,
                        fppd_count > 0 ? fppd_sum / fppd_count : 0, peak, sum / count};
  } else if (last_cpu_.fppd == FppdFigure::never && rates_.empty()) {
    return std::nullopt;
  }
  PlayerCheck c{"host.load", "on", {}, {}};
  if (last_cpu_.fppd != FppdFigure::never) {
    c.detail["cpu_peak_pct"] = format_no_decimals(last_cpu_.cpu_peak);
    c.detail["cpu_avg_pct"] = format_no_decimals(last_cpu_.cpu_avg);
    if (last_cpu_.fppd == FppdFigure::with) c.detail["fppd_pct"] = format_no_decimals(last_cpu_.fppd_avg);
  }
  if (const auto stat = read_small_file(proc_root_ / "stat")) {
    std::size_t cores = 0;
    for (std::string_view line : detail::lines_of(*stat))
      if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++cores;
    if (cores > 0) c.detail["cores"] = std::to_string(cores);
  }
  if (const auto loadavg = read_small_file(proc_root_ / "loadavg", 4096)) {
    const auto fields = detail::split_ascii_space(*loadavg);
    if (fields.size() >= 2) c.detail["loadavg5"] = std::string(fields[1]);
  }
  if (!rates_.empty()) {
    const bool lw = freq_ppm && std::isfinite(*freq_ppm);
    const double adjust = lw ? *freq_ppm : 0;
    std::vector<double> adjusted;
    // Rates were measured against the host's clock; a given frequency offset is added to each. A
    // rate of -40 with an offset of 15 becomes -25.
    for (double r : rates_) adjusted.push_back(r + adjust);
    double largest = adjusted.front();
    std::size_t slow = 0;
    for (double a : adjusted) {
      // Compared by magnitude but kept with its sign, so -300 beats +200.
      if (std::abs(a) > std::abs(largest)) largest = a;
      if (a < -2000) ++slow;
    }
    c.detail["media_ppm"] = format_signed(percentile(adjusted, 0.5)) + "/" + format_signed(largest);
    c.detail["media_songs"] = std::to_string(adjusted.size());
    c.detail["media_slow"] = std::to_string(slow);
    c.detail["media_vs"] = lw ? "lw" : "host";
  }
  return c;
}

}  // namespace lw::fpp
