// Peak memory of a first scan, and the time of a cached rescan in a new
// process against a stat walk of the same tree, in one run.
//
//   lw_media_memory_bench [work folder] [small file counts...]
//
// Every measured scan runs in a process of its own (this program started
// again, not a fork), so its peak is what a user's process sees, libraries
// included: VmHWM from /proc/<pid>/status once the scan is done
// (real_process.hpp); and the cached rescan starts, as after a restart, by
// loading hash_cache.json from disk.
//  - first scan of 1000, 10000 and 50000 files of 4 KiB (one folder grown
//    between the scans, a fresh cache each time, an intermediate-list
//    callback that keeps the latest list, as the media watcher does): the
//    peak, the same process's peak before the scan (the base), and
//    (peak - base) per file;
//    goal: at most 64 MiB at 50000 files;
//  - cached rescan of the largest count in a new process, ten pairs, each
//    the whole rescan process beside the whole process of
//    `find <folder> -printf '%s %T@\n'` (a stat walk), both timed alike from
//    the spawn to the exit, no shell on either side (the child's own figures,
//    cache load and scan, are printed beside); goal: every rescan within 2
//    times its pair's walk, the load well under a second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "../machine_load.hpp"
#include "../real_process.hpp"
#include "lw/core/memory.hpp"
#include "lw/media/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Rescan and walk alternate: a drift of the machine's speed touches both.
constexpr int kRescanPairs = 10;

double peak_mib_now() { return double(lw::bench::status_kib("self", "VmHWM")) / 1024.0; }

// What a scan's process reports on its standard output.
struct ChildFigures {
  double base_mib = 0;     // peak before the work
  double load_s = 0;       // MediaIndex construction: the cache load
  double scan_s = 0;       // the scan alone
  std::size_t files = 0;   // files the scan returned
  std::size_t lists = 0;   // intermediate lists handed over
};

struct Child {
  ChildFigures figures;
  double peak_mib = 0;  // the process's whole peak (VmHWM)
  double seconds = 0;   // the whole process, spawn to exit
  bool ok = false;
};

ChildFigures scan(const fs::path& folder, const fs::path& cache) {
  ChildFigures f;
  f.base_mib = peak_mib_now();
  const auto load_start = Clock::now();
  lw::media::MediaIndex index(cache);
  f.load_s = seconds_since(load_start);
  lw::media::ScanOptions options;
  options.settle = std::chrono::nanoseconds(0);
  std::vector<lw::media::MediaFile> latest;
  options.on_change = [&](std::vector<lw::media::MediaFile> files) {
    latest = std::move(files);
    ++f.lists;
  };
  const auto start = Clock::now();
  const auto outcome = index.scan_media_dirs({folder}, options);
  f.scan_s = seconds_since(start);
  f.files = outcome.files.size();
  return f;
}

// One scan of `folder` with `cache` in a process of its own.
Child scan_in_process(const fs::path& folder, const fs::path& cache) {
  const lw::bench::ProcessRun run = lw::bench::run_self({"--scan", folder.string(), cache.string()});
  Child c;
  c.peak_mib = run.peak_mib;
  c.seconds = run.seconds;
  ChildFigures& f = c.figures;
  c.ok = run.ok && std::sscanf(run.output.c_str(), "%lf %lf %lf %zu %zu", &f.base_mib, &f.load_s, &f.scan_s,
                               &f.files, &f.lists) == 5;
  return c;
}

double find_seconds(const fs::path& folder) {
  const double seconds = lw::bench::time_process({"find", folder.string(), "-printf", "%s %T@\\n"});
  if (seconds < 0) std::fprintf(stderr, "find failed\n");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan") {
    // The allocator set up as the program sets it up.
    lw::core::configure_allocator();
    const ChildFigures f = scan(argv[2], argv[3]);
    std::printf("%.3f %.6f %.6f %zu %zu\n", f.base_mib, f.load_s, f.scan_s, f.files, f.lists);
    lw::bench::wait_for_parent();
    return 0;
  }
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lw-media-memory-bench";
  std::vector<std::size_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::stoul(argv[i]));
  if (counts.empty()) counts = {1000, 10000, 50000};
  fs::remove_all(work);
  const fs::path small = work / "small", cache = work / "hash_cache.json";
  fs::create_directories(small);
  std::printf("load average %.2f on %ld cores\n", lw::bench::load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));

  std::size_t written = 0;
  for (const std::size_t n : counts) {
    for (; written < n; ++written)
      lw::media::bench::write_bytes(small / ("s" + std::to_string(written) + ".mp3"), 4 << 10, unsigned(written));
    fs::remove(cache);
    const Child c = scan_in_process(small, cache);
    if (!c.ok || c.figures.files != n) {
      std::fprintf(stderr, "first scan of %zu files failed\n", n);
      return 1;
    }
    const double grown = c.peak_mib - c.figures.base_mib;
    std::printf("first scan %6zu files: peak %.1f MiB (base %.1f MiB, %zu lists), %.0f bytes per file%s\n", n,
                c.peak_mib, c.figures.base_mib, c.figures.lists, grown * 1048576.0 / double(n),
                n == 50000 ? (c.peak_mib <= 64.0 ? " (goal <= 64 MiB: met)" : " (goal <= 64 MiB: not met)") : "");
  }

  // The cache of the largest count is on disk now; the rescans find every file unchanged.
  std::printf("cache file %.1f MB\n", double(fs::file_size(cache)) / 1e6);
  find_seconds(small);  // warms the directory and inode caches
  std::vector<double> rescans, loads, walks;
  int over = 0;
  for (int round = 0; round < kRescanPairs; ++round) {
    const double walk = find_seconds(small);
    const Child c = scan_in_process(small, cache);
    if (!c.ok || c.figures.files != written) {
      std::fprintf(stderr, "cached rescan failed\n");
      return 1;
    }
    const double whole = c.seconds;
    std::printf("round %d: rescan process of %zu files %.3f s (inside: cache load %.3f s, scan %.3f s), "
                "find -printf process %.3f s, ratio %.2f\n",
                round + 1, written, whole, c.figures.load_s, c.figures.scan_s, walk, whole / walk);
    if (whole > 2 * walk) ++over;
    rescans.push_back(whole);
    loads.push_back(c.figures.load_s);
    walks.push_back(walk);
  }
  std::printf("median: rescan process %.3f s (cache load %.3f s), find -printf process %.3f s, ratio %.2f; "
              "pairs over 2x: %d of %d (goal: none)\n",
              median(rescans), median(loads), median(walks), median(rescans) / median(walks), over, kRescanPairs);
  std::printf("load average %.2f\n", lw::bench::load_average());
  fs::remove_all(work);
  return 0;
}
