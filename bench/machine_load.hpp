#pragma once
// The machine's load for a benchmark's report: its figures are ratios to a
// reference measured in the same run, and the load says how busy the cores
// were meanwhile.
#include <cstdio>

namespace lw::bench {

// The one-minute load average, or -1 when /proc/loadavg cannot be read.
inline double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

}  // namespace lw::bench
