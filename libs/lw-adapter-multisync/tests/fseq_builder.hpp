#pragma once
// Writes FSEQ files from the public layout of versions 1 and 2, for tests:
// fixed header, v2 compression-block and sparse-range tables, variable
// headers, padding up to the channel data, the channel data and a tail (where
// extended-data blocks point).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace lw::multisync::test {

struct VarHeader {
  std::string code;  // two letters
  std::string payload;
  std::optional<std::uint16_t> length;  // the length field when it must lie
};

inline std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
inline std::string le64(std::uint64_t v) { return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32)); }

// An "ED" payload pointing at `size` bytes at `offset`.
inline std::string ed_payload(std::uint64_t offset, std::uint32_t size, std::string extra = {}) {
  return "mf" + le64(offset) + le32(size) + extra;
}

struct FseqBuilder {
  std::string magic = "PSEQ";
  std::uint8_t major = 2, minor = 0;
  std::uint32_t channels = 8, frames = 2;
  std::uint8_t compression_blocks = 0, sparse_ranges = 0;  // version 2 tables
  std::vector<VarHeader> headers;
  std::size_t padding = 0;  // zero bytes between the variable headers and the channel data
  std::optional<std::uint16_t> var_offset, data_offset;  // lie in the fixed header
  std::string tail;

  std::size_t fixed_size() const {
    return major == 1 ? 28 : 32 + std::size_t(compression_blocks) * 8 + std::size_t(sparse_ranges) * 6;
  }
  std::string variable_headers() const {
    std::string out;
    for (const VarHeader& h : headers)
      out += le16(h.length.value_or(std::uint16_t(h.payload.size() + 4))) + h.code + h.payload;
    return out;
  }
  std::size_t real_data_offset() const { return fixed_size() + variable_headers().size() + padding; }
  std::size_t tail_offset() const { return real_data_offset() + std::size_t(channels) * frames; }

  std::string bytes() const {
    const std::string vars = variable_headers();
    const std::uint16_t data = data_offset.value_or(std::uint16_t(real_data_offset()));
    std::string h = magic + le16(data) + char(minor) + char(major) +
                    le16(var_offset.value_or(std::uint16_t(fixed_size()))) + le32(channels) + le32(frames);
    if (major == 1) {
      h += le16(50) + le16(1) + le16(512) + char(1) + char(0) + le16(0);  // step ms, universes, gamma, colour
    } else {
      h += std::string{char(50), char(0), char(0), char(compression_blocks), char(sparse_ranges), char(0)} + le64(42);
      for (int i = 0; i < compression_blocks; ++i) h += le32(i) + le32(0);
      for (int i = 0; i < sparse_ranges; ++i) h += std::string("\x01\x00\x00", 3) + std::string("\x08\x00\x00", 3);
    }
    return h + vars + std::string(padding, '\0') + std::string(std::size_t(channels) * frames, '\x7f') + tail;
  }

  void write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes();
  }
};

// A version 2 file naming `media` in an "mf" header, NUL-terminated as xLights writes it.
inline FseqBuilder fseq_naming(const std::string& media) {
  FseqBuilder b;
  b.headers.push_back({"mf", media + std::string(1, '\0')});
  b.headers.push_back({"sp", std::string("xLights 2024.01") + '\0'});
  b.padding = 3;
  return b;
}

}  // namespace lw::multisync::test
