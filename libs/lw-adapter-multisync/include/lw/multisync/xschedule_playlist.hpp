#pragma once
// xSchedule's playlists (the file "xlights.xschedule" in the show folder),
// read with a small tolerant scanner rather than an XML parser: what matters
// are the steps of each playlist and their sequence and audio items.
//
// Everything here is blocking and keeps no state between calls; run it in
// the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lw/multisync/show_media.hpp"
#include "lw/multisync/show_paths.hpp"

namespace lw::multisync {

// A PLIFSEQ or PLIFSEQVideo element.
struct XScheduleSequence {
  std::string fseq_file;
  std::optional<std::string> audio_file;  // set only when not blank

  friend bool operator==(const XScheduleSequence&, const XScheduleSequence&) = default;
};

// A PLIAudio element.
struct XScheduleAudio {
  std::string audio_file;

  friend bool operator==(const XScheduleAudio&, const XScheduleAudio&) = default;
};

using XScheduleItem = std::variant<XScheduleSequence, XScheduleAudio>;

struct XScheduleStep {
  std::string playlist;  // Name of the enclosing PlayList
  std::string label;     // the step's Name, else derived from its first item, else "<unnamed>"
  std::vector<XScheduleItem> items;  // never empty

  friend bool operator==(const XScheduleStep&, const XScheduleStep&) = default;
};

// (playlist, label) -> base name of the first audio file of a step that only
// plays audio (xSchedule sends no sync packets for such a step).
struct StepKeyHash {
  std::size_t operator()(const std::pair<std::string, std::string>& k) const noexcept;
};
using AudioOnlySteps = std::unordered_map<std::pair<std::string, std::string>, std::string, StepKeyHash>;
// Base name of a sequence's FSEQ file -> base name of the audio file its
// playlist item plays instead of the sequence's own media.
using AudioOverrides = std::unordered_map<std::string, std::string>;

// The largest playlist file read (64 MiB); a longer one is refused.
inline constexpr std::uint64_t kMaxPlaylistFileBytes = 64ull << 20;

// The steps of the show folder's playlists; nullopt when the file cannot be
// read (silently when it does not exist, otherwise with a warning).
std::optional<std::vector<XScheduleStep>> read_xschedule_playlists(const std::filesystem::path& show_folder);

// Never fails: malformed input ends the scan or is ignored.
std::vector<XScheduleStep> parse_xschedule_xml(std::string_view text);

// The decoded value of the first attribute named `name` in a tag's attribute
// text, or nullopt when it is absent (or when the text stops making sense
// before it).
std::optional<std::string> decode_xml_attribute(std::string_view attributes, std::string_view name);

AudioOnlySteps collect_audio_only_steps(std::span<const XScheduleStep> steps);
AudioOverrides collect_audio_overrides(std::span<const XScheduleStep> steps);

// The media files the steps play, found on disk through a show-folder search
// (one per call), at most one per name. Only media files by extension are
// listed.
ShowMediaList resolve_audio_steps(std::span<const XScheduleStep> steps,
                                  const std::optional<std::filesystem::path>& show_folder,
                                  std::span<const std::filesystem::path> media_folders,
                                  const ShowIndexSettings& settings = {});

}  // namespace lw::multisync
