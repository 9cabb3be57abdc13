// Upload throughput on loopback: the connector's single protocol PUT against
// `curl --upload-file` of the same file to the same fake endpoint, in one
// run. Both stream the file from disk; the fake hashes every byte it gets.
//
//   lw_upload_bench [file MiB] [rounds]
//
// Prints the best round of each and the ratio the executor is held to: at
// least 0.8 of curl's throughput.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lw/core/memory.hpp"
#include "lw/fakes/upload_server.hpp"
#include "bench_files.hpp"
#include "lw/media/hash.hpp"
#include "lw/media/upload.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using lw::media::bench::write_bytes;

double curl_round(const std::string& url, const fs::path& file) {
  // No "Expect: 100-continue" (the connector sends none either): curl would
  // otherwise wait a second for an interim answer the fake does not send.
  const std::string command = "curl -sS -f -o /dev/null -H 'Expect:' --upload-file '" + file.string() + "' '" + url + "'";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double s = seconds_since(start);
  if (status != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", status);
    std::exit(1);
  }
  return s;
}

double connector_round(const lw::net::HttpClientPtr& client, const lw::media::UploadJob& job) {
  boost::asio::io_context io;
  auto channel = lw::core::Channel<lw::media::UploadEvent>::bounded(8);
  lw::media::UploadExecutorConfig config{.board = lw::media::new_upload_board(),
                                         .jobs = lw::media::UploadQueue<lw::media::UploadJob>(),
                                         .events = channel.sender};
  const auto start = Clock::now();
  auto done = boost::asio::co_spawn(io, lw::media::upload_with_retries(client, config, job), boost::asio::use_future);
  io.run();
  const double s = seconds_since(start);
  auto result = done.get();
  if (!result) {
    std::fprintf(stderr, "upload failed: %s\n", result.error().message.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path folder = fs::temp_directory_path() / ("lw-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path file = folder / "media.bin";
  const std::size_t size = mib << 20;
  write_bytes(file, size, 1);
  const std::string hash = std::get<lw::media::Hashed>(lw::media::sha256_file(file, {})).hex;

  lw::fakes::UploadServer server;
  const std::string url = server.base_url(hash);
  auto client = lw::media::build_upload_client();
  if (!client) return 1;
  const lw::media::UploadJob job{.part_size_bytes = size,
                                 .media_id = "bench",
                                 .path = file,
                                 .upload_url = url,
                                 .source_content_hash = hash,
                                 .upload_protocol = std::string(lw::media::kUploadProtocolV1),
                                 .size_bytes = size};
  double best_curl = 1e9, best_ours = 1e9;
  for (int i = 0; i < rounds; ++i) {
    best_curl = std::min(best_curl, curl_round(url, file));
    best_ours = std::min(best_ours, connector_round(*client, job));
  }
  const double mb = double(size) / 1e6;
  std::printf("file %zu MiB, best of %d rounds\n", mib, rounds);
  std::printf("curl --upload-file  %8.1f MB/s\n", mb / best_curl);
  std::printf("upload executor     %8.1f MB/s\n", mb / best_ours);
  std::printf("ratio %.2f (goal >= 0.80)\n", best_curl / best_ours);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
