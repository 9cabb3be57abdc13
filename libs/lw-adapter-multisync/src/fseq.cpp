/*
 * Finds the media file name stored in the header of an FSEQ file. The fixed header is checked
 * first, then everything up to the channel data is loaded and its chain of variable headers is
 * walked until one gives a name that isn't empty. A valid file without a name is a success holding
 * nullopt, distinct from an error.
 */
#include "lw/multisync/fseq.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "lw/core/unicode.hpp"
#include "lw/core/read_only_file.hpp"

namespace lw::multisync {
namespace {

constexpr std::size_t kFixedHeader = 10;
// Limits the allocation, since the size comes from the file; a larger block is skipped, not
// reported.
constexpr std::uint32_t kMaxExtendedMedia = 65536;

// Little-endian whatever the host's order: bytes 34 12 (hex) give 0x1234.
std::uint16_t u16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) { return std::uint32_t(u16(p)) | (std::uint32_t(u16(p + 2)) << 16); }
std::uint64_t u64(const unsigned char* p) { return std::uint64_t(u32(p)) | (std::uint64_t(u32(p + 4)) << 32); }

// The bytes as a quoted text with quotes, backslashes and control characters
// escaped, so a garbage magic is readable in a log line.
std::string debug_quoted(const unsigned char* bytes, std::size_t size) {
  std::string out;
  core::append_debug_quoted(out, core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes), size)));
  return out;
}

// The media name of an "mf" payload: nothing when it is empty after the
// trailing NULs are removed.
std::optional<std::string> media_name(const unsigned char* payload, std::size_t size) {
  std::string text = core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload), size));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

FseqError io_error(const std::string& text) { return {FseqError::Kind::Io, "error reading fseq header: " + text}; }

}  // namespace

std::expected<std::optional<std::string>, FseqError> read_fseq_media_name(const std::filesystem::path& path) {
  const auto file = core::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(io_error(file.error().text));

  std::vector<unsigned char> header(kFixedHeader);
  if (auto e = file->read_exact_at(0, header.data(), kFixedHeader)) return std::unexpected(io_error(e->text));

  if ((header[0] != 'P' && header[0] != 'F') || header[1] != 'S' || header[2] != 'E' || header[3] != 'Q')
    return std::unexpected(
        FseqError{FseqError::Kind::Magic, "invalid fseq file magic: " + debug_quoted(header.data(), 4)});
  const unsigned major = header[7], minor = header[6];
  if (major != 1 && major != 2)
    return std::unexpected(FseqError{FseqError::Kind::Version, "unrecognized fseq file version: [" +
                                                                   std::to_string(major) + "." +
                                                                   std::to_string(minor) + "]"});
  const std::size_t data_offset = u16(&header[4]);
  const std::size_t var_offset = u16(&header[8]);
  // Passing this also means data_offset is at least 10, so the resize below keeps the fixed header
  // and the subtraction can't wrap.
  if (var_offset < kFixedHeader || var_offset > data_offset)
    return std::unexpected(FseqError{FseqError::Kind::HeaderLength,
                                     "invalid fseq header length " + std::to_string(var_offset) +
                                         " (channel data at " + std::to_string(data_offset) + ")"});

  header.resize(data_offset);
  if (data_offset > kFixedHeader)
    if (auto e = file->read_exact_at(kFixedHeader, header.data() + kFixedHeader, data_offset - kFixedHeader))
      return std::unexpected(io_error(e->text));

  std::size_t t = var_offset;
  while (t + 4 < data_offset) {
    // The length counts its own two bytes and the two of the code: at t = 10, a length of 20 means
    // 16 payload bytes and a next header at 30.
    const std::size_t length = u16(&header[t]);
    if (length < 5) {
      t += 4;  // an empty header: step over its length and code
      continue;
    }
    if (t + length > data_offset) break;  // a broken chain: no name
    const unsigned char* code = &header[t + 2];
    const unsigned char* payload = &header[t + 4];
    const std::size_t payload_size = length - 4;
    // Moved on before the payload is looked at, so that each `continue` below lands on the next
    // header.
    t += length;

    if (code[0] == 'E' && code[1] == 'D') {
      // An "ED" payload points elsewhere in the file: two code bytes, an eight-byte offset and a
      // four-byte size, 14 in all. A failed read there ends the search with an error, even if a
      // later header holds a name.
      if (payload_size < 14 || payload[0] != 'm' || payload[1] != 'f') continue;
      const std::uint64_t offset = u64(payload + 2);
      const std::uint32_t size = u32(payload + 10);
      if (size == 0 || size > kMaxExtendedMedia) continue;
      std::vector<unsigned char> block(size);
      if (auto e = file->read_exact_at(offset, block.data(), size))
        return std::unexpected(
            FseqError{FseqError::Kind::ExtendedMedia, "error reading fseq extended media header: " + e->text});
      if (auto name = media_name(block.data(), block.size())) return name;
    } else if (code[0] == 'm' && code[1] == 'f') {
      if (auto name = media_name(payload, payload_size)) return name;
    }
  }
  return std::optional<std::string>{};
}

}  // namespace lw::multisync
