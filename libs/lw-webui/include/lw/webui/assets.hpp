#pragma once
// The page's files, compiled into the program (generated from frontend/ at
// build time), and the router's fallback that serves them.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lw/webui/http.hpp"

namespace lw::webui {

struct Asset {
  std::string_view path;  // relative to the page root, "/" separated
  std::string_view data;
  std::string_view sha256;                  // hex digest of data (carried, not sent)
  std::optional<std::int64_t> created;      // seconds since the Unix epoch
  std::optional<std::int64_t> last_modified;
};

// The table compiled into this program, sorted by path (byte order). Empty in
// a build without page files.
std::span<const Asset> embedded_assets();

// The entry whose path equals `path` once every "\" is read as "/".
std::optional<Asset> lookup_asset(std::string_view path, std::span<const Asset> table = embedded_assets());

// The media type for a path's extension: html/htm, js, css, ico, json, png,
// svg, txt; application/octet-stream otherwise.
std::string_view media_type_for(std::string_view path);

// 200 with the file: its media type, and Cache-Control "public,
// max-age=31536000, immutable" for paths under "assets/" (their names carry a
// content hash), "no-cache" for the others.
Response asset_reply(std::string_view path, const Asset& asset);

// The fallback for every path the router does not list, whatever the method:
// the page at "/" (index.html), a file by its path, 404 "not found" for
// anything else and for every unknown "api/" path (never the page).
Response serve_asset(const Request& request, std::span<const Asset> table = embedded_assets());

}  // namespace lw::webui
