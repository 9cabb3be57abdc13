#pragma once
// Temp folders and files for the media tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lw/test_support/file_time.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::media::testing {

namespace fs = std::filesystem;

using lw::test_support::TempDir;

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the file's modification time (seconds and nanoseconds since the epoch).
inline void set_mtime(const fs::path& p, std::int64_t sec, std::int64_t nsec = 0) {
  ASSERT_TRUE(test_support::set_file_time(p, sec, nsec));
}

}  // namespace lw::media::testing
