#pragma once
// The player report: which player and version run, the connector's version,
// board and operating system, the FPP plugin's commit and a list of
// diagnostic checks. ReportState keeps what the player-status task read and
// decides when the report changes: each updater returns a copy of the new
// report only when it must be published again.
//
// Also the small text rules that the checks' details share.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/config/config.hpp"
#include "lw/wire/value.hpp"
#include "lw/wire/write.hpp"

namespace lw::fpp {

// ---- Text rules of check details.

// The first n characters (Unicode scalar values, never a split one); the
// whole text when shorter. Invalid UTF-8 bytes count as one character each.
std::string truncate_chars(std::string_view text, std::size_t n);
// No decimals, halves to even, no sign for positive values ("-3" for -3.4).
std::string format_no_decimals(double value);
// Rounded half away from zero, the sign always written, negative zero "+0".
std::string format_signed(double value);

using DetailMap = std::map<std::string, std::string>;

struct PlayerCheck {
  std::string key;
  std::string state;
  DetailMap detail;       // written only when not empty
  wire::OpenMap further;  // written as further members
  friend bool operator==(const PlayerCheck&, const PlayerCheck&) = default;
};

// The configured player; written as its setting word ("fpp", ...).
using config::PlayerKind;

struct PlatformInfo {
  std::optional<std::string> name, model, os;  // at most 128 characters each
  wire::OpenMap further;
  friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;
};

struct PluginInfo {
  std::optional<std::string> commit;
  wire::OpenMap further;
  friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
};

struct PlayerReport {
  std::uint32_t v = 1;
  PlayerKind player = PlayerKind::Fpp;
  std::string player_version;
  std::string connector_version;
  std::optional<PlatformInfo> platform;
  std::optional<PluginInfo> plugin;
  std::vector<PlayerCheck> checks;  // from the FPP task, the first is "fpp.multisync"
  wire::OpenMap further;
  friend bool operator==(const PlayerReport&, const PlayerReport&) = default;
};

// Each record as one JSON object: declared members in order (absent
// optionals left out), then the further members in byte order of their keys.
// Also the service's `player_status` form.
void write_json(wire::Writer& w, const PlatformInfo& platform);
void write_json(wire::Writer& w, const PluginInfo& plugin);
void write_json(wire::Writer& w, const PlayerCheck& check);
void write_json(wire::Writer& w, const PlayerReport& report);
std::string to_json(const PlayerReport& report);

struct MultiSyncObservation;

class ReportState {
 public:
  // Keeps the first 64 characters of the connector's version.
  explicit ReportState(std::string_view connector_version);

  std::optional<PlayerReport> set_info_version(std::string version);
  std::optional<PlayerReport> set_platform(PlatformInfo platform);
  std::optional<PlayerReport> upsert_check(PlayerCheck check);
  std::optional<PlayerReport> set_plugin_commit(std::string commit);
  std::optional<PlayerReport> apply_multisync(const MultiSyncObservation& observation);

  const std::vector<PlayerCheck>& kept_checks() const { return kept_checks_; }
  const std::optional<PlatformInfo>& platform() const { return platform_; }
  const std::optional<PluginInfo>& plugin() const { return plugin_; }
  const std::optional<PlayerReport>& report() const { return report_; }

 private:
  std::string player_version() const;

  std::string connector_version_;
  std::vector<PlayerCheck> kept_checks_;  // sorted by key, never "fpp.multisync"
  std::string status_version_;
  std::string info_version_;
  std::optional<PlatformInfo> platform_;
  std::optional<PluginInfo> plugin_;
  std::optional<PlayerReport> report_;
  std::uint32_t unknown_streak_ = 0;
  bool last_state_known_ = false;
};

}  // namespace lw::fpp
