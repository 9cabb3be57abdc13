#pragma once
// File helpers for the configuration tests, and the shared temporary folder.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "lw/test_support/temp_dir.hpp"

namespace lw::config::testing {

using lw::test_support::TempDir;

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lw::config::testing
