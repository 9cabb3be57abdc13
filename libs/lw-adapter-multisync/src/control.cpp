#include "lw/multisync/control.hpp"

#include <expected>

#include "lw/core/saturating_time.hpp"
#include "lw/core/select.hpp"
#include "lw/multisync/catalog.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReloadEvery = 60s;

struct LoadJob {
  std::vector<fs::path> media_folders;
  std::optional<fs::path> show_folder;
  bool is_xschedule;
  ShowIndexSettings index;
  ShowMediaList operator()() const { return load_show_catalog(media_folders, show_folder, is_xschedule, index); }
};

struct ControlState {
  std::optional<fs::path> show_folder;
  std::optional<EzplayerStateReceiver> ezplayer;
  std::vector<fs::path> media_folders;
  bool is_xschedule;
  ShowIndexSettings index;
  core::BlockingPool* pool;
  core::TimeSource* time;
};

boost::asio::awaitable<void> run_multisync_control(ControlState st, ShowMediaSender sender) {
  for (;;) {
    if (st.ezplayer) {
      const EzplayerState state = st.ezplayer->get_and_update();
      if (state.show_folder) st.show_folder = state.show_folder;
    }
    const bool timer_off = st.ezplayer && !st.show_folder && st.media_folders.empty();
    if (!timer_off) {
      LoadJob job{st.media_folders, st.show_folder, st.is_xschedule, st.index};
      auto loading = st.pool->run(std::move(job));
      std::expected<ShowMediaList, core::TaskFailure> loaded = co_await std::move(loading);
      if (!loaded && loaded.error().is_cancelled()) co_return;  // the pool shut down: the run is ending
      // A failed load keeps the list published before, silently; the next pass retries.
      if (loaded) publish_show_media(sender, std::move(*loaded));
    }

    // Sleeps until one of: the last show media receiver goes (the end),
    // the next 60-s reload (not while the timer is off), a change of
    // EZPlayer's state. Nothing wakes the task in between. While the timer
    // is off the select has no deadline at all (not one at kNever), so the
    // task holds no wait on the clock.
    const core::SteadyTime reload_at = core::saturating_add(st.time->steady_now(), kReloadEvery);
    if (st.ezplayer && timer_off) {
      auto woke = co_await core::select<"gone", "ezplayer">(core::on_receivers_gone(sender),
                                                            core::on_changed(*st.ezplayer));
      if (woke.is<"gone">()) co_return;
      if (!woke.get<"ezplayer">()) st.ezplayer.reset();  // EZPlayer's follower is gone: keep the last folder
    } else if (st.ezplayer) {
      auto woke = co_await core::select<"gone", "ezplayer", "reload">(
          core::on_receivers_gone(sender), core::on_changed(*st.ezplayer), core::on_deadline(*st.time, reload_at));
      if (woke.is<"gone">()) co_return;
      if (woke.is<"ezplayer">() && !woke.get<"ezplayer">()) st.ezplayer.reset();
    } else {
      auto woke = co_await core::select<"gone", "reload">(core::on_receivers_gone(sender),
                                                          core::on_deadline(*st.time, reload_at));
      if (woke.is<"gone">()) co_return;
    }
  }
}

}  // namespace

std::optional<MultisyncControl> spawn_multisync(boost::asio::any_io_executor executor, const MultiSyncConfig& config,
                                                core::BlockingPool& pool, core::TimeSource& time,
                                                ShowIndexSettings index) {
  const ShowSettings& settings = config.show;
  if (!settings.show_folder && !settings.ezplayer && settings.media_folders.empty()) return std::nullopt;
  ControlState st{settings.show_folder, std::nullopt, settings.media_folders, settings.is_xschedule, index, &pool,
                  &time};
  if (!settings.show_folder) st.ezplayer = settings.ezplayer;
  auto watch = core::Watch<ShowMediaList>::make(ShowMediaList{});
  core::Task<void> task = core::spawn(executor, run_multisync_control(std::move(st), std::move(watch.sender)));
  return MultisyncControl{std::move(watch.receiver), std::move(task)};
}

adapter::AdapterLabel clone_adapter_label(const adapter::AdapterLabel& label) { return label; }

}  // namespace lw::multisync
