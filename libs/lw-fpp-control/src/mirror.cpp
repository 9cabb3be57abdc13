/*
 * Fetches FPP's report on a pending playlist insert and turns its JSON into a PendingMirror. The
 * text goes through strict field readers first, then the state and resolution words become enum
 * values by their place in the word tables. A word or version this code does not know still gives
 * a result, but one marked as not understood and with unresolved confidence.
 */
#include "lw/fpp/mirror.hpp"

#include <array>
#include <utility>

#include "lw/wire/parse.hpp"
#include "lw/wire/record.hpp"

namespace lw::fpp {
namespace {

using wire::ReadResult;
using wire::RecordReader;
using wire::Value;

constexpr wire::ParseLimits kMirrorLimits{.max_bytes = 64u << 10, .max_elements = 4096};
// The order is that of MirrorState, because the index found here is cast straight to the enum.
// Moving or inserting a word without the same change in the enum would give wrong states.
constexpr std::array<std::string_view, 5> kMirrorStateWords{"empty", "announced", "pending", "awaiting_start",
                                                            "unresolved_pending"};
// Same order as the words above, with one more name at index 5 for the Unknown state.
constexpr std::array<std::string_view, 6> kMirrorStateNames{"Empty",         "Announced",         "Pending",
                                                            "AwaitingStart", "UnresolvedPending", "Unknown"};
// The order has to follow ResolutionKind in the same way. A word outside the table gives index 4,
// its Unknown.
constexpr std::array<std::string_view, 4> kResolutionWords{"immediate_played", "consumed", "superseded", "unresolved"};

// The index of `word` in `words`, or words.size() (the Unknown member).
template <std::size_t N>
std::size_t mirror_word_index(const std::array<std::string_view, N>& words, std::string_view word) {
  std::size_t i = 0;
  while (i < N && words[i] != word) ++i;
  return i;
}

ReadResult<Announcement> read_announcement(const Value& v) {
  Announcement out;
  auto r = RecordReader("Announcement")
               .required("playlist", out.playlist)
               .required("position", out.position)
               .required("end_position", out.end_position)
               .required("immediate", out.immediate)
               .required("announced_at_ms", out.announced_at_ms)
               .required("seq", out.seq)
               .read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Holds the resolution word as text until parse_pending_insert_mirror has turned it into a kind,
// so that an unfamiliar word does not fail the read.
struct RawResolution {
  std::string resolution;
  std::int64_t resolved_at_ms = 0;
  Announcement announcement;
};

ReadResult<RawResolution> read_raw_resolution(const Value& v) {
  RawResolution out;
  auto r = RecordReader("RawResolution")
               .required("resolution", out.resolution)
               .required("resolved_at_ms", out.resolved_at_ms)
               .required("announcement", out.announcement, read_announcement)
               .read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::string_view mirror_state_name(MirrorState state) noexcept {
  return kMirrorStateNames[static_cast<std::size_t>(state)];
}

std::string_view mirror_confidence_name(MirrorConfidence confidence) noexcept {
  return confidence == MirrorConfidence::Exact ? "Exact" : "Unresolved";
}

// Nothing is returned for malformed JSON or a missing required field. Unknown words are not a
// failure here, so callers have to check `understood` before they rely on the state.
std::optional<PendingMirror> parse_pending_insert_mirror(std::string_view text) {
  auto value = wire::parse(text, kMirrorLimits);
  if (!value) return std::nullopt;
  PendingMirror out;
  std::uint32_t version = 0;
  std::string state;
  std::string confidence;
  std::optional<RawResolution> resolution;
  auto r = RecordReader("RawMirror")
               .required("mirror_version", version)
               .required("mirror_epoch_ms", out.mirror_epoch_ms)
               .required("uptime_ms", out.uptime_ms)
               .required("announcement_seq", out.announcement_seq)
               .required("state", state)
               .required("mirror_confidence", confidence)
               .optional("pending", out.pending, read_announcement)
               .optional("last_resolution", resolution, read_raw_resolution)
               .read(*value);
  if (!r) return std::nullopt;
  // "pending" is at index 2 and becomes the third state, while an unlisted word gives 5, which is
  // Unknown.
  out.state = static_cast<MirrorState>(mirror_word_index(kMirrorStateWords, state));
  if (resolution) {
    out.last_resolution = MirrorResolution{
        .announcement = std::move(resolution->announcement),
        .resolved_at_ms = resolution->resolved_at_ms,
        .kind = static_cast<ResolutionKind>(mirror_word_index(kResolutionWords, resolution->resolution))};
  }
  // One unfamiliar part is enough to make the whole report not understood. An absent last
  // resolution does no harm.
  out.understood = version <= 1 && out.state != MirrorState::Unknown &&
                   (!out.last_resolution || out.last_resolution->kind != ResolutionKind::Unknown);
  // The word "exact" counts only in a report that was understood. Any other word lowers the
  // confidence to Unresolved.
  out.confidence = out.understood && confidence == "exact" ? MirrorConfidence::Exact : MirrorConfidence::Unresolved;
  return out;
}

boost::asio::awaitable<std::optional<PendingMirror>> read_pending_insert_mirror(FppClientPtr client) {
  auto request = fetch_fpp_text(std::move(client), std::string(kPendingInsertMirrorPath));
  FppResult<std::string> body = co_await std::move(request);
  // A failed fetch and an unusable body look the same to the caller.
  if (!body) co_return std::nullopt;
  co_return parse_pending_insert_mirror(*body);
}

}  // namespace lw::fpp
