#include "lw/multisync/listed_media_pass.hpp"

#include <expected>

#include "lw/core/select.hpp"
#include "lw/log/log.hpp"

namespace lw::multisync {
namespace {

constexpr std::string_view kCatalogTarget = "lumenweft_connector::media_catalog";
constexpr auto kPassEvery = std::chrono::seconds(60);

using PassResult = std::optional<std::vector<media::MediaFile>>;

// The blocking part of one pass: hash what the list names, then save the
// cache once for the whole pass. Nothing when cancelled.
struct HashJob {
  std::shared_ptr<media::MediaIndex> index;
  std::vector<media::NamedFile> files;
  core::CancelToken token;
  PassResult operator()() {
    const core::CancelToken cancel = token;
    PassResult result = index->hash_named_files(files, [cancel] { return cancel.is_cancelled(); });
    index->save_hash_cache();
    return result;
  }
};

}  // namespace

boost::asio::awaitable<void> run_listed_media_pass(ListedMediaPass pass) {
  bool watch_open = true;
  for (;;) {
    const ShowMediaList list = pass.show_media.get_and_update();
    HashJob job{pass.index, {}, pass.token};
    // Show files can name any path: only media files are hashed, and a
    // relative path is never resolved against our working directory.
    for (const ShowMediaFile& f : list)
      if (f.path.is_absolute() && media::is_media_file(f.path)) job.files.push_back({f.name, f.path});

    auto hashing = pass.pool->run(std::move(job));
    std::expected<PassResult, core::TaskFailure> result = co_await std::move(hashing);
    const bool failed = !result;
    if (failed) {
      if (pass.token.is_cancelled()) co_return;
      // The previous list stays: emptying it would drop every listed file
      // from the catalogue until the next pass.
      log::error(kCatalogTarget, "listed media pass failed", {{"error", result.error().what()}});
    }
    if (!failed && !*result) co_return;  // cancelled while hashing

    if (!failed && media::replace_listed_media(pass.listed, std::move(**result))) {
      auto sent = co_await core::select<"stop", "sent">(core::on_cancelled(pass.token),
                                                        core::on_send(pass.changed, ListedMediaChanged{}));
      if (sent.is<"stop">() || sent.get<"sent">() == core::SendResult::closed) co_return;
    }

    if (watch_open) {
      auto woke = co_await core::select<"stop", "pass", "media">(
          core::on_cancelled(pass.token), core::on_sleep(*pass.time, kPassEvery), core::on_changed(pass.show_media));
      if (woke.is<"stop">()) co_return;
      if (woke.is<"media">() && !woke.get<"media">()) watch_open = false;  // the control task ended
    } else {
      auto woke =
          co_await core::select<"stop", "pass">(core::on_cancelled(pass.token), core::on_sleep(*pass.time, kPassEvery));
      if (woke.is<"stop">()) co_return;
    }
  }
}

}  // namespace lw::multisync
