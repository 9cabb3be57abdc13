/*
 * Fills a file by repeating one seeded block, so equal sizes and seeds give equal bytes.
 */
#pragma once
// Media files for the benchmarks: pseudo-random bytes written in 1 MiB blocks.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <vector>

namespace lw::media::bench {

inline void write_bytes(const std::filesystem::path& p, std::size_t size, unsigned seed) {
  std::vector<char> block(std::min<std::size_t>(size, 1 << 20));
  unsigned x = seed * 2654435761u + 1;
  for (char& c : block) {
    x = x * 1103515245u + 12345u;
    // Skips the low eight bits, which repeat with short periods in this generator.
    c = char(x >> 8);
  }
  std::ofstream out(p, std::ios::binary);
  // 2.5 MiB goes out as 1, 1 and 0.5; size 0 leaves an empty file.
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
}

}  // namespace lw::media::bench
