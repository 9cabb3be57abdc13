#include "lw/app/media_catalog.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "lw/core/select.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kCatalogTarget = log::kProgramTarget;

struct CatalogRefresh {
  CatalogRefreshInputs in;
  std::vector<media::MediaFile> folder_files;

  boost::asio::awaitable<void> rebuild() {
    std::vector<media::MediaFile> merged = in.listed->with(
        [this](const std::vector<media::MediaFile>& listed) { return media::filter_listed_media(folder_files, listed); });
    rebuild_file_map(*in.file_map, merged);
    std::vector<uplink::CatalogItem> items = catalogue_items(merged);
    const std::size_t count = items.size();
    const bool changed = in.catalogue->with([&items](std::vector<uplink::CatalogItem>& held) {
      if (held == items) return false;
      held = std::move(items);
      return true;
    });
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
    folder_files = std::move(*files);
    co_await rebuild();
    co_return true;
  }
  boost::asio::awaitable<bool> on_listed_notice(std::optional<ListedMediaChanged> notice) {
    if (!notice) co_return false;
    co_await rebuild();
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

std::vector<uplink::CatalogItem> catalogue_items(const std::vector<media::MediaFile>& merged) {
  std::vector<uplink::CatalogItem> items;
  items.reserve(merged.size());
  for (const media::MediaFile& entry : merged) {
    items.push_back(uplink::CatalogItem{entry.hash, entry.full_hash, entry.name, std::nullopt, uplink::MediaKind::audio});
  }
  return items;
}

void rebuild_file_map(core::Guarded<MediaFileMap>& file_map, const std::vector<media::MediaFile>& merged) {
  MediaFileMap next;
  next.reserve(merged.size());
  for (const media::MediaFile& entry : merged) next.insert_or_assign(entry.name, entry);
  // Swapped in whole under the lock: a reader sees the old map or the new.
  file_map.with([&next](MediaFileMap& map) { map.swap(next); });
}

boost::asio::awaitable<void> refresh_media_catalog(CatalogRefreshInputs inputs) {
  CatalogRefresh refresh{std::move(inputs), {}};
  co_await refresh.run();
}

}  // namespace lw::app
