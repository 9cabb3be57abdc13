#pragma once
// A fresh folder of its own under the system's temporary folder (mkdtemp:
// unique, mode 0700), removed with its content when the object goes.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lw::test_support {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Under `base` instead: a test that needs every folder above its files to
  // be writable by nobody but root and the user (what may be run is checked
  // up to the root) makes it in the current folder, the build's, since the
  // system's temporary folder is open to all.
  explicit TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "lw-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace lw::test_support
