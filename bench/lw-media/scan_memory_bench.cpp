// Peak memory of the index's first scan, alone, at several library sizes.
//
//   lw_media_memory_bench [work folder] [small file counts...]
//
// Every measured scan runs in a process of its own (this program started
// again, not a fork), so its peak is what a user's process sees, libraries
// included: VmHWM from /proc/<pid>/status once the scan is done
// (real_process.hpp).
//  - first scan of 1000, 10000 and 50000 files of 4 KiB (one folder grown
//    between the scans, a fresh cache each time, an intermediate-list
//    callback that keeps the latest list, as the media watcher does): the
//    peak, the same process's peak before the scan (the base), and
//    (peak - base) per file;
//    goal: at most 64 MiB at 50000 files.
// What the program's own first scan peaks at is first_scan.py's figure
// (bench/lumenweft-connector); this one shows how the index's share grows
// with the library, which a single library size does not. The time of a
// cached rescan is the program's, started again on a scanned folder beside
// find as whole processes: cached_rescan.py there.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "../machine_load.hpp"
#include "../real_process.hpp"
#include "lw/core/memory.hpp"
#include "lw/media/index.hpp"

namespace fs = std::filesystem;

namespace {

double peak_mib_now() { return double(lw::bench::status_kib("self", "VmHWM")) / 1024.0; }

// What a scan's process reports on its standard output.
struct ChildFigures {
  double base_mib = 0;     // peak before the work
  std::size_t files = 0;   // files the scan returned
  std::size_t lists = 0;   // intermediate lists handed over
};

struct Child {
  ChildFigures figures;
  double peak_mib = 0;  // the process's whole peak (VmHWM)
  bool ok = false;
};

ChildFigures scan(const fs::path& folder, const fs::path& cache) {
  ChildFigures f;
  f.base_mib = peak_mib_now();
  lw::media::MediaIndex index(cache);
  lw::media::ScanOptions options;
  options.settle = std::chrono::nanoseconds(0);
  std::vector<lw::media::MediaFile> latest;
  options.on_change = [&](std::vector<lw::media::MediaFile> files) {
    latest = std::move(files);
    ++f.lists;
  };
  const auto outcome = index.scan_media_dirs({folder}, options);
  f.files = outcome.files.size();
  return f;
}

// One scan of `folder` with `cache` in a process of its own.
Child scan_in_process(const fs::path& folder, const fs::path& cache) {
  const lw::bench::ProcessRun run = lw::bench::run_self({"--scan", folder.string(), cache.string()});
  Child c;
  c.peak_mib = run.peak_mib;
  ChildFigures& f = c.figures;
  c.ok = run.ok && std::sscanf(run.output.c_str(), "%lf %zu %zu", &f.base_mib, &f.files, &f.lists) == 3;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan") {
    // The allocator set up as the program sets it up.
    lw::core::configure_allocator();
    const ChildFigures f = scan(argv[2], argv[3]);
    std::printf("%.3f %zu %zu\n", f.base_mib, f.files, f.lists);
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
  std::printf("load average %.2f\n", lw::bench::load_average());
  fs::remove_all(work);
  return 0;
}
