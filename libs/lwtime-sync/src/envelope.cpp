/*
 * Reads the client-config document and merges it into an EngineConfig. read_config_envelope parses
 * the bytes under envelope_limits and passes the value down through one reader per record, from
 * the envelope to its sync section to the endpoints and profile. apply_config_envelope checks the
 * version, copies over what the document supplies and clamps the numeric settings.
 * parse_config_envelope chains the two, so a read error leaves the config unchanged.
 */
#include "lw/timesync/envelope.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "lw/log/log.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/value.hpp"

namespace lw::timesync {
namespace {

constexpr std::string_view envelope_log_target = "lwtime_sync::envelope";

using wire::ReadResult;
using wire::RecordReader;
using wire::Value;

// "group" never refuses the document: an older or newer service may send
// tiers in another shape, and an endpoint without a tier still works.
std::optional<std::uint32_t> lenient_group(const std::optional<Value>& raw) {
  if (!raw || !raw->is_number()) return std::nullopt;
  const wire::Number& n = raw->as_number();
  // Negative or fractional numbers are of another kind and count as no group.
  if (n.kind() != wire::NumberKind::u64) return std::nullopt;
  const std::uint64_t value = n.u64();
  // Refused rather than cast, since 4294967296 would wrap to group 0.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

ReadResult<EnvelopeEndpoint> read_endpoint(const Value& v) {
  EnvelopeEndpoint e;
  // Read as a raw Value first, so that a group of an unexpected type reaches lenient_group instead
  // of failing the record.
  std::optional<Value> group;
  auto done = RecordReader("EnvelopeEndpoint")
                  .defaulted("id", e.id)
                  .optional("wt", e.wt)
                  .optional("ws", e.ws)
                  .defaulted("weight", e.weight)
                  .optional("group", group)
                  .array_form(0)
                  .read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  e.group = lenient_group(group);
  return e;
}

// An absent field stays empty, which lets apply_config_envelope tell "not given" from a value and
// keep the current setting.
ReadResult<Profile> read_profile(const Value& v) {
  Profile p;
  auto done = RecordReader("Profile")
                  .optional("prefer_webtransport", p.prefer_webtransport)
                  .optional("calibration_round_gap_ms", p.calibration_round_gap_ms)
                  .optional("calibration_backoff_max_ms", p.calibration_backoff_max_ms)
                  .optional("monitoring_interval_ms", p.monitoring_interval_ms)
                  .array_form(0)
                  .read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

ReadResult<SyncSection> read_sync_section(const Value& v) {
  SyncSection s;
  auto done = RecordReader("SyncSection")
                  .defaulted("endpoints", s.endpoints,
                             [](const Value& list) { return wire::read_list(list, read_endpoint); })
                  .optional("profile", s.profile, read_profile)
                  .array_form(0)
                  .read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

// The version is only stored here; apply_config_envelope decides whether it is supported.
ReadResult<ConfigEnvelope> read_envelope_value(const Value& v) {
  ConfigEnvelope e;
  auto done = RecordReader("ConfigEnvelope")
                  .defaulted("v", e.v)
                  .optional("ttl_s", e.ttl_s)
                  .optional("sync", e.sync, read_sync_section)
                  .array_form(0)
                  .read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  return e;
}

void clamp(std::uint64_t& value, std::uint64_t low, std::uint64_t high) { value = std::clamp(value, low, high); }

}  // namespace

std::expected<ConfigEnvelope, EnvelopeError> read_config_envelope(std::string_view bytes) {
  auto value = wire::parse(bytes, envelope_limits);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_envelope_value(*value);
}

void clamp_settings(EngineConfig& config) {
  clamp(config.calibration_round_gap_ms, 10, 5000);
  // Must follow the gap's own clamp, because the clamped gap is the lower bound here. A gap of
  // 8000 becomes 5000, and a backoff of 100 is then raised to 5000. Since the gap ends at 5000 or
  // less, the lower bound stays below 30000, as std::clamp requires.
  clamp(config.calibration_backoff_max_ms, config.calibration_round_gap_ms, 30000);
  clamp(config.monitoring_interval_ms, 1000, 60000);
  clamp(config.probe_timeout_cap_ms, 250, 30000);
  clamp(config.connect_timeout_ms, 1000, 15000);
  clamp(config.samples_per_round_wt, 1, 32);
  clamp(config.samples_per_round_ws, 1, 32);
  clamp(config.connect_race_stagger_ms, 50, 5000);
}

bool apply_config_envelope(const ConfigEnvelope& envelope, EngineConfig& config) {
  // Checked before anything is written: an unsupported version leaves the config untouched, not
  // even clamped.
  if (envelope.v != supported_envelope_version) {
    log::warn(envelope_log_target, "ignoring client-config envelope: unsupported version " + std::to_string(envelope.v) +
                              " (engine supports " + std::to_string(supported_envelope_version) + ")");
    return false;
  }
  if (envelope.sync) {
    const SyncSection& sync = *envelope.sync;
    // An empty or absent list keeps the endpoints the config has; a filled one replaces them
    // whole, without merging.
    if (!sync.endpoints.empty()) {
      config.endpoints = sync.endpoints;
      if (log::enabled(log::Level::debug, envelope_log_target)) {
        log::debug(envelope_log_target, "client-config envelope: " + std::to_string(sync.endpoints.size()) +
                                   " endpoint(s) parsed (namespace filter + final tier applied downstream)");
      }
    }
    if (sync.profile) {
      const Profile& p = *sync.profile;
      if (p.prefer_webtransport) config.prefer_webtransport = *p.prefer_webtransport;
      if (p.calibration_round_gap_ms) config.calibration_round_gap_ms = *p.calibration_round_gap_ms;
      if (p.calibration_backoff_max_ms) config.calibration_backoff_max_ms = *p.calibration_backoff_max_ms;
      if (p.monitoring_interval_ms) config.monitoring_interval_ms = *p.monitoring_interval_ms;
    }
  }
  // Runs even when the envelope has no sync section, so out-of-range values the config already
  // held are corrected too.
  clamp_settings(config);
  return true;
}

// Has three outcomes: an error when the bytes cannot be read, false for an unsupported version,
// and true once the envelope is applied.
std::expected<bool, EnvelopeError> parse_config_envelope(std::string_view bytes, EngineConfig& config) {
  auto envelope = read_config_envelope(bytes);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return apply_config_envelope(*envelope, config);
}

}  // namespace lw::timesync
