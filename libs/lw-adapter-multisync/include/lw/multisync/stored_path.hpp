#pragma once
// Paths as show files store them. They come from the computer the show was
// made on, usually Windows: separators of either kind, drive letters, UNC
// shares. The same rules apply on every platform, so a Windows path read on
// Linux splits the same way it would on Windows.
#include <string_view>
#include <vector>

namespace lw::multisync {

struct StoredSegment {
  std::string_view text;
  // One ordinary name: not ".", "..", a drive ("C:", "C:rest") or a part of
  // a UNC prefix (the server and share of "\\server\share\...").
  bool plain = false;

  friend bool operator==(const StoredSegment&, const StoredSegment&) = default;
};

struct StoredPath {
  // The text began with a separator (a root, or a UNC prefix).
  bool rooted = false;
  // Cut at "/" and "\"; empty pieces and "." left out, ".." kept. Views into
  // the text that was parsed.
  std::vector<StoredSegment> segments;

  friend bool operator==(const StoredPath&, const StoredPath&) = default;
};

StoredPath parse_stored_path(std::string_view text);

// Whether `segment` (no separators in it) is one ordinary name: not empty,
// not "." or "..", and not a drive prefix (an ASCII letter and ":").
bool is_plain_name(std::string_view segment);

// Component by component: "/" and "\" alike, repeated separators and "."
// ignored, letter case significant.
bool same_stored_path(std::string_view a, std::string_view b);

}  // namespace lw::multisync
