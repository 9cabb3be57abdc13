#pragma once
// Pairing by code: the connector asks the service for a short code, the user
// approves it on the service's dashboard, and the service hands over a
// device token, which the connector saves. The Provisioner is the one object
// the rest of the connector drives pairing through: the web page starts a
// pairing and polls its state, auto-provisioning asks whether one is under
// way. Every start replaces the current run; a replaced run is not aborted,
// it notices at its next check and ends without sending or saving anything.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lw/config/config.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/random.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/provision/credentials.hpp"
#include "lw/wire/error.hpp"

namespace lw::provision {

inline constexpr std::string_view kPairingLogTarget = "lw_provision::pairing";

// What every pairing run of one connector run is given.
struct PairingSettings {
  std::string api_base;      // base of /device/pairing/start and /status
  std::string site_base;     // base of the claim link
  std::string device_class;  // "fpp_connector"
  std::string hw_model;      // local_host_name of the player's label
  std::string app_version;   // the program's version (lw::core::kVersion)
};

// ---- The states a run publishes.
struct PairingIdle {
  friend bool operator==(const PairingIdle&, const PairingIdle&) = default;
};
struct PairingRequesting {
  friend bool operator==(const PairingRequesting&, const PairingRequesting&) = default;
};
struct PairingAwaitingApproval {
  std::string user_code;                  // at most 16 printable ASCII characters
  std::string verification_uri_complete;  // the claim link
  std::uint64_t expires_at = 0;           // ms since the Unix epoch; 0: not given
  friend bool operator==(const PairingAwaitingApproval&, const PairingAwaitingApproval&) = default;
};
struct PairingSucceeded {
  std::string display_id;
  friend bool operator==(const PairingSucceeded&, const PairingSucceeded&) = default;
};
struct PairingFailed {
  std::string reason;
  friend bool operator==(const PairingFailed&, const PairingFailed&) = default;
};
using PairingState =
    std::variant<PairingIdle, PairingRequesting, PairingAwaitingApproval, PairingSucceeded, PairingFailed>;

// The reason of a run that saw ten codes expire.
inline constexpr std::string_view kTooManyExpiredCodes = "pairing code expired too many times \u2014 try again";
// The name of each pairing run's task; a run that fails is logged (error
// "pairing run failed" with `task` and `error`) and ends only itself.
inline constexpr std::string_view kPairingRunTaskName = "pairing run";
// Codes one run asks for at most.
inline constexpr std::uint32_t kMaxPairingCodes = 10;
// Fallback wait before a poll when the service names none, and the floor.
inline constexpr std::uint64_t kDefaultPollIntervalMs = 3000;
inline constexpr std::uint64_t kMinPollIntervalMs = 1000;

// ---- Steps of the flow, public for their tests.

// "FPP", "xSchedule", "EZPlayer" or "LOR".
std::string_view player_label(config::PlayerKind player) noexcept;

// The hw_model sent at pairing start: "{host} ({label})" with the first of
// HOSTNAME, COMPUTERNAME and the content of `hostname_file` that is valid
// UTF-8 and not blank once trimmed; "{label} Connector" without one.
std::string local_host_name(std::string_view label,
                            const std::filesystem::path& hostname_file = "/etc/hostname");

// The first `n` characters (code points) of `text`, every one outside
// printable ASCII (0x20..0x7E) replaced by "?". Bytes that are not UTF-8
// count as one character each.
std::string clip_printable(std::string_view text, std::size_t n);

// 32 bytes from `random` as 64 lowercase hexadecimal digits.
std::string draw_device_secret(core::RandomSource& random);

struct PairingStartResponse {
  std::string pairing_id;
  std::string code;
  std::uint64_t expires_at_unix_ms = 0;
  std::uint64_t poll_interval_ms = kDefaultPollIntervalMs;
  friend bool operator==(const PairingStartResponse&, const PairingStartResponse&) = default;
};

struct PairingStatusResponse {
  std::string state;
  std::string display_id;
  std::string device_token;
  std::uint64_t poll_interval_ms = kDefaultPollIntervalMs;
  friend bool operator==(const PairingStatusResponse&, const PairingStatusResponse&) = default;
};

[[nodiscard]] std::expected<PairingStartResponse, wire::ReadError> read_pairing_start_response(std::string_view json);
[[nodiscard]] std::expected<PairingStatusResponse, wire::ReadError> read_pairing_status_response(std::string_view json);

// The request bodies, compact, keys in ascending order.
std::string write_pairing_start_request(const PairingSettings& settings, std::string_view device_secret);
std::string write_pairing_status_request(std::string_view device_secret, std::string_view pairing_id);

// ---- The Provisioner.

class Provisioner {
 public:
  Provisioner(ProvisionRuntime runtime, PairingSettings settings, CredentialSaver credential_saver,
              core::CancelToken cancel);
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // Starts a new run, which replaces the current one, and returns its first
  // state (normally Requesting: the run has not had time to move).
  PairingState start_pairing();
  // The newest run's state; Idle before any start.
  PairingState pairing_status() const;
  // The newest run's number; 0 before any start.
  std::uint64_t pairing_run_id() const noexcept;

 private:
  struct Run {
    core::WatchReceiver<PairingState> state;
    std::uint64_t run_id;
  };
  PairingState read(const Run& run) const;

  ProvisionRuntime runtime_;
  PairingSettings settings_;
  CredentialSaver credential_saver_;
  core::CancelToken cancel_;
  std::shared_ptr<std::atomic<std::uint64_t>> run_counter_;
  core::Guarded<std::optional<Run>> current_{"provisioner lock"};
  // Owns every run, the replaced ones included, until it ends.
  std::shared_ptr<core::TaskScope> runs_;
};

std::shared_ptr<Provisioner> new_provisioner(ProvisionRuntime runtime, PairingSettings settings,
                                             CredentialSaver credential_saver, core::CancelToken cancel);

// The run number when `state` is a pairing in progress: Requesting, or
// AwaitingApproval whose expiry is 0 or later than `now` (a clock before the
// Unix epoch is earlier than any expiry). Otherwise nothing.
std::optional<std::uint64_t> pairing_in_progress(const PairingState& state, std::uint64_t run_id,
                                                 core::WallTime now);

// Auto-provisioning's question "is a pairing under way, and which?".
using PairingInProgressReader = std::function<std::optional<std::uint64_t>()>;

// The reader over a Provisioner and the wall clock of `time`.
PairingInProgressReader pairing_in_progress_reader(std::shared_ptr<const Provisioner> provisioner,
                                                   core::TimeSource& time);

}  // namespace lw::provision
