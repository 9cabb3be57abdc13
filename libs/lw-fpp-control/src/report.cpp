/*
 * Builds the player report and writes it as JSON. ReportState stores each part as it arrives, but
 * there is no report until apply_multisync makes the first one; until then the setters and
 * upsert_check store their part and return nullopt. After that, each of them returns the whole
 * report when its part changed it, and nullopt otherwise. The checks list begins with the
 * multisync check, followed by the kept checks in key order, and upsert_check relies on that
 * layout.
 */
#include "lw/fpp/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lw/core/text.hpp"
#include "lw/fpp/multisync.hpp"

namespace lw::fpp {

// Counts characters, not bytes, and steps by whole UTF-8 sequences so that the cut does not split
// one. With "aéb" and n = 2 the result is "aé", three bytes long. Text shorter than n characters
// comes back whole.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < n && at < text.size(); ++taken) at += core::next_utf8(text, at).size;
  return std::string(text.substr(0, at));
}

namespace {
std::string print_rounded(double rounded, const char* format) {
  if (rounded == 0.0) rounded = 0.0;  // a negative zero prints as zero
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, rounded);
  return buffer;
}
}  // namespace

// nearbyint follows the current rounding mode, by default ties to even, so 2.5 gives "2".
// format_signed rounds ties away from zero, so 2.5 gives "+3", and -0.4 gives "+0".
std::string format_no_decimals(double value) { return print_rounded(std::nearbyint(value), "%.0f"); }

std::string format_signed(double value) { return print_rounded(std::round(value), "%+.0f"); }

void write_json(wire::Writer& w, const PlatformInfo& platform) {
  w.begin_object();
  w.member("name", platform.name);
  w.member("model", platform.model);
  w.member("os", platform.os);
  w.further_members(platform.further);
  w.end_object();
}

void write_json(wire::Writer& w, const PluginInfo& plugin) {
  w.begin_object();
  w.member("commit", plugin.commit);
  w.further_members(plugin.further);
  w.end_object();
}

void write_json(wire::Writer& w, const PlayerCheck& check) {
  w.begin_object();
  w.member("key", check.key);
  w.member("state", check.state);
  if (!check.detail.empty()) {
    w.key("detail");
    w.begin_object();
    for (const auto& [k, v] : check.detail) w.member(k, v);
    w.end_object();
  }
  w.further_members(check.further);
  w.end_object();
}

void write_json(wire::Writer& w, const PlayerReport& r) {
  w.begin_object();
  w.member("v", r.v);
  w.member("player", config::wire_word(r.player));
  w.member("player_version", r.player_version);
  w.member("connector_version", r.connector_version);
  if (r.platform) {
    w.key("platform");
    write_json(w, *r.platform);
  }
  if (r.plugin) {
    w.key("plugin");
    write_json(w, *r.plugin);
  }
  w.key("checks");
  w.begin_array();
  for (const PlayerCheck& c : r.checks) write_json(w, c);
  w.end_array();
  w.further_members(r.further);
  w.end_object();
}

std::string to_json(const PlayerReport& report) {
  wire::Writer w;
  write_json(w, report);
  return w.take();
}

ReportState::ReportState(std::string_view connector_version) : connector_version_(truncate_chars(connector_version, 64)) {}

std::string ReportState::player_version() const { return status_version_.empty() ? info_version_ : status_version_; }

// The version read from the status wins over this one. Once status_version_ is set, a new info
// version is stored but does not change player_version(), so nothing is returned.
std::optional<PlayerReport> ReportState::set_info_version(std::string version) {
  info_version_ = std::move(version);
  if (!report_ || report_->player_version == player_version()) return std::nullopt;
  report_->player_version = player_version();
  return report_;
}

std::optional<PlayerReport> ReportState::set_platform(PlatformInfo platform) {
  platform_ = std::move(platform);
  if (!report_ || report_->platform == platform_) return std::nullopt;
  report_->platform = platform_;
  return report_;
}

std::optional<PlayerReport> ReportState::upsert_check(PlayerCheck check) {
  auto same_key = std::ranges::find(kept_checks_, check.key, &PlayerCheck::key);
  if (same_key != kept_checks_.end()) {
    if (*same_key == check) return std::nullopt;
    *same_key = std::move(check);
  } else {
    kept_checks_.push_back(std::move(check));
    // std::string's < is byte order with the shorter first on a common prefix.
    std::ranges::stable_sort(kept_checks_, {}, &PlayerCheck::key);
  }
  if (!report_) return std::nullopt;
  // Keeps entry 0, the multisync check that apply_multisync put there, and rebuilds the rest from
  // kept_checks_. A report exists only after apply_multisync made it, so entry 0 is present.
  report_->checks.resize(1);
  report_->checks.insert(report_->checks.end(), kept_checks_.begin(), kept_checks_.end());
  return report_;
}

std::optional<PlayerReport> ReportState::set_plugin_commit(std::string commit) {
  plugin_ = PluginInfo{std::move(commit), {}};
  if (!report_ || report_->plugin == plugin_) return std::nullopt;
  report_->plugin = plugin_;
  return report_;
}

// A version that comes with the observation is taken over even when the state itself is held back
// below.
std::optional<PlayerReport> ReportState::apply_multisync(const MultiSyncObservation& observation) {
  if (observation.version) status_version_ = *observation.version;
  const bool unknown = observation.state == MultiSyncState::unknown;
  if (unknown) {
    if (unknown_streak_ < UINT32_MAX) ++unknown_streak_;
    // A known state stays through two unreadable cycles: fppd restarting
    // should not flap the report.
    if (unknown_streak_ < 3 && last_state_known_) return std::nullopt;
  } else {
    unknown_streak_ = 0;
  }
  PlayerReport candidate;
  candidate.player_version = player_version();
  candidate.connector_version = connector_version_;
  candidate.platform = platform_;
  candidate.plugin = plugin_;
  candidate.checks.push_back(PlayerCheck{"fpp.multisync", std::string(state_word(observation.state)), observation.detail, {}});
  candidate.checks.insert(candidate.checks.end(), kept_checks_.begin(), kept_checks_.end());
  last_state_known_ = !unknown;
  if (report_ && *report_ == candidate) return std::nullopt;
  report_ = std::move(candidate);
  return report_;
}

}  // namespace lw::fpp
