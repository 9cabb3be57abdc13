#pragma once
// The media name that an FSEQ sequence file (versions 1 and 2) stores in its
// header: a variable header "mf", or an extended-data block "ED" pointing at
// the name elsewhere in the file. The channel data is never read.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace lw::multisync {

struct FseqError {
  enum class Kind { Io, Magic, Version, HeaderLength, ExtendedMedia };
  Kind kind;
  // The display text, e.g. "unrecognized fseq file version: [3.0]".
  std::string text;
};

// The first non-empty media name in file order (trailing NULs removed,
// invalid UTF-8 replaced by U+FFFD, otherwise untrimmed), or nullopt when the
// file is a valid FSEQ file that names no media. Blocking; reads at most
// 65535 header bytes plus 65536 bytes of one extended block. Only regular
// files are opened (a FIFO or device named by a show is an Io error, never a
// wait). Writes no log lines.
std::expected<std::optional<std::string>, FseqError> read_fseq_media_name(const std::filesystem::path& path);

}  // namespace lw::multisync
