#include "lw/app/media_catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "lw/core/memory.hpp"
#include "lw/core/select.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kCatalogTarget = log::kProgramTarget;

// Whether the held catalogue has the items `merged` would make, without
// making them.
bool same_catalogue(const media::MediaList& held, const std::vector<media::MediaFile>& merged) {
  if (!held) return merged.empty();
  if (held.get() == &merged) return true;
  if (held->size() != merged.size()) return false;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    const media::MediaFile& a = (*held)[i];
    const media::MediaFile& b = merged[i];
    if (a.hashes != b.hashes || a.name != b.name) return false;
  }
  return true;
}

struct CatalogRefresh {
  CatalogRefreshInputs in;
  // The media folders' last list. Without listed media it is the
  // catalogue's list itself. With listed media the catalogue's list holds
  // the folder files that no listed file replaces, in order, then the listed
  // files: the folder list is then kept as that list's first `folder_kept`
  // files and the few replaced ones, not as a second list of a large
  // library.
  media::MediaList folder_files = std::make_shared<const std::vector<media::MediaFile>>();
  media::MediaList merged_held;  // the catalogue's list, when folder_files is not kept
  std::size_t folder_kept = 0;
  std::vector<media::ReplacedFile> replaced;

  // The folder list, as a list of its own to merge into.
  std::vector<media::MediaFile> folder_list() const {
    if (folder_files) return *folder_files;
    return media::unmerge_listed_media(*merged_held, folder_kept, replaced);
  }

  // `folder`: a new folder list, or nothing to merge the one kept again.
  boost::asio::awaitable<void> rebuild(std::optional<std::vector<media::MediaFile>> folder) {
    const std::vector<media::MediaFile> listed =
        in.listed->with([](const std::vector<media::MediaFile>& files) { return files; });
    media::MediaList merged;
    if (listed.empty()) {
      if (folder) folder_files = std::make_shared<const std::vector<media::MediaFile>>(std::move(*folder));
      else if (!folder_files) folder_files = std::make_shared<const std::vector<media::MediaFile>>(folder_list());
      merged = folder_files;
      merged_held.reset();
      replaced.clear();
    } else {
      std::vector<media::MediaFile> files = folder ? std::move(*folder) : folder_list();
      const std::size_t folder_size = files.size();
      // The folder list is kept from here on through the merged one.
      folder_files.reset();
      std::vector<media::MediaFile> made = media::merge_listed_media(std::move(files), listed, replaced);
      folder_kept = folder_size - replaced.size();
      merged_held = merged = std::make_shared<const std::vector<media::MediaFile>>(std::move(made));
    }
    rebuild_file_map(*in.file_map, merged);
    const std::size_t count = merged->size();
    // The new list is held even when its items are the same (its paths or
    // sizes may differ, which no item shows): the file map holds it too, so
    // the old one can go. It goes after the lock is released.
    const bool changed = in.catalogue->with([&merged](media::MediaList& held) {
      const bool same = same_catalogue(held, *merged);
      held.swap(merged);
      return !same;
    });
    // `merged` now holds the list the catalogue held, most often its last
    // holder.
    if (in.pool != nullptr) {
      auto let_go = [replaced_list = std::move(merged)]() mutable {
        replaced_list.reset();
        core::release_free_memory();
      };
      auto letting_go = in.pool->run(std::move(let_go));
      // Cancelled: the pool is shutting down and the list goes with the job.
      (void)co_await std::move(letting_go);
    }
    merged.reset();
    if (!changed) co_return;
    log::info(kCatalogTarget, "media catalog updated", {{"items", std::uint64_t(count)}});
    uplink::ConnectorReport report{uplink::MediaCatalogChanged{}};
    // A session that is gone drops the notice; the records stay current.
    auto sending = in.reports.send(std::move(report));
    (void)co_await std::move(sending);
  }

  // Handles a received folder list or notice; false when that input closed.
  boost::asio::awaitable<bool> on_folder_files(std::optional<std::vector<media::MediaFile>> files) {
    if (!files) co_return false;
    auto rebuilding = rebuild(std::move(files));
    co_await std::move(rebuilding);
    co_return true;
  }
  boost::asio::awaitable<bool> on_listed_notice(std::optional<ListedMediaChanged> notice) {
    if (!notice) co_return false;
    auto rebuilding = rebuild(std::nullopt);
    co_await std::move(rebuilding);
    co_return true;
  }

  boost::asio::awaitable<void> run() {
    bool folders_open = true;
    bool listed_open = true;
    // A closed input is left out of the wait: it would be ready for ever.
    while (folders_open || listed_open) {
      if (folders_open && listed_open) {
        auto wait = core::select<"stop", "listed", "folders">(
            core::on_cancelled(in.root), core::on_recv(in.listed_media_events), core::on_recv(in.media_dir_events));
        auto ready = co_await std::move(wait);
        if (ready.is<"stop">()) co_return;
        if (ready.is<"listed">()) {
          std::optional<ListedMediaChanged> notice = ready.get<"listed">();
          auto handling = on_listed_notice(notice);
          listed_open = co_await std::move(handling);
        } else {
          std::optional<std::vector<media::MediaFile>> files = std::move(ready.get<"folders">());
          auto handling = on_folder_files(std::move(files));
          folders_open = co_await std::move(handling);
        }
      } else if (folders_open) {
        auto wait = core::select<"stop", "folders">(core::on_cancelled(in.root), core::on_recv(in.media_dir_events));
        auto ready = co_await std::move(wait);
        if (ready.is<"stop">()) co_return;
        std::optional<std::vector<media::MediaFile>> files = std::move(ready.get<"folders">());
        auto handling = on_folder_files(std::move(files));
        folders_open = co_await std::move(handling);
      } else {
        auto wait = core::select<"stop", "listed">(core::on_cancelled(in.root), core::on_recv(in.listed_media_events));
        auto ready = co_await std::move(wait);
        if (ready.is<"stop">()) co_return;
        std::optional<ListedMediaChanged> notice = ready.get<"listed">();
        auto handling = on_listed_notice(notice);
        listed_open = co_await std::move(handling);
      }
    }
  }
};

}  // namespace

void rebuild_file_map(core::Guarded<media::MediaFileMap>& file_map, media::MediaList merged) {
  media::MediaFileMap next(std::move(merged));
  // Swapped in whole under the lock: a reader sees the old map or the new.
  file_map.with([&next](media::MediaFileMap& map) { std::swap(map, next); });
}

void rebuild_file_map(core::Guarded<media::MediaFileMap>& file_map, std::vector<media::MediaFile> merged) {
  rebuild_file_map(file_map, std::make_shared<const std::vector<media::MediaFile>>(std::move(merged)));
}

boost::asio::awaitable<void> refresh_media_catalog(CatalogRefreshInputs inputs) {
  CatalogRefresh refresh{std::move(inputs)};
  co_await refresh.run();
}

}  // namespace lw::app
