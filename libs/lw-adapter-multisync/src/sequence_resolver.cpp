/*
 * Answers which media file belongs to a sequence name, using xSchedule's audio overrides and the
 * media path stored in the fseq. A lookup first follows a changed EZPlayer show folder, then tries
 * the overrides, then the cache, and only then searches the disk through Impl::resolve, which
 * remembers misses as well as hits. Impl holds all of this state without a lock, so calls on one
 * resolver must not overlap. new_show_catalog_handle puts such a resolver into a config as a
 * callable.
 */
#include "lw/multisync/sequence_resolver.hpp"

#include <deque>
#include <list>
#include <unordered_map>
#include <variant>

#include "lw/log/log.hpp"
#include "lw/media/media_file.hpp"
#include "lw/multisync/fseq.hpp"
#include "lw/multisync/show_media.hpp"
#include "lw/multisync/stored_path.hpp"
#include "lw/multisync/xschedule_playlist.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kResolverTarget = "lw_adapter_multisync::fseq";
// How long a miss is answered from the cache before the disk is searched again.
constexpr auto kNotFoundRetry = 30s;
constexpr auto kOverrideCheckEvery = 5s;
// Both limits must allow an info line: ten minutes between lines for one name, and ten lines a
// minute over all names. Otherwise the miss is logged at debug level.
constexpr auto kNotFoundInfoPerName = 10min;
constexpr std::size_t kNotFoundInfoPerMinute = 10;

// last_info is handed from one miss to the next, so the retry after 30 seconds does not restart
// the ten-minute limit.
struct NotFound {
  core::SteadyTime at;
  std::optional<core::SteadyTime> last_info;  // the last info line for this name
};
// media is empty when the fseq names none or could not be read; that answer is cached too.
struct Found {
  fs::path fseq;
  std::optional<std::string> media;
  std::optional<core::WallTime> fseq_modified;
};
using Resolution = std::variant<NotFound, Found>;

}  // namespace

struct ShowSequenceResolver::Impl {
  // disabled means the playlist file is never consulted; unread means no modification time is on
  // record for it.
  enum class OverrideState { disabled, unread, read };

  core::TimeSource* time;
  ShowIndexSettings index_settings;
  std::vector<fs::path> media_folders;
  std::optional<fs::path> show_folder;
  // Set only when the settings name no show folder, so a configured folder is never replaced.
  std::optional<EzplayerStateReceiver> ezplayer;

  OverrideState override_state;
  std::optional<core::WallTime> override_modified;
  std::optional<core::SteadyTime> override_checked;
  AudioOverrides overrides;

  // Most recently used first.
  std::list<std::pair<std::string, Resolution>> order;
  // Points into order, whose list iterators stay valid when other entries move or go. An entry
  // must leave both containers together.
  std::unordered_map<std::string, decltype(order)::iterator> cache;
  std::deque<core::SteadyTime> info_lines;  // within the last minute

  void follow_ezplayer() {
    if (!ezplayer || !ezplayer->has_changed()) return;
    const EzplayerState state = ezplayer->get_and_update();
    if (!state.show_folder || (show_folder && *show_folder == *state.show_folder)) return;
    show_folder = state.show_folder;
    // Cached answers were found under the old folder and say nothing about the new one.
    order.clear();
    cache.clear();
    if (override_state != OverrideState::disabled) {
      override_state = OverrideState::unread;
      override_checked.reset();
      // Must be cleared here: if the new folder has no playlist file, refresh_overrides returns
      // early in the unread state and would leave the old folder's entries in use.
      overrides.clear();
    }
  }

  // Needs show_folder to be set. Looks at the file's modification time at most every five seconds
  // and reads the playlists only when that time or the file's presence has changed.
  void refresh_overrides() {
    const core::SteadyTime now = time->steady_now();
    if (override_checked && now - *override_checked < kOverrideCheckEvery) return;
    override_checked = now;
    const std::optional<core::WallTime> mtime = media::media_file_modified(*show_folder / "xlights.xschedule");
    if (!mtime) {
      if (override_state == OverrideState::unread) return;
      // The file has gone. Back in unread, a file that returns is read even if it carries the same
      // time as before.
      override_state = OverrideState::unread;
    } else {
      if (override_state == OverrideState::read && override_modified == mtime) return;
      override_state = OverrideState::read;
      override_modified = mtime;
    }
    const auto steps = read_xschedule_playlists(*show_folder);
    overrides = steps ? collect_audio_overrides(*steps) : AudioOverrides{};
  }

  void remember(const std::string& key, Resolution resolution) {
    // An earlier entry for the key goes first, so a name is never listed twice.
    if (auto it = cache.find(key); it != cache.end()) {
      order.erase(it->second);
      cache.erase(it);
    }
    order.emplace_front(key, std::move(resolution));
    cache.emplace(key, order.begin());
    if (order.size() > ShowSequenceResolver::kMaxNames) {
      // The key is read from the list entry, so the map is cleaned before pop_back destroys it.
      cache.erase(order.back().first);
      order.pop_back();
    }
  }

  // Whether a not-found line for this name may go out at info level now.
  bool info_allowed(const std::optional<core::SteadyTime>& last_info, core::SteadyTime now) {
    while (!info_lines.empty() && now - info_lines.front() >= 1min) info_lines.pop_front();
    if (last_info && now - *last_info < kNotFoundInfoPerName) return false;
    if (info_lines.size() >= kNotFoundInfoPerMinute) return false;
    info_lines.push_back(now);
    return true;
  }

  // Searches the disk without looking at the cache and stores the outcome under key. last_info is
  // the time of this name's last info line, if a previous miss had one.
  std::optional<std::string> resolve(const std::string& key, std::optional<core::SteadyTime> last_info) {
    ShowPathSearch search = new_show_path_search(show_folder, index_settings);
    set_search_media_folders(search, media_folders);
    std::optional<fs::path> fseq;
    // A file directly in the show folder wins over the wider search.
    if (search.show_folder && is_plain_name(key) && is_show_file(*search.show_folder / key))
      fseq = *search.show_folder / key;
    else
      fseq = relocate_show_files(search, key);

    const core::SteadyTime now = time->steady_now();
    if (!fseq) {
      const bool info = info_allowed(last_info, now);
      if (info) last_info = now;
      log::event(info ? log::Level::info : log::Level::debug, kResolverTarget,
                 "sequence not found in the show or media folders",
                 {{"sequence", key},
                  {"show_dir", show_folder ? std::optional(media::path_text(*show_folder)) : std::nullopt}});
      remember(key, NotFound{now, last_info});
      return std::nullopt;
    }

    const std::string fseq_text = media::path_text(*fseq);
    std::optional<std::string> media_name;
    const auto read = read_fseq_media_name(*fseq);
    if (!read) {
      log::warn(kResolverTarget, "unable to read the media path from the fseq",
                {{"fseq", fseq_text}, {"error", read.error().text}});
    } else if (!*read) {
      log::debug(kResolverTarget, "fseq names no media (a sequence without audio)", {{"fseq", fseq_text}});
    } else {
      const std::string& stored = **read;
      const fs::path folder[] = {fseq->parent_path()};
      const std::optional<fs::path> found = relocate_show_files(search, stored, folder);
      // A file found on disk supplies the name only if it is a media file. Otherwise the base name
      // of the stored path is used, so a name comes back even when the media is not on this
      // machine.
      if (found && media::is_media_file(*found)) media_name = media::file_name_text(*found);
      if (!media_name) media_name = base_file_name(stored);
    }
    // An unreadable fseq is remembered here as well, with no media, and is read again once its
    // modification time changes.
    remember(key, Found{*fseq, media_name, media::media_file_modified(*fseq)});
    return media_name;
  }
};

ShowSequenceResolver::ShowSequenceResolver(const ShowSettings& settings, core::TimeSource& time,
                                             ShowIndexSettings index)
    : impl_(std::make_unique<Impl>()) {
  impl_->time = &time;
  impl_->index_settings = index;
  impl_->media_folders = settings.media_folders;
  impl_->show_folder = settings.show_folder;
  if (!impl_->show_folder && settings.ezplayer) {
    impl_->ezplayer = settings.ezplayer;
    // Starts from the folder known now; follow_ezplayer picks up later changes.
    impl_->show_folder = impl_->ezplayer->get_and_update().show_folder;
  }
  impl_->override_state = settings.is_xschedule ? Impl::OverrideState::unread : Impl::OverrideState::disabled;
}

ShowSequenceResolver::~ShowSequenceResolver() = default;
ShowSequenceResolver::ShowSequenceResolver(ShowSequenceResolver&&) noexcept = default;
ShowSequenceResolver& ShowSequenceResolver::operator=(ShowSequenceResolver&&) noexcept = default;

std::optional<std::string> ShowSequenceResolver::resolve_sequence_media(std::string_view sequence) {
  Impl& s = *impl_;
  s.follow_ezplayer();
  const std::string key = base_file_name(sequence);
  if (key.empty()) return std::nullopt;

  if (s.show_folder && s.override_state != Impl::OverrideState::disabled) {
    s.refresh_overrides();
    // An override wins over the fseq's own media and needs no fseq on disk. It is not cached, so a
    // changed playlist takes effect at the next refresh.
    if (auto it = s.overrides.find(key); it != s.overrides.end()) return it->second;
  }

  std::optional<core::SteadyTime> last_info;
  if (auto it = s.cache.find(key); it != s.cache.end()) {
    // splice moves the entry to the front without invalidating the iterator held in cache.
    s.order.splice(s.order.begin(), s.order, it->second);
    const Resolution& r = it->second->second;
    if (const auto* nf = std::get_if<NotFound>(&r)) {
      // After a miss at 100 s the answer stays empty until 130 s; then the search runs again.
      if (s.time->steady_now() - nf->at < kNotFoundRetry) return std::nullopt;
      last_info = nf->last_info;
    } else {
      const Found& f = std::get<Found>(r);
      const std::optional<core::WallTime> now_modified = media::media_file_modified(f.fseq);
      // Both times must be known and equal. A changed or deleted fseq falls through to a new
      // search.
      if (now_modified && f.fseq_modified && *now_modified == *f.fseq_modified) return f.media;
    }
  }
  return s.resolve(key, last_info);
}

// The resolver keeps a pointer to time, which must outlive the returned config. The lambda is
// mutable because a lookup changes the resolver's cache.
MultiSyncConfig new_show_catalog_handle(MultiSyncConfig config, core::TimeSource& time, ShowIndexSettings index) {
  config.resolver = [resolver = ShowSequenceResolver(config.show, time, index)](std::string_view sequence) mutable {
    return resolver.resolve_sequence_media(sequence);
  };
  // The player's own starter is filled in afterwards; one set before this
  // call is dropped here.
  config.follower_starter = nullptr;
  return config;
}

}  // namespace lw::multisync
