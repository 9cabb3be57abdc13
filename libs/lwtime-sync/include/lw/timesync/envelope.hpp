#pragma once
// The client-configuration envelope: the JSON document in which the service
// tells a client which sync endpoints to use and how to tune sync.
//
// Reading is strict: a document that breaks a rule is refused as a whole,
// with the reader's text and position. Every key may be left out; unknown
// keys are ignored at every level; a known key twice in one object refuses
// the document; integers must be written as integers (1.0 and 1e3 are not);
// every record may also be written as an array of its fields in order
// (missing trailing fields take the absent defaults, surplus ones refuse).
// The one lenient rule: an endpoint's "group" that is not an integer in
// 0..4294967295 reads as absent.
//
// Plain functions over values: no locks, no shared state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "lw/timesync/settings.hpp"
#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"

namespace lw::timesync {

struct Profile {
  std::optional<bool> prefer_webtransport;
  std::optional<std::uint64_t> calibration_round_gap_ms;
  std::optional<std::uint64_t> calibration_backoff_max_ms;
  std::optional<std::uint64_t> monitoring_interval_ms;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct SyncSection {
  std::vector<EnvelopeEndpoint> endpoints;  // the service's order; may be empty
  std::optional<Profile> profile;
  friend bool operator==(const SyncSection&, const SyncSection&) = default;
};

struct ConfigEnvelope {
  std::uint32_t v = 0;                 // format version; only 1 is accepted
  std::optional<std::uint64_t> ttl_s;  // refetch hint for the configuration plane
  std::optional<SyncSection> sync;
  friend bool operator==(const ConfigEnvelope&, const ConfigEnvelope&) = default;
};

// The one version this engine applies.
inline constexpr std::uint32_t supported_envelope_version = 1;

using EnvelopeError = wire::ReadError;

// What reading one envelope (or the cache file that wraps one) may cost: the
// configuration plane's 64 KiB body cap, and at most 8192 values (the
// largest envelope in use holds a few dozen).
inline constexpr wire::ParseLimits envelope_limits{.max_bytes = 65536, .max_elements = 8192};

// Reads one JSON document by the rules above, within envelope_limits.
[[nodiscard]] std::expected<ConfigEnvelope, EnvelopeError> read_config_envelope(std::string_view bytes);

// Applies a read envelope to `config`. Another version than 1 is logged
// (warn, lwtime_sync::envelope) and ignored: false, nothing changes. Version 1:
// a non-empty endpoint list replaces the configured one as given, present
// profile values overwrite their settings, then the nine clamps run; true.
bool apply_config_envelope(const ConfigEnvelope& envelope, EngineConfig& config);

// read_config_envelope then apply_config_envelope. On a read error `config`
// is untouched and the error goes back to the caller (which logs it).
[[nodiscard]] std::expected<bool, EnvelopeError> parse_config_envelope(std::string_view bytes, EngineConfig& config);

// The nine clamps alone, in their order (exposed for tests and callers that
// build settings by hand).
void clamp_settings(EngineConfig& config);

}  // namespace lw::timesync
