#pragma once
// The data captured from real peers, under tests/fixtures (LW_FIXTURES_DIR;
// its README.md says where each file came from). A missing file fails the
// test that needs it with the file's path: a test must never run, and pass,
// on no data.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lw::test_support {

// LW_FIXTURES_DIR / `relative` ("fpp-9.5.3/multisync-sync-packets.txt");
// throws std::runtime_error naming the path when no such file is there.
inline std::filesystem::path fixture_path(const std::filesystem::path& relative) {
  std::filesystem::path path = std::filesystem::path(LW_FIXTURES_DIR) / relative;
  if (!std::filesystem::is_regular_file(path))
    throw std::runtime_error("fixture missing: " + path.string() + " (see tests/fixtures/README.md)");
  return path;
}

// The whole content of the fixture `relative`, byte for byte; throws
// std::runtime_error when it is missing or cannot be read.
inline std::string read_fixture(const std::filesystem::path& relative) {
  const std::filesystem::path path = fixture_path(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fixture unreadable: " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace lw::test_support
