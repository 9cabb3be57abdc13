// A first scan killed (SIGKILL) in the middle: what the hash cache file
// holds afterwards, against what the scan had hashed.
//
//   lw_media_scan_kill_bench [work folder] [files] [kill after]
//
// Writes `files` files of 16 KiB (default 50000), scans them in a child
// process on real time and kills it once it has started hashing `kill after`
// files (default half of them). Then reads the cache file with the strict
// reader and prints: whether it is whole, the entries it holds, the results
// lost (files whose hashing had ended but are not in the file), how long
// before the kill the file was last written, and what one save of that cache
// costs. The stated bound: fewer than 10 results, or those of at most
// max(30 s, 10 x the last save's duration) of hashing, never more than 60 s.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "bench_files.hpp"
#include "lw/core/memory.hpp"
#include "lw/core/read_only_file.hpp"
#include "lw/media/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lw-media-kill-bench";
  const std::size_t files = argc > 2 ? std::stoul(argv[2]) : 50000;
  const std::size_t kill_after = argc > 3 ? std::stoul(argv[3]) : files / 2;
  fs::remove_all(work);
  const fs::path folder = work / "media", cache = work / "hash_cache.json";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < files; ++i)
    lw::media::bench::write_bytes(folder / ("s" + std::to_string(i) + ".mp3"), 16 << 10, unsigned(i));

  int progress[2];
  if (::pipe(progress) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(progress[0]);
    lw::media::MediaIndex index(cache);
    lw::media::ScanOptions options;
    options.settle = std::chrono::nanoseconds(0);
    options.progress = [fd = progress[1]](const fs::path&) { (void)!::write(fd, "h", 1); };
    index.scan_media_dirs({folder}, options);
    ::_exit(0);
  }
  ::close(progress[1]);
  std::size_t started = 0;
  char buffer[4096];
  while (started < kill_after) {
    const ssize_t n = ::read(progress[0], buffer, sizeof buffer);
    if (n <= 0) break;
    started += std::size_t(n);
  }
  ::kill(child, SIGKILL);
  const auto killed_at = std::chrono::system_clock::now();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (ssize_t n; (n = ::read(progress[0], buffer, sizeof buffer)) > 0;) started += std::size_t(n);
  ::close(progress[0]);
  if (!WIFSIGNALED(status)) {
    std::printf("the scan ended before the kill; raise the file count\n");
    return 1;
  }

  std::optional<lw::media::HashCache> saved;
  if (const auto file = lw::core::ReadOnlyFile::open(cache))
    if (const auto text = file->read_all(lw::media::hash_cache_limits.max_bytes))
      saved = lw::media::parse_hash_cache(*text);
  struct stat st {};
  ::stat(cache.c_str(), &st);
  const auto written_at = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The file in hand when killed had not been recorded.
  const std::size_t hashed = started == 0 ? 0 : started - 1;
  const std::size_t entries = saved ? saved->entries.size() : 0;
  double save_seconds = 0;
  std::error_code save_error;
  if (saved) {
    const auto start = Clock::now();
    save_error = lw::media::write_hash_cache(*saved, work / "copy.json");
    save_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed save takes no time worth printing.
    if (save_error) std::fprintf(stderr, "saving a copy of the cache failed: %s\n", save_error.message().c_str());
  }
  std::printf("files %zu, killed after %zu started\n", files, started);
  std::printf("cache file whole (strict reader): %s, %zu entries\n", saved ? "yes" : "NO", entries);
  std::printf("results lost %zu; last written %.3f s before the kill; one save of it takes %.4f s\n",
              hashed > entries ? hashed - entries : 0,
              std::chrono::duration<double>(killed_at - written_at).count(), save_seconds);
  fs::remove_all(work);
  return saved && !save_error ? 0 : 1;
}
