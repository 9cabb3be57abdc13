/*
 * Keeps a readiness state per media id behind a shared mutex, so that lookups and snapshots can
 * run side by side while updates run alone.
 */
#include "lw/media/readiness.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace lw::media {

namespace {
constexpr std::array<std::string_view, 3> kReadinessWords{"ready", "not_ready", "unknown"};
}  // namespace

std::span<const std::string_view> words(MediaReadiness) noexcept { return kReadinessWords; }

MediaReadiness ReadinessSet::is_media_ready(std::string_view media_id) const {
  std::shared_lock lock(mutex_);
  // Uses find rather than operator[], which would insert an entry under a lock that only permits
  // reading.
  const auto it = entries_.find(std::string(media_id));
  return it == entries_.end() ? MediaReadiness::Unknown : it->second;
}

void ReadinessSet::mark_media_ready(std::string_view media_id) {
  std::unique_lock lock(mutex_);
  entries_[std::string(media_id)] = MediaReadiness::Ready;
}

void ReadinessSet::replace_ready_media(const std::vector<std::string>& ready_media_ids,
                                       const std::vector<std::string_view>& catalog_media_ids) {
  // One exclusive lock spans both loops, so no reader sees a ready id while it is briefly
  // NotReady. Ready ids go last and win: catalog a, b with ready b leaves a NotReady and b Ready.
  std::unique_lock lock(mutex_);
  for (const std::string_view id : catalog_media_ids) entries_[std::string(id)] = MediaReadiness::NotReady;
  for (const auto& id : ready_media_ids) entries_[id] = MediaReadiness::Ready;
}

std::vector<std::pair<std::string, MediaReadiness>> ReadinessSet::readiness_snapshot() const {
  std::vector<std::pair<std::string, MediaReadiness>> out;
  {
    std::shared_lock lock(mutex_);
    out.assign(entries_.begin(), entries_.end());
  }
  // Sorted by id after the lock is released, so writers wait only for the copy.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace lw::media
