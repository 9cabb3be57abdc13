#pragma once
// What the show computer drives and which plugin build runs on it, read from
// FPP's files on the box: the channel-output configuration, the header of
// the sequence being played, the board model and the plugin checkout's
// commit; and the pure builders of the checks "fpp.output", "fpp.audio" and
// "host.clock" and of the MultiSync peer counts.
//
// Readers only read and block (run them on the blocking pool); every failure
// is an absent result, never a log line. Every path is a parameter.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lw/fpp/report.hpp"

namespace lw::fpp {

inline constexpr std::string_view kDeviceTreeModel = "/proc/device-tree/model";
inline constexpr std::string_view kFppMediaDir = "/home/fpp/media";
inline constexpr std::string_view kFppPluginDir = "/home/fpp/media/plugins/fpp-Lumenweft";

struct OutputSummary {
  std::uint64_t channels = 0, e131_univ = 0, artnet_univ = 0, ddp = 0, net_other = 0, pixel_ports = 0, panels = 0,
                other = 0;
  friend bool operator==(const OutputSummary&, const OutputSummary&) = default;
};

struct SequenceHeader {
  std::uint32_t seq_channels = 0;  // channels per frame
  std::uint8_t seq_ms = 0;         // frame step
  friend bool operator==(const SequenceHeader&, const SequenceHeader&) = default;
};

struct ShowFiles {
  std::optional<OutputSummary> summary;
  std::optional<SequenceHeader> header;
};

struct PeerCounts {
  std::uint64_t peers = 0;    // distinct remote host names
  std::uint64_t remotes = 0;  // of them in remote mode
  friend bool operator==(const PeerCounts&, const PeerCounts&) = default;
};

// Whether the board model file names a Beagle board; unreadable: false.
bool read_board_model(const std::filesystem::path& model_file = std::filesystem::path(kDeviceTreeModel));

// The channel-output files of `config_dir`. A missing file is skipped; any
// other read failure or a file that is no JSON removes the whole summary;
// no file at all gives none.
std::optional<OutputSummary> read_channel_outputs(const std::filesystem::path& config_dir, bool beagle);

// The FSEQ header of `name` in `sequence_dir`; a name with "/" or ".." is
// refused before any file is opened.
std::optional<SequenceHeader> read_sequence_header(const std::filesystem::path& sequence_dir, std::string_view name);

// Board model, channel outputs of media/"config", and the header of the
// named sequence in media/"sequences".
ShowFiles read_show_files(const std::filesystem::path& media_dir, std::optional<std::string> sequence_name,
                          const std::filesystem::path& model_file = std::filesystem::path(kDeviceTreeModel));

// The commit the checkout's HEAD names (40 or 64 lowercase hex), through a
// loose ref or packed-refs; a branch name that could leave refs/heads is
// refused.
std::optional<std::string> read_git_head(const std::filesystem::path& checkout);

// 40 or 64 hex digits, lower-cased; else nothing.
std::optional<std::string> valid_commit(std::string_view text);
// The commit of the line of packed-refs naming `name` exactly.
std::optional<std::string> find_packed_ref(std::string_view text, std::string_view name);

std::optional<PlayerCheck> build_output_check(const std::optional<OutputSummary>& summary,
                                              const std::optional<SequenceHeader>& header,
                                              const std::optional<PeerCounts>& peers);

// From the text of fppd's /fppd/multiSyncSystems answer.
std::optional<PeerCounts> count_multisync_peers(std::string_view text);

std::optional<PlayerCheck> build_audio_check(const std::optional<std::string>& card_type,
                                             const std::optional<std::string>& output);

// The host clock's rate correction in ppm; the kernel's own flag is not read.
std::optional<PlayerCheck> build_clock_check(std::optional<double> rate_ppm);

}  // namespace lw::fpp
