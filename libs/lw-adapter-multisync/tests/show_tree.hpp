#pragma once
// Temporary show trees for the show-file tests: a root folder holding the
// show folder "show" and the media folder "media".
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lw/multisync/show_media.hpp"

#include "lw/test_support/temp_dir.hpp"

namespace lw::multisync::test {

class ShowTree {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path show() const { return root() / "show"; }
  std::filesystem::path media() const { return root() / "media"; }

  // Creates the file (and its folders) under the root.
  std::filesystem::path file(const std::filesystem::path& relative, std::string_view content = "x") const {
    const auto p = root() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path folder(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(root() / relative);
    return root() / relative;
  }

 private:
  test_support::TempDir dir_;
};

// Replaces every "{root}" in `text` with the root's path.
inline std::string with_root(std::string text, const std::filesystem::path& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
    text.replace(at, 6, root.string());
  return text;
}

// The names of a show media list, in order.
inline std::vector<std::string> names(const ShowMediaList& list) {
  std::vector<std::string> out;
  for (const ShowMediaFile& f : list) out.push_back(f.name);
  return out;
}

}  // namespace lw::multisync::test
