// Scans one media folder on real time with a hash cache and exits 0. Just
// before each file is hashed it writes one line to stdout (flushed) and, in
// lockstep mode, waits for one byte on stdin, so that a test can stop it at
// a chosen file and kill it there; at the end of stdin it goes on freely.
//
//   scan_helper <media folder> <cache path> [lockstep]
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "lw/media/index.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const bool lockstep = argc == 4 && std::string_view(argv[3]) == "lockstep";
  lw::media::MediaIndex index(argv[2]);
  lw::media::ScanOptions options;
  options.settle = std::chrono::nanoseconds(0);
  options.progress = [lockstep, open = true](const std::filesystem::path&) mutable {
    std::fputs("hashing\n", stdout);
    std::fflush(stdout);
    char go = 0;
    if (lockstep && open) open = ::read(STDIN_FILENO, &go, 1) == 1;
  };
  const auto outcome = index.scan_media_dirs({argv[1]}, options);
  return outcome.cancelled ? 1 : 0;
}
