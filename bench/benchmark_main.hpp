#pragma once
// Google Benchmark's main for the benchmarks of the program's own code, with
// the process set up as the program sets it up (the allocator's settings,
// lw::core::configure_allocator): allocation costs and peaks depend on them,
// so a benchmark without them measures another program.
#include <benchmark/benchmark.h>

#include "lw/core/memory.hpp"

namespace lw::bench {

inline int benchmark_main(int argc, char** argv) {
  lw::core::configure_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace lw::bench
