// Media scan throughput against the system's sha256sum on the same data, and
// a cached rescan against a plain stat walk of the same tree.
//
//   lw_media_bench [work folder] [big file MiB] [small file counts...]
//
// Prints the figures and the ratios the index is held to, in one run:
//  - hashing a large file at least 90 % of sha256sum's speed;
//  - a first scan of many 16 KiB files (default 1000, 10000 and 50000: one
//    folder grown between the scans, each scan with a fresh cache, and with an
//    intermediate-list callback that keeps each list as the media watcher
//    does) within 1.5 times sha256sum of the same files, and growing at most
//    6 times from 10000 to 50000 files (linear: 5);
//  - a cached rescan within 3 times a stat walk.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "lw/core/memory.hpp"
#include "lw/media/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using lw::media::bench::write_bytes;

double sha256sum_seconds(const fs::path& folder) {
  const std::string cmd = "cd '" + folder.string() + "' && sha256sum -- *.mp3 > /dev/null";
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  return seconds_since(start);
}

struct ScanFigures {
  double seconds = 0;
  std::size_t lists = 0;  // intermediate lists handed over
};

ScanFigures scan(const fs::path& folder, const fs::path& cache, bool fresh) {
  if (fresh) fs::remove(cache);
  lw::media::MediaIndex index(cache);
  lw::media::ScanOptions options;
  options.settle = std::chrono::nanoseconds(0);
  std::size_t lists = 0;
  std::vector<lw::media::MediaFile> latest;
  options.on_change = [&](std::vector<lw::media::MediaFile> files) {
    latest = std::move(files);
    ++lists;
  };
  const auto start = Clock::now();
  const auto outcome = index.scan_media_dirs({folder}, options);
  const double s = seconds_since(start);
  if (outcome.files.empty()) std::fprintf(stderr, "scan found nothing\n");
  return {s, lists};
}

double scan_seconds(const fs::path& folder, const fs::path& cache, bool fresh) {
  return scan(folder, cache, fresh).seconds;
}

double stat_walk_seconds(const fs::path& folder) {
  const auto start = Clock::now();
  std::size_t n = 0;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* e = ::readdir(dir)) {
    struct stat st {};
    if (::stat((folder / e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  ::closedir(dir);
  const double s = seconds_since(start);
  if (n == 0) std::fprintf(stderr, "walk found nothing\n");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lw-media-bench";
  const std::size_t big_mib = argc > 2 ? std::stoul(argv[2]) : 512;
  std::vector<std::size_t> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::stoul(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 50000};
  fs::remove_all(work);
  const fs::path big = work / "big", small = work / "small";
  fs::create_directories(big);
  fs::create_directories(small);
  write_bytes(big / "show.mp3", big_mib << 20, 1);

  sha256sum_seconds(big);  // warms the page cache
  {
    const double ours = scan_seconds(big, work / "cache.json", true);
    const double theirs = sha256sum_seconds(big);
    std::printf("large file   scan %.1f MiB/s, sha256sum %.1f MiB/s, ratio %.2f (goal >= 0.90)\n",
                double(big_mib) / ours, double(big_mib) / theirs, theirs / ours);
  }

  // One folder grown from one count to the next; each scan starts without a
  // cache, so every file is hashed and the cache is saved as it grows.
  std::size_t written = 0;
  double seconds_at_10k = 0, seconds_at_50k = 0;
  for (const std::size_t n : counts) {
    for (; written < n; ++written)
      write_bytes(small / ("s" + std::to_string(written) + ".mp3"), 16 << 10, unsigned(written));
    const double before = sha256sum_seconds(small);  // also warms the page cache
    const ScanFigures ours = scan(small, work / "cache.json", true);
    const double theirs = std::min(before, sha256sum_seconds(small));
    std::printf("first scan %6zu files: %.3f s (%zu lists), sha256sum %.3f s, ratio %.2f (goal <= 1.50)\n", n,
                ours.seconds, ours.lists, theirs, ours.seconds / theirs);
    if (n == 10000) seconds_at_10k = ours.seconds;
    if (n == 50000) seconds_at_50k = ours.seconds;
  }
  if (seconds_at_10k > 0 && seconds_at_50k > 0)
    std::printf("first scan 10000 -> 50000 files: %.2f times the time (goal <= 6)\n", seconds_at_50k / seconds_at_10k);

  const std::size_t small_files = written;
  scan_seconds(small, work / "cache.json", true);
  const double rescan = scan_seconds(small, work / "cache.json", false);
  const double walk = stat_walk_seconds(small);
  std::printf("rescan of %zu unchanged files %.3f s, stat walk %.3f s, ratio %.2f (goal <= 3)\n", small_files, rescan,
              walk, rescan / walk);
  fs::remove_all(work);
  return 0;
}
