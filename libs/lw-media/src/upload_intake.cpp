// The upload intake: each grant is checked against the local file it names
// and becomes a job for the executor, or is refused with "file_unavailable".
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/log/log.hpp"
#include "lw/media/upload.hpp"

namespace lw::media {

namespace asio = boost::asio;

namespace {
// Races the send against cancellation, so a send that is still waiting cannot hold the intake past
// a stop. The arguments are taken by value because the coroutine frame must own them across the
// suspension.
asio::awaitable<void> refuse(core::Sender<UploadEvent> events, std::string media_id, core::CancelToken token) {
  auto sending = events.send(UploadFailedEvent{std::move(media_id), "file_unavailable"});
  auto cancelled = core::on_cancelled(token);
  auto ended_op = core::first_of<"sent", "stop">(std::move(sending), std::move(cancelled));
  auto ended = co_await std::move(ended_op);
  (void)ended;  // a closed channel drops the refusal
}
}  // namespace

// Handles one grant at a time: the next is not requested until the current lookup and any refusal
// are done.
asio::awaitable<void> run_upload_intake(UploadIntakeConfig config, core::CancelToken token) {
  for (;;) {
    auto next = config.requests.next_upload(token);
    std::optional<QueuedGrant> grant = co_await std::move(next);
    // A grant that arrives together with a cancellation is dropped here, with neither a job nor a
    // refusal.
    if (!grant || token.is_cancelled()) co_return;
    // The pool job carries its own copies of the callback and the id; grant->media_id itself is
    // needed again below.
    auto lookup = [lookup = config.lookup, id = grant->media_id] { return lookup(id); };
    auto looking = config.pool->run(std::move(lookup));
    auto cancelled = core::on_cancelled(token);
    auto raced_op = core::first_of<"found", "stop">(std::move(looking), std::move(cancelled));
    auto raced = co_await std::move(raced_op);
    if (raced.is<"stop">()) co_return;
    // A lookup that failed ends the intake with its exception.
    if (!raced.get<"found">()) raced.get<"found">().error().rethrow();
    // The outer layer is the outcome of the pool job, the inner optional says whether the media is
    // known. The reference points into `raced`, which lives until the end of this iteration.
    const std::optional<LocalMedia>& file = *raced.get<"found">();
    // A grant without a hash skips the comparison below and takes the file as it is now.
    if (!file) {
      log::warn(kUploadLogTarget, "upload requested for unknown media", {{"media_id", grant->media_id}});
    } else if (grant->source_content_hash && *grant->source_content_hash != file->full_hash) {
      log::warn(kUploadLogTarget, "upload requested for a file that has since changed",
                {{"media_id", grant->media_id}, {"requested", *grant->source_content_hash}, {"local", file->full_hash}});
    } else {
      // The job gets the local file's hash, so it has one even when the grant named none.
      config.jobs.enqueue_upload(UploadJob{.part_size_bytes = grant->part_size_bytes,
                                           .media_id = grant->media_id,
                                           .path = file->path,
                                           .upload_url = std::move(grant->upload_url),
                                           .source_content_hash = file->full_hash,
                                           .upload_protocol = std::move(grant->upload_protocol),
                                           .size_bytes = file->size,
                                           .expires_at_ms = grant->expires_at_ms});
      continue;
    }
    // Both warning branches end up here. The id can be moved because the log lines have already
    // used it.
    auto refusing = refuse(config.events, std::move(grant->media_id), token);
    co_await std::move(refusing);
  }
}

core::Task<void> spawn_upload_intake(asio::any_io_executor ex, UploadIntakeConfig config, core::CancelToken token) {
  return core::spawn(std::move(ex), run_upload_intake(std::move(config), std::move(token)));
}

}  // namespace lw::media
