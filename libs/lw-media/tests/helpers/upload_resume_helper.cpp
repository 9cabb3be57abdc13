// Runs one protocol upload with the real executor and exits: 0 when it
// completed, 1 when it failed, 2 on bad arguments. The kill test starts it,
// kills it in the middle of a multipart upload and starts it again.
//
//   upload_resume_helper <grant url> <state dir> <file> <sha256> <size> <part size>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "lw/media/upload.hpp"

namespace {

bool to_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

boost::asio::awaitable<void> await_result(lw::core::Receiver<lw::media::UploadEvent>* events, lw::core::CancelToken token,
                                          lw::core::Task<void> executor, int* code, boost::asio::io_context* io) {
  auto receiving = events->recv();
  std::optional<lw::media::UploadEvent> event = co_await std::move(receiving);
  *code = event && std::holds_alternative<lw::media::UploadCompleted>(*event) ? 0 : 1;
  token.cancel();
  auto joining = executor.join();
  co_await std::move(joining);
  io->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0, part = 0;
  if (argc != 7 || !to_u64(argv[5], size) || !to_u64(argv[6], part)) {
    std::fprintf(stderr, "usage: upload_resume_helper <url> <state dir> <file> <sha256> <size> <part size>\n");
    return 2;
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto channel = lw::core::Channel<lw::media::UploadEvent>::bounded(8);
  lw::media::UploadQueue<lw::media::UploadJob> jobs;
  lw::core::CancelToken token;
  // A byte budget of one part: the record is written after every part, as
  // it is for parts as large as the run's budget, so a kill loses only the
  // part on its way.
  lw::media::UploadExecutorConfig config{.state_dir = std::filesystem::path(argv[2]),
                                         .board = lw::media::new_upload_board(),
                                         .jobs = jobs,
                                         .events = channel.sender,
                                         .record_every_bytes = part};
  jobs.enqueue_upload(lw::media::UploadJob{.part_size_bytes = part,
                                           .media_id = "helper",
                                           .path = argv[3],
                                           .upload_url = argv[1],
                                           .source_content_hash = argv[4],
                                           .upload_protocol = std::string(lw::media::kUploadProtocolV1),
                                           .size_bytes = size});
  lw::core::Task<void> executor = lw::media::spawn_upload_executor(io.get_executor(), std::move(config), token);
  int code = 1;
  lw::core::Task<void> waiter = lw::core::spawn(io, await_result(&channel.receiver, token, executor, &code, &io));
  io.run();
  if (!waiter.is_finished() || !waiter.take_result()) {
    std::fprintf(stderr, "upload_resume_helper: the wait for the upload's result did not end normally\n");
    return 1;
  }
  return code;
}
