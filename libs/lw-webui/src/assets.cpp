/*
 * Answers requests for the page's static files from an in-memory table the caller passes in. The
 * request path, stripped of leading slashes, becomes the key of a binary search, and the entry
 * found is wrapped in a 200 response whose content type follows from the extension. No state is
 * kept between calls.
 */
#include "lw/webui/assets.hpp"

#include <algorithm>
#include <string>

namespace lw::webui {

// The table must be sorted by path in byte order, with forward slashes; otherwise the binary
// search can miss entries that exist.
std::optional<Asset> lookup_asset(std::string_view path, std::span<const Asset> table) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Asset& a, const std::string& k) { return a.path < std::string_view(k); });
  // The search stops at the first path not less than the key, so a missing "b.js" may land on
  // "c.js"; only equality is a hit.
  if (it == table.end() || it->path != key) return std::nullopt;
  return *it;
}

std::string_view media_type_for(std::string_view path) {
  std::string_view last = path.substr(path.find_last_of("/\\") == std::string_view::npos
                                          ? 0
                                          : path.find_last_of("/\\") + 1);
  // Only the last segment is searched, so "v1.2/readme" has no extension, while "app.min.js" gives
  // "js".
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},      {"js", "text/javascript"},
      {"css", "text/css"},          {"ico", "image/x-icon"},   {"json", "application/json"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},  {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

Response asset_reply(std::string_view path, const Asset& asset) {
  Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", std::string(media_type_for(path))});
  // The table entry's own path decides, so "assets\\x.js" is cached like "assets/x.js".
  r.headers.push_back({"Cache-Control", asset.path.starts_with("assets/") ? "public, max-age=31536000, immutable"
                                                                    : "no-cache"});
  r.body.assign(asset.data);
  return r;
}

Response serve_asset(const Request& request, std::span<const Asset> table) {
  std::string_view path = request.path();
  while (path.starts_with('/')) path.remove_prefix(1);
  // "/api/x" ends here without a lookup; "/api", lacking the second slash, is looked up as a file.
  if (path.size() > 3 && path.starts_with("api/")) return text_response(404, "not found");
  if (path.empty()) path = "index.html";
  std::optional<Asset> asset = lookup_asset(path, table);
  if (!asset) {
    if (path == "index.html")
      return text_response(404, "UI bundle missing from build (see libs/lw-webui/frontend/README.md)");
    return text_response(404, "not found");
  }
  return asset_reply(path, *asset);
}

}  // namespace lw::webui
