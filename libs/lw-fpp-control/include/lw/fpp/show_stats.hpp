#pragma once
// How the player starts and plays each media, and how loaded the show
// computer is meanwhile: one accumulator per run on an FPP box.
//
// The media-tracking driver feeds it every adapter event (note_...), the
// fppd CPU sampler calls sample_fppd_cpu every 10 s, and the player-status
// task turns it into the checks "fpp.start" (collect_show_stats) and
// "host.load" (collect_host_stats), both under one hold of the lock.
//
// Not thread-safe by itself: every caller holds LockedShowStats::mutex. The
// operations read small files while the lock is held (the durations cache
// when a media ends, /proc/asound at a start's first position report, the
// /proc files at a CPU sample). Memory is bounded: 64 start records, 64
// rates, 14 early reports, one sample.
//
// Instants are monotonic; an elapsed time that would be negative is zero.
// Rates are in parts per million, positive when the media played faster
// than the host's clock.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/core/time.hpp"
#include "lw/fpp/alsa.hpp"
#include "lw/fpp/report.hpp"

namespace lw::fpp {

enum class StartKind : std::uint8_t { natural, cut, fresh };
std::string_view kind_word(StartKind kind) noexcept;
enum class StopClass : std::uint8_t { early, at_end, unknown };

struct StartRecord {
  std::optional<double> resid_ms;  // second report's gain over the wall clock's
  std::optional<double> err_ms;
  std::optional<double> queue_short_ms;
  std::string ext;
  double first_report_ms = 0;
  StartKind kind = StartKind::fresh;
};

// Percentile by nearest rank: index round(q * (n - 1)), halves away from
// zero, of a sorted copy. `values` must not be empty.
double percentile(std::vector<double> values, double q);
// p10/p50/p90, each signed without decimals: "-40/+3/+12".
std::string format_spread(const std::vector<double>& values);
// The media's extension bucket: 1 to 5 ASCII letters or digits, lower-cased,
// else "other".
std::string extension_bucket(std::string_view media);

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};
// The all-cores line of a /proc/stat text.
std::optional<CpuTimes> read_cpu_times(std::string_view stat);

class ShowStats {
 public:
  // `media_dir` holds FPP's config/media_durations.cache.
  explicit ShowStats(const std::filesystem::path& media_dir, std::filesystem::path proc_root = "/proc",
                     std::filesystem::path asound_root = std::filesystem::path(kAsoundRoot));

  void note_playing_media(std::string media, core::SteadyTime at);
  void note_media_position(std::string_view media, double position_ms, core::SteadyTime at);
  void note_media_stopped(core::SteadyTime at);
  void note_media_held();

  std::optional<PlayerCheck> collect_show_stats() const;

  void sample_fppd_cpu(core::SteadyTime now);
  // Restarts the CPU accumulation. `freq_ppm`: the service clock's frequency
  // correction, counted only when present and finite.
  std::optional<PlayerCheck> collect_host_stats(std::optional<double> freq_ppm);

  const std::deque<StartRecord>& start_records() const { return start_records_; }
  const std::deque<double>& rates() const { return rates_; }
  bool media_current() const { return current_.has_value(); }

 private:
  struct EarlyReport {
    core::SteadyTime at;
    double position_ms;
  };
  struct RateFit {
    double x0;
    core::SteadyTime t0;
    double n = 1, sum_t = 0, sum_d = 0, sum_tt = 0, sum_dt = 0;
    core::SteadyClock::duration span{};
  };
  struct StartSample {
    std::string media;
    std::vector<EarlyReport> early;
    std::optional<std::filesystem::path> substream;
    HwParams hw;
    core::SteadyTime started_at;
    std::optional<std::pair<core::SteadyTime, double>> last_report;
    std::optional<core::SteadyTime> pending_restart;
    std::optional<RateFit> fit;
    bool early_done = false;
    StartKind kind = StartKind::fresh;
  };
  struct Durations {
    std::filesystem::file_time_type modified;
    std::map<std::string, double, std::less<>> ms;
  };
  struct CpuSnapshot {
    std::optional<std::uint64_t> fppd_ticks;
    core::SteadyTime at;
    CpuTimes times;
  };
  enum class FppdFigure : std::uint8_t { never, without, with };
  struct LastCpu {
    FppdFigure fppd = FppdFigure::never;
    double fppd_avg = 0, cpu_peak = 0, cpu_avg = 0;
  };

  void start_sample(std::string media, core::SteadyTime at);
  void close_sample(core::SteadyTime at);
  void finish_early_part();
  std::optional<double> media_duration_ms(std::string_view media);
  std::optional<std::uint64_t> read_fppd_ticks(std::uint32_t pid) const;
  std::optional<std::uint32_t> find_fppd_pid() const;

  std::filesystem::path proc_root_;
  std::filesystem::path asound_root_;
  std::optional<std::filesystem::path> durations_cache_;
  std::deque<StartRecord> start_records_;
  std::deque<double> rates_;
  std::optional<StartSample> current_;
  std::optional<std::pair<core::SteadyTime, StopClass>> last_stop_;
  std::optional<Durations> durations_;

  std::optional<CpuSnapshot> cpu_snapshot_;
  double cpu_sum_ = 0, cpu_peak_ = 0;
  std::uint32_t cpu_count_ = 0;
  double fppd_sum_ = 0;
  std::uint32_t fppd_count_ = 0;
  LastCpu last_cpu_;
  std::optional<std::uint32_t> fppd_pid_;
  double ticks_per_second_ = 100.0;
};

// The run's one ShowStats behind its lock.
struct LockedShowStats {
  explicit LockedShowStats(const std::filesystem::path& media_dir) : stats(media_dir) {}
  LockedShowStats(ShowStats s) : stats(std::move(s)) {}  // NOLINT
  std::mutex mutex;
  ShowStats stats;
};

}  // namespace lw::fpp
