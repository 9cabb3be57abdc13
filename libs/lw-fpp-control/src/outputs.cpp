/*
 * Gathers what a player is set up to output and turns it into check records. Channel totals come
 * from the JSON files in the config folder, the sequence's size and step time from its file
 * header, and the peer counts from the MultiSync system list. The build functions then put these
 * optional parts into PlayerCheck values and return nothing when there is nothing to report.
 * Separately, read_git_head finds the commit a checkout is on by reading the files in .git
 * directly.
 */
#include "lw/fpp/outputs.hpp"

#include "box_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "lw/core/read_only_file.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/fpp/alsa.hpp"
#include "lw/fpp/records.hpp"
#include "lw/wire/parse.hpp"

namespace lw::fpp {

namespace fs = std::filesystem;
using wire::Value;

namespace {

// Limits both the bytes read from a config file and the elements parsed from it.
constexpr wire::ParseLimits kConfigLimits{.max_bytes = 16u << 20, .max_elements = 2'000'000};
constexpr std::uint64_t kRefFileCap = 4096;
constexpr std::uint64_t kPackedRefsCap = 1u << 20;

std::uint64_t add_count(std::uint64_t a, std::uint64_t b) {
  // Sums stop at the largest value instead of wrapping round. The test subtracts on the right
  // side, because a + b itself could already have overflowed.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  // The division finds an overflow before it happens, and the test for a == 0 keeps it from
  // dividing by zero.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::optional<std::int64_t> integer_value(const Value* v) { return lenient_integer(v, false); }

// At least `floor`, else `fallback`.
std::uint64_t count_or(const Value* v, std::int64_t floor, std::uint64_t fallback) {
  const auto n = integer_value(v);
  // `floor` must not be negative, or the cast would turn a negative number into a huge count. With
  // floor 1 and fallback 0, a count of -5 gives 0.
  return n && *n >= floor ? std::uint64_t(*n) : fallback;
}

bool is_enabled(const Value& entry) {
  const Value* e = entry.find("enabled");
  // An output without the field counts as enabled. A value that is neither a bool nor an integer,
  // such as a string, counts as disabled.
  if (e == nullptr) return true;
  if (e->is_bool()) return e->as_bool();
  if (e->is_number() && e->as_number().is_integer()) {
    const wire::Number& n = e->as_number();
    return n.kind() == wire::NumberKind::i64 || n.u64() != 0;
  }
  return false;
}

template <class F>
void for_each_enabled(const Value& file, F&& f) {
  const Value* outputs = file.find("channelOutputs");
  // A file without a list of outputs adds nothing and is not an error.
  if (outputs == nullptr || !outputs->is_array()) return;
  for (const Value& entry : outputs->as_array())
    if (entry.is_object() && is_enabled(entry)) f(entry);
}

template <class F>
void for_each_element(const Value& owner, std::string_view name, F&& f) {
  const Value* list = owner.find(name);
  if (list == nullptr || !list->is_array()) return;
  for (const Value& element : list->as_array()) f(element);
}

void count_universes(const Value& file, OutputSummary& s) {
  for_each_enabled(file, [&](const Value& entry) {
    for_each_element(entry, "universes", [&](const Value& u) {
      // Only an explicit 0 switches a universe off. A missing or unreadable "active" still counts.
      if (integer_value(u.find("active")) == 0) return;
      const std::uint64_t channels = count_or(u.find("channelCount"), 1, 0);
      // Anything below 2, or no value at all, means one universe.
      const std::uint64_t universes = count_or(u.find("universeCount"), 2, 1);
      const auto type = integer_value(u.find("type"));
      // For these types the channel count applies to each universe, so 510 channels over 4
      // universes add 4 to e131_univ and 2040 to the channels.
      if (type == 0 || type == 1) {
        s.e131_univ = add_count(s.e131_univ, universes);
        s.channels = add_count(s.channels, times(channels, universes));
      } else if (type == 2 || type == 3) {
        s.artnet_univ = add_count(s.artnet_univ, universes);
        s.channels = add_count(s.channels, times(channels, universes));
      } else if (type == 4 || type == 5) {
        // These types count as one output, and the universe count does not multiply their
        // channels.
        s.ddp = add_count(s.ddp, 1);
        s.channels = add_count(s.channels, channels);
      } else {
        s.net_other = add_count(s.net_other, 1);
        s.channels = add_count(s.channels, channels);
      }
    });
  });
}

void count_pixel_strings(const Value& file, OutputSummary& s) {
  for_each_enabled(file, [&](const Value& entry) {
    for_each_element(entry, "outputs", [&](const Value& port) {
      std::uint64_t pixels_on_port = 0;
      for_each_element(port, "virtualStrings", [&](const Value& vs) {
        const std::uint64_t pixels = count_or(vs.find("pixelCount"), 1, 0);
        std::uint64_t per_pixel = 3;
        // The channels per pixel are the length of the colour order, at most 4: 50 pixels with
        // "RGBW" make 200 channels. Without the field 3 is used, and with an empty text 1.
        if (const std::string* order = string_member(vs, "colorOrder"))
          per_pixel = order->empty() ? 1 : std::min<std::uint64_t>(order->size(), 4);
        s.channels = add_count(s.channels, times(pixels, per_pixel));
        pixels_on_port = add_count(pixels_on_port, pixels);
      });
      // A port counts once, however many virtual strings share it, and not at all when they hold
      // no pixels.
      if (pixels_on_port > 0) s.pixel_ports = add_count(s.pixel_ports, 1);
    });
  });
}

// The caller picks the field to count in through the member pointer, so panels and other outputs
// share this code.
void count_entries(const Value& file, OutputSummary& s, std::uint64_t OutputSummary::*counter) {
  for_each_enabled(file, [&](const Value& entry) {
    s.*counter = add_count(s.*counter, 1);
    // An entry without a positive channel count is still counted as an output, but adds no
    // channels.
    if (const auto n = integer_value(entry.find("channelCount")); n && *n > 0) s.channels = add_count(s.channels, std::uint64_t(*n));
  });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A branch name that stays inside refs/heads: its parts.
std::optional<std::vector<std::string>> branch_parts(std::string_view branch) {
  // The name comes from a file and is about to become a path, so anything that could lead out of
  // the folder is refused, starting with "..".
  if (branch.find("..") != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < branch.size();) {
    const core::Utf8Step step = core::next_utf8(branch, i);
    if (!step.valid) return std::nullopt;
    const char32_t cp = step.code_point;
    // Control characters are refused, and so are ':' and '\\', which have a meaning in paths on
    // some systems.
    if (cp <= 31 || (cp >= 127 && cp <= 159) || cp == ':' || cp == '\\') return std::nullopt;
    i += step.size;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = branch.find('/', start);
    std::string_view part = branch.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty parts come from a slash at the start, at the end or doubled, as in "a//b". "feature/x"
    // passes and gives the parts "feature" and "x".
    if (part.empty() || part.front() == '.') return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool read_board_model(const fs::path& model_file) {
  // A model file that cannot be read counts as not being a Beagle, which selects the
  // co-pixelStrings.json file.
  auto text = read_small_file(model_file, 4096);
  return text && text->find("Beagle") != std::string::npos;
}

std::optional<OutputSummary> read_channel_outputs(const fs::path& config_dir, bool beagle) {
  enum class Rule { universes, pixels, panels, other };
  const std::pair<const char*, Rule> files[] = {
      {"co-universes.json", Rule::universes},
      {beagle ? "co-bbbStrings.json" : "co-pixelStrings.json", Rule::pixels},
      {"channeloutputs.json", Rule::panels},
      {"co-other.json", Rule::other},
      {"co-pwm.json", Rule::other},
  };
  // The files add into one summary, so its channel total spans the different kinds of output.
  OutputSummary s;
  bool any = false;
  for (const auto& [name, rule] : files) {
    auto text = read_file_text(config_dir / name, kConfigLimits.max_bytes);
    if (!text) {
      // A missing file only means that this kind of output is not set up. Any other failure gives
      // up the whole summary, since a total that leaves out one file would look complete but be
      // too low.
      if (text.error() == std::errc::no_such_file_or_directory) continue;
      return std::nullopt;
    }
    auto json = wire::parse(*text, kConfigLimits);
    if (!json) return std::nullopt;
    any = true;
    switch (rule) {
      case Rule::universes:
        count_universes(*json, s);
        break;
      case Rule::pixels:
        count_pixel_strings(*json, s);
        break;
      case Rule::panels:
        count_entries(*json, s, &OutputSummary::panels);
        break;
      case Rule::other:
        count_entries(*json, s, &OutputSummary::other);
        break;
    }
  }
  // With no file found the answer is unknown, which is different from a summary with zero
  // channels.
  if (!any) return std::nullopt;
  return s;
}

std::optional<SequenceHeader> read_sequence_header(const fs::path& sequence_dir, std::string_view name) {
  // Only a plain file name is accepted, so the lookup stays directly in the sequence folder.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::nullopt;
  auto file = core::ReadOnlyFile::open(sequence_dir / std::string(name));
  if (!file) return std::nullopt;
  unsigned char head[32];
  // A file shorter than these 32 bytes is no usable sequence and ends here.
  if (file->read_exact_at(0, head, sizeof head)) return std::nullopt;
  if (head[0] != 'P' || head[1] != 'S' || head[2] != 'E' || head[3] != 'Q') return std::nullopt;
  // The channel count is stored lowest byte first: 00 02 00 00 reads as 512. The bytes are widened
  // before the shift, so that a high top byte does not run into the sign bit of an int.
  const std::uint32_t channels = std::uint32_t(head[10]) | std::uint32_t(head[11]) << 8 | std::uint32_t(head[12]) << 16 |
                                 std::uint32_t(head[13]) << 24;
  const std::uint8_t step = head[18];
  // A zero in either field makes the header unusable, so callers never see a zero channel count or
  // step time.
  if (channels == 0 || step == 0) return std::nullopt;
  return SequenceHeader{channels, step};
}

// The two parts are independent: either can be absent without affecting the other. The sequence
// header is looked up only when a name is given.
ShowFiles read_show_files(const fs::path& media_dir, std::optional<std::string> sequence_name, const fs::path& model_file) {
  ShowFiles out;
  out.summary = read_channel_outputs(media_dir / "config", read_board_model(model_file));
  if (sequence_name) out.header = read_sequence_header(media_dir / "sequences", *sequence_name);
  return out;
}

std::optional<std::string> valid_commit(std::string_view text) {
  // Git writes a full object name as 40 hex digits for SHA-1 or 64 for SHA-256. Shortened names
  // are refused.
  if (text.size() != 40 && text.size() != 64) return std::nullopt;
  for (char c : text)
    if (!is_hex(c)) return std::nullopt;
  return core::ascii_lower(text);
}

std::optional<std::string> find_packed_ref(std::string_view text, std::string_view name) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // Trimming also removes the carriage return of a file with CRLF line ends.
    std::string_view line = detail::trim_ascii_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // In packed-refs a '#' line is a header and a '^' line gives the object behind the tag above
    // it. Neither names a ref.
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    if (line.substr(blank + 1) != name) continue;
    // The first line with the right name decides, even if its hash turns out to be invalid.
    return valid_commit(line.substr(0, blank));
  }
  return std::nullopt;
}

std::optional<std::string> read_git_head(const fs::path& checkout) {
  const fs::path git = checkout / ".git";
  std::error_code ec;
  // In a linked worktree or a submodule .git is a file rather than a folder, and then no commit is
  // reported.
  if (!fs::is_directory(git, ec)) return std::nullopt;
  auto head_text = read_file_text(git / "HEAD", kRefFileCap);
  if (!head_text) return std::nullopt;
  const std::string_view head = detail::trim_ascii_space(*head_text);
  // Without "ref:" the head is detached and the file holds the commit itself.
  if (!head.starts_with("ref:")) return valid_commit(head);
  const std::string_view target = detail::trim_ascii_space(head.substr(4));
  constexpr std::string_view kHeads = "refs/heads/";
  // Only branches are followed. A ref elsewhere, or the bare prefix with no name after it, gives
  // nothing.
  if (!target.starts_with(kHeads) || target.size() == kHeads.size()) return std::nullopt;
  auto parts = branch_parts(target.substr(kHeads.size()));
  if (!parts) return std::nullopt;
  fs::path loose = git / "refs" / "heads";
  for (const std::string& part : *parts) loose /= part;
  // The branch's own file goes first, because Git lets it override an older entry in packed-refs.
  auto ref = read_file_text(loose, kRefFileCap);
  if (ref) return valid_commit(detail::trim_ascii_space(*ref));
  // Only a missing file leads on to packed-refs. After any other error the packed entry might be
  // outdated, so nothing is returned.
  if (ref.error() != std::errc::no_such_file_or_directory) return std::nullopt;
  auto packed = read_file_text(git / "packed-refs", kPackedRefsCap);
  if (!packed) return std::nullopt;
  // Packed entries carry the full name, so the search uses "refs/heads/main" and not just "main".
  return find_packed_ref(*packed, target);
}

std::optional<PlayerCheck> build_output_check(const std::optional<OutputSummary>& summary,
                                              const std::optional<SequenceHeader>& header,
                                              const std::optional<PeerCounts>& peers) {
  // One known part is enough for a check, and the detail map then holds only the keys of the parts
  // that are there.
  if (!summary && !header && !peers) return std::nullopt;
  PlayerCheck c{"fpp.output", "on", {}, {}};
  if (summary) {
    c.detail["channels"] = std::to_string(summary->channels);
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"e131_univ", summary->e131_univ}, {"artnet_univ", summary->artnet_univ}, {"ddp", summary->ddp},
        {"net_other", summary->net_other}, {"pixel_ports", summary->pixel_ports}, {"panels", summary->panels},
        {"other", summary->other}};
    for (const auto& [key, n] : counts)
      if (n != 0) c.detail[key] = std::to_string(n);
    // Only a summary that was read and has no channels turns the state to "off". Without a summary
    // it stays "on".
    if (summary->channels == 0) c.state = "off";
  }
  if (header) {
    c.detail["seq_channels"] = std::to_string(header->seq_channels);
    c.detail["seq_ms"] = std::to_string(header->seq_ms);
  }
  if (peers) {
    c.detail["peers"] = std::to_string(peers->peers);
    c.detail["remotes"] = std::to_string(peers->remotes);
  }
  return c;
}

std::optional<PeerCounts> count_multisync_peers(std::string_view text) {
  auto json = wire::parse(text, kFppAnswerLimits);
  if (!json) return std::nullopt;
  const Value* systems = json->find("systems");
  if (systems == nullptr || !systems->is_array()) return std::nullopt;
  auto is_local = [](const Value& s) {
    const auto local = integer_value(s.find("local"));
    return local && *local != 0;
  };
  std::vector<std::string> local_names;
  // The local names are collected in a pass of their own, because an entry for this host may come
  // earlier in the list than the one marked local.
  for (const Value& s : systems->as_array())
    if (const std::string* host = string_member(s, "hostname"); host && is_local(s)) local_names.push_back(*host);
  std::map<std::string, bool> remote_by_name;
  for (const Value& s : systems->as_array()) {
    if (is_local(s)) continue;
    const std::string* host = string_member(s, "hostname");
    // A system that carries a local host name is this player seen again, for instance on another
    // address, and is not a peer.
    if (host == nullptr || host->empty() || std::ranges::find(local_names, *host) != local_names.end()) continue;
    const std::string* mode = string_member(s, "fppModeString");
    const bool remote = mode != nullptr && core::ascii_iequals(*mode, "remote");
    // Entries with the same host name make one peer. The new flag starts as false, and one entry
    // in remote mode is enough to set it for good.
    bool& flag = remote_by_name[*host];
    flag = flag || remote;
  }
  PeerCounts out;
  out.peers = remote_by_name.size();
  for (const auto& [name, remote] : remote_by_name)
    if (remote) ++out.remotes;
  return out;
}

std::optional<PlayerCheck> build_audio_check(const std::optional<std::string>& card_type,
                                             const std::optional<std::string>& output) {
  // Without a card type, or with a blank one, there is no check at all rather than one with a
  // guessed state.
  if (!card_type) return std::nullopt;
  const std::string card = core::trim_white_space(*card_type);
  if (card.empty()) return std::nullopt;
  // The dummy card plays no sound, so it counts as off, whatever the case of the letters.
  PlayerCheck c{"fpp.audio", core::ascii_iequals(card, "dummy") ? "off" : "on", {}, {}};
  c.detail["card_type"] = truncate_chars(card, 128);
  const std::string out = output ? core::trim_white_space(*output) : std::string();
  // An absent output and a blank one are both shown as "default".
  c.detail["output"] = out.empty() ? std::string("default") : truncate_chars(out, 128);
  return c;
}

std::optional<PlayerCheck> build_clock_check(std::optional<double> rate_ppm) {
  // NaN and infinity are dropped, since they could not be shown as a meaningful rate.
  if (!rate_ppm || !std::isfinite(*rate_ppm)) return std::nullopt;
  // The state stays "unknown" because the measured rate is only passed on here and not judged.
  return PlayerCheck{"host.clock", "unknown", {{"host_rate_ppm", format_signed(*rate_ppm)}}, {}};
}

}  // namespace lw::fpp
