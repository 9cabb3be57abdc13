#pragma once
// What the service said about each media id: ready to follow a timeline on,
// or not yet. Shared by the service link (writer), the driver and the status
// page (readers). Entries are never removed during a run.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lw/wire/words.hpp"

namespace lw::media {

enum class MediaReadiness : std::uint8_t { Ready = 0, NotReady = 1, Unknown = 2 };

// "ready", "not_ready", "unknown" (wire_word, parse_word of lw/wire/words.hpp).
std::span<const std::string_view> words(MediaReadiness) noexcept;
using wire::wire_word;

class ReadinessSet {
 public:
  // The stored value, or Unknown for an id without an entry.
  MediaReadiness is_media_ready(std::string_view media_id) const;
  void mark_media_ready(std::string_view media_id);
  // Under one write lock: every catalogued id becomes NotReady, then every
  // ready id Ready; ids in neither list keep their value. The catalogue's
  // ids are views (of the catalogue's records): a large library's ids are
  // not copied for each status the service sends.
  void replace_ready_media(const std::vector<std::string>& ready_media_ids,
                           const std::vector<std::string_view>& catalog_media_ids);
  // Every entry, sorted by id in byte order.
  std::vector<std::pair<std::string, MediaReadiness>> readiness_snapshot() const;

 private:
  mutable std::shared_mutex mutex_;  // the "readiness lock"
  std::unordered_map<std::string, MediaReadiness> entries_;
};

using ReadinessHandle = std::shared_ptr<ReadinessSet>;
inline ReadinessHandle new_readiness_set() { return std::make_shared<ReadinessSet>(); }

}  // namespace lw::media
