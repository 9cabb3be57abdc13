#pragma once
// Test-side reading of a support bundle: gunzip with zlib's inflate and a
// ustar reader written against the format, independent of the writer.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace lw::webui::testing {

// The decompressed bytes; none when the data is not one whole gzip stream.
inline std::optional<std::string> gunzip(std::string_view gz) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  std::array<unsigned char, 65536> chunk{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_out = chunk.data();
    s.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - s.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

struct TarMember {
  std::string name;
  std::uint64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
  char type = 0;
  std::string magic_version;  // the 8 bytes at 257
  std::string uname, gname;
  bool checksum_ok = false;
  std::string data;
};

inline std::uint64_t tar_octal(std::string_view field) {
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

inline std::string tar_text(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The members of a ustar archive; `end_ok` tells whether it ends with exactly
// two zero blocks.
inline std::vector<TarMember> read_tar(std::string_view tar, bool& end_ok) {
  std::vector<TarMember> members;
  std::size_t at = 0;
  end_ok = false;
  while (at + 512 <= tar.size()) {
    const std::string_view h = tar.substr(at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) {
      end_ok = tar.size() == at + 1024 && tar.substr(at).find_first_not_of('\0') == std::string_view::npos;
      break;
    }
    TarMember m;
    m.name = tar_text(h.substr(0, 100));
    m.mode = tar_octal(h.substr(100, 8));
    m.uid = tar_octal(h.substr(108, 8));
    m.gid = tar_octal(h.substr(116, 8));
    m.size = tar_octal(h.substr(124, 12));
    m.mtime = tar_octal(h.substr(136, 12));
    m.type = h[156];
    m.magic_version = std::string(h.substr(257, 8));
    m.uname = tar_text(h.substr(265, 32));
    m.gname = tar_text(h.substr(297, 32));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    m.checksum_ok = sum == tar_octal(h.substr(148, 8));
    if (m.size > tar.size() - at - 512) break;  // runs past the end: not a whole archive
    const auto size = static_cast<std::size_t>(m.size);
    m.data = std::string(tar.substr(at + 512, size));
    at += 512 + (size + 511) / 512 * 512;
    members.push_back(std::move(m));
  }
  return members;
}

// The archive inside a bundle; fails the test when it does not unpack.
inline std::vector<TarMember> unpack_bundle(std::string_view gz) {
  auto tar = gunzip(gz);
  EXPECT_TRUE(tar.has_value()) << "not one gzip stream";
  if (!tar) return {};
  bool end_ok = false;
  auto members = read_tar(*tar, end_ok);
  EXPECT_TRUE(end_ok) << "archive does not end with two zero blocks";
  return members;
}

inline const TarMember* find_member(const std::vector<TarMember>& members, std::string_view name) {
  for (const TarMember& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace lw::webui::testing
