#pragma once
// The player-status task of an FPP box: follows fppd for the whole run and
// keeps the PlayerReport current in a watch value, replacing it only when
// its content changes.
//
// Until fppd has answered once (the fppd-answered flag), the task only polls
// fppd with a pause doubling from `base_poll` to 600 s and publishes nothing;
// the start-up's own successful capability probe may raise the flag and
// wakes the task at once. From then on every cycle, `base_poll` apart, reads
// fppd's MultiSync state, re-reads the system information hourly (every
// `short_period` until fppd gave it once), audio and clock checks, the show
// and host statistics (first after `short_period`, then every
// `long_period`) and the plugin checkout's commit.
//
// Logs to target "lw_fpp_control::player_status". Every wait, request and
// blocking job is raced against `stop`; when it fires the task returns at
// once, silently.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/fpp/client.hpp"
#include "lw/fpp/outputs.hpp"
#include "lw/fpp/report.hpp"
#include "lw/fpp/show_stats.hpp"

namespace lw::fpp {

// fppd answered once: false until then, never false again. Shared by the
// start-up, the late capability probe and the player-status task.
class FppdAnsweredFlag {
 public:
  FppdAnsweredFlag();
  // Raises the flag; true when it was down (every waiter is then woken;
  // raising it again wakes nobody).
  bool mark();
  bool is_set() const;
  core::WatchReceiver<bool> subscribe() const;

 private:
  core::WatchSender<bool> sender_;
};
using FppdAnsweredFlagPtr = std::shared_ptr<FppdAnsweredFlag>;
FppdAnsweredFlagPtr new_fppd_answered_flag();
void mark_fppd_answered(const FppdAnsweredFlagPtr& flag);

// min(2 x current, max(base, cap)), the doubling saturating.
std::chrono::nanoseconds next_poll_interval(std::chrono::nanoseconds current, std::chrono::nanoseconds base,
                                            std::chrono::nanoseconds cap);
inline constexpr std::chrono::seconds kPollCap{600};

using ReportWatchSender = core::WatchSender<std::optional<PlayerReport>>;

struct PlayerStatsLink {
  std::optional<std::filesystem::path> media_dir;  // given together with show_stats
  // The service clock's frequency correction (ppm) when valid.
  std::function<std::optional<double>()> clock_rate;
  std::shared_ptr<LockedShowStats> show_stats;
};

struct PlayerStatusConfig {
  FppClientPtr client;
  std::filesystem::path plugin_dir = std::filesystem::path(kFppPluginDir);
  std::string connector_version;
  std::chrono::nanoseconds base_poll = std::chrono::seconds(30);
  // long_period, short_period.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> periods{std::chrono::seconds(3600),
                                                                       std::chrono::seconds(300)};
  FppdAnsweredFlagPtr fppd_answered;
  std::shared_ptr<ReportWatchSender> report_tx;
  core::CancelToken stop;
  std::optional<PlayerStatsLink> stats;
  // The run's clock and blocking pool (required); both must outlive the task.
  core::TimeSource* time = &core::real_time();
  core::BlockingPool* pool = nullptr;
  std::filesystem::path device_tree_model = std::filesystem::path(kDeviceTreeModel);
};

boost::asio::awaitable<void> run_player_status(PlayerStatusConfig config);
core::Task<void> spawn_player_status(boost::asio::any_io_executor executor, PlayerStatusConfig config);

}  // namespace lw::fpp
