// Media scan throughput against the system's sha256sum on the same data, and
// a cached rescan against a plain stat walk of the same tree.
//
//   lw_media_bench [work folder] [big file MiB] [small files]
//
// Prints the figures and the ratios the index is held to: hashing a large
// file at least 90 % of sha256sum's speed, a first scan of many small files
// (which saves the hash cache every ten files) at least 25 %, a cached rescan
// within 3 times the walk.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.hpp"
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

double scan_seconds(const fs::path& folder, const fs::path& cache, bool fresh) {
  if (fresh) fs::remove(cache);
  lw::media::MediaIndex index(cache);
  lw::media::ScanOptions options;
  options.settle = std::chrono::nanoseconds(0);
  const auto start = Clock::now();
  const auto outcome = index.scan_media_dirs({folder}, options);
  const double s = seconds_since(start);
  if (outcome.files.empty()) std::fprintf(stderr, "scan found nothing\n");
  return s;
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
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lw-media-bench";
  const std::size_t big_mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const std::size_t small_files = argc > 3 ? std::stoul(argv[3]) : 10000;
  fs::remove_all(work);
  const fs::path big = work / "big", small = work / "small";
  fs::create_directories(big);
  fs::create_directories(small);
  write_bytes(big / "show.mp3", big_mib << 20, 1);
  for (std::size_t i = 0; i < small_files; ++i) write_bytes(small / ("s" + std::to_string(i) + ".mp3"), 16 << 10, unsigned(i));

  // A first scan of many small files also saves the hash cache every ten
  // files, so its goal is lower than the pure hashing speed's.
  for (const auto& [name, folder, mib, goal] :
       {std::tuple{"large file", big, double(big_mib), 0.90},
        std::tuple{"small files", small, double(small_files) * 16 / 1024, 0.25}}) {
    sha256sum_seconds(folder);  // warm the page cache for both
    const double ours = scan_seconds(folder, work / "cache.json", true);
    const double theirs = sha256sum_seconds(folder);
    std::printf("%-12s scan %.1f MiB/s, sha256sum %.1f MiB/s, ratio %.2f (goal >= %.2f)\n", name, mib / ours,
                mib / theirs, theirs / ours, goal);
  }
  scan_seconds(small, work / "cache.json", true);
  const double rescan = scan_seconds(small, work / "cache.json", false);
  const double walk = stat_walk_seconds(small);
  std::printf("rescan of %zu unchanged files %.3f s, stat walk %.3f s, ratio %.2f (goal <= 3)\n", small_files, rescan,
              walk, rescan / walk);
  fs::remove_all(work);
  return 0;
}
