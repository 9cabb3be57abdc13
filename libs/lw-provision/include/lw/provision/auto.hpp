#pragma once
// Auto-provisioning: a connector that holds only the older account token
// (top-level `Token`) and no device token asks the site to issue one, without
// a pairing code. request_provision is the single request; the task follows
// the configuration for the whole run, defers to a pairing by code that is
// under way, saves what the site issues and plans the next attempt.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lw/config/config.hpp"
#include "lw/config/reload.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/random.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/provision/credentials.hpp"
#include "lw/provision/pairing.hpp"
#include "lw/wire/error.hpp"

namespace lw::provision {

inline constexpr std::string_view kAutoProvisionLogTarget = "lumenweft_connector::auto_provision";

// ---- The request.

// The site's answer to a successful request, texts exactly as sent.
struct AutoProvisioned {
  std::string device_token;
  std::string display_id;
  std::string connector_id;
  friend bool operator==(const AutoProvisioned&, const AutoProvisioned&) = default;
};

// An object with the three texts (other keys skipped), or an array of the
// three in this order.
[[nodiscard]] std::expected<AutoProvisioned, wire::ReadError> read_auto_provisioned(std::string_view json);

struct ProvisionUnauthorized {  // 401
  friend bool operator==(const ProvisionUnauthorized&, const ProvisionUnauthorized&) = default;
};
struct ProvisionNotEligible {  // 403
  friend bool operator==(const ProvisionNotEligible&, const ProvisionNotEligible&) = default;
};
struct ProvisionRefused {  // any other 4xx
  std::uint16_t status = 0;
  friend bool operator==(const ProvisionRefused&, const ProvisionRefused&) = default;
};
struct ProvisionFailed {  // everything else, with its text
  std::string text;
  friend bool operator==(const ProvisionFailed&, const ProvisionFailed&) = default;
};
using AutoProvisionError = std::variant<ProvisionUnauthorized, ProvisionNotEligible, ProvisionRefused, ProvisionFailed>;

// The text shown for a failure.
std::string provision_error_text(const AutoProvisionError& error);
// "unauthorized", "not_eligible", "refused_http_{status}" or "site_unavailable".
std::string provision_outcome_code(const AutoProvisionError& error);

// Texts the request sends at most of the model and version (characters).
inline constexpr std::size_t kMaxProvisionTextChars = 128;

// The request body: {"app_version":...,"hw_model":...}, each cut to its
// first 128 characters.
std::string write_provision_request(std::string_view hw_model, std::string_view app_version);

// One POST to "{site without trailing /}/api/connector/provision" with the
// v1 token as bearer credential; never retries, never logs. The token goes
// only over https, or plain http to a loopback site; any other address fails
// without sending anything. Parameters by value: the coroutine keeps them.
[[nodiscard]] boost::asio::awaitable<std::expected<AutoProvisioned, AutoProvisionError>> request_provision(
    ProvisionClientFactory make_client, std::string site_url, std::string v1_token, std::string hw_model,
    std::string app_version);

// ---- The task.

struct AutoProvisionSettings {
  std::string site_url;
  std::string hw_model;
  std::string app_version;
  double time_scale = 1.0;  // every wait is multiplied by it; positive, finite
};

enum class AutoProvisionState : std::uint8_t {
  idle,
  pending,
  pairing_in_progress,
  waiting_for_config,
  not_eligible,
  succeeded,
  failed,
};

// "idle", "pending", "pairing_in_progress", "waiting_for_config",
// "not_eligible", "succeeded", "failed".
std::string_view state_word(AutoProvisionState state) noexcept;

struct AutoProvisionStatus {
  AutoProvisionState state = AutoProvisionState::idle;
  std::string reason;  // the outcome code, in "failed" only
  std::optional<core::SteadyTime> next_attempt;
  friend bool operator==(const AutoProvisionStatus&, const AutoProvisionStatus&) = default;
};

using AutoProvisionStatusReceiver = core::WatchReceiver<AutoProvisionStatus>;

// What the web page shows of the status at `now`.
struct AutoProvisionView {
  std::string state;
  std::optional<std::uint64_t> retry_in_s;  // next attempt still ahead: seconds, rounded up
  std::optional<std::string> reason;        // "failed" only
  friend bool operator==(const AutoProvisionView&, const AutoProvisionView&) = default;
};
AutoProvisionView auto_provision_view(const AutoProvisionStatus& status, core::SteadyTime now);

// The web hook: the view of the receiver's current record at the present
// time of `time`.
AutoProvisionView auto_provision_status(const AutoProvisionStatusReceiver& receiver, core::TimeSource& time);

// The trimmed top-level Token when [v2] device_token is absent or blank and
// the trimmed Token is not empty.
std::optional<std::string> v1_token_for_provision(const config::ConnectorConfig& config);

// The next back-off wait: the base doubles from 60 s up to 3600 s (and is
// kept in `backoff_secs`), the wait is 0.9 to 1.1 times the base in whole
// milliseconds, drawn from `random`.
std::chrono::milliseconds provision_backoff(std::uint64_t& backoff_secs, core::RandomSource& random);

// Waits of the task before `time_scale`.
inline constexpr std::chrono::seconds kPairingDeferralLimit{900};
inline constexpr std::chrono::seconds kPairingRecheck{60};
inline constexpr std::chrono::seconds kRefusedRetry{3600};

struct AutoProvisionHandle {
  AutoProvisionStatusReceiver status;
  core::Task<void> task;
};

// Publishes "idle", spawns the task on the runtime's executor and returns at
// once. The task ends only through `cancel`.
AutoProvisionHandle spawn_auto_provision(ProvisionRuntime runtime, AutoProvisionSettings settings,
                                         config::ConfigReceiver config, CredentialSaver credential_saver,
                                         PairingInProgressReader pairing_in_progress, core::CancelToken cancel);

}  // namespace lw::provision
