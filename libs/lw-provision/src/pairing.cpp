/*
 * Links a connector to an account: a run asks the service for a code, publishes it for approval,
 * polls until the code is claimed and saves the device token. Each run is a task of its own that
 * reports through a watch channel, and Provisioner keeps the receiver of the newest run. A shared
 * counter settles which run that is: start_pairing raises it, and an older run notices at its next
 * check and stops. A code that expires is replaced by a new one within the same run, up to a
 * limit. pairing_in_progress_reader tells auto-provisioning whether a run is still waiting, so
 * that it can hold back.
 */
#include "lw/provision/pairing.hpp"

#include "lw/config/machine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lw/core/read_only_file.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "lw/net/url.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"
#include "request.hpp"

namespace lw::provision {

namespace {

namespace asio = boost::asio;

// The service's wait, at least the floor. A wait beyond a century is a
// century: the clock's arithmetic must not overflow on whatever arrives.
std::uint64_t poll_wait_ms(std::uint64_t asked) {
  // The ULL factor makes the whole product 64-bit; it comes to 3,153,600,000,000 ms. An asked
  // interval of 0 is raised to kMinPollIntervalMs, so polling cannot spin.
  constexpr std::uint64_t kCenturyMs = 100ULL * 365 * 24 * 3600 * 1000;
  return std::clamp(asked, kMinPollIntervalMs, kCenturyMs);
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Everything one run owns.
struct RunContext {
  ProvisionRuntime runtime;
  PairingSettings settings;
  // Shared with the Provisioner and its other runs; a value other than run_id means that this run
  // has been replaced.
  std::shared_ptr<std::atomic<std::uint64_t>> run_counter;
  core::CancelToken cancel;
  core::WatchSender<PairingState> state;
  CredentialSaver credential_saver;
  std::uint64_t run_id;

  // True just for the moment of the call, since a new run can start right after. The run therefore
  // asks again after its waits and before it saves.
  bool still_current() const { return run_counter->load() == run_id && !cancel.is_cancelled(); }

  // The text can contain parts of the service's answer, so it is cut and made printable before it
  // reaches the log and the page. A replaced run may still call this: its channel is no longer the
  // one pairing_status reads.
  void fail(std::string_view text) {
    std::string reason = clip_printable(text, 160);
    log::warn(kPairingLogTarget, "pairing failed", {{"reason", reason}});
    state.send(PairingFailed{std::move(reason)});
  }

  // Sleeps `ms`; false when cancelled first.
  asio::awaitable<bool> sleep_ms(std::uint64_t ms) {
    // The addition saturates, so a very long wait gives the latest possible deadline instead of
    // wrapping into the past.
    auto deadline = core::saturating_add(runtime.time->steady_now(), core::from_ms(ms));
    auto waiting = core::select<"stop", "deadline">(core::on_cancelled(cancel), core::on_deadline(*runtime.time, deadline));
    auto woke = co_await std::move(waiting);
    co_return woke.is<"deadline">();
  }
};

// How one code ended: the run is over, or the code expired.
enum class CodeEnd { run_over, expired };

// Polls one issued code until it is claimed, fails or expires.
asio::awaitable<CodeEnd> poll_code(RunContext& run, net::HttpClientPtr client, std::string status_url,
                                   std::string secret, PairingStartResponse start) {
  // The first poll comes after a wait as well, which gives a person time to approve the code.
  std::uint64_t wait = poll_wait_ms(start.poll_interval_ms);
  for (;;) {
    const bool slept = co_await run.sleep_ms(wait);
    // Ends without publishing: after a cancel or a newer run there is no result to report.
    if (!slept || !run.still_current()) co_return CodeEnd::run_over;
    auto sending = detail::post_json(client, status_url, write_pairing_status_request(secret, start.pairing_id),
                                     std::nullopt, run.cancel);
    std::optional<net::HttpResult> answer = co_await std::move(sending);
    if (!answer) co_return CodeEnd::run_over;
    if (!*answer) {
      const auto& error = answer->error();
      run.fail((detail::is_body_failure(error) ? "pairing status body: " : "pairing status unreachable: ") +
               error.message);
      co_return CodeEnd::run_over;
    }
    const net::HttpResponse& response = **answer;
    // Tested before the general status check, because 410 alone makes run_pairing ask for a new
    // code; other statuses outside 2xx fail the run.
    if (response.status == 410) co_return CodeEnd::expired;
    if (!is_success(response.status)) {
      run.fail("pairing status refused: HTTP " + std::to_string(response.status));
      co_return CodeEnd::run_over;
    }
    auto status = read_pairing_status_response(response.body);
    if (!status) {
      run.fail("pairing status response shape: " + status.error().text());
      co_return CodeEnd::run_over;
    }
    if (status->state == "pending") {
      // Each pending answer sets the next interval, so the service can slow down or speed up
      // polling within the limits of poll_wait_ms.
      wait = poll_wait_ms(status->poll_interval_ms);
      continue;
    }
    if (status->state != "claimed") {
      run.fail("unexpected pairing state '" + clip_printable(status->state, 48) + "'");
      co_return CodeEnd::run_over;
    }
    // The reader lets both fields be absent, as a pending answer has no credential to give. A
    // claimed answer must have them, and this is where that is enforced.
    if (status->device_token.empty() || status->display_id.empty()) {
      run.fail("claimed response missing token or display");
      co_return CodeEnd::run_over;
    }
    // Last check before the configuration is written: a replaced run must not store its credential
    // over that of a newer one.
    if (!run.still_current()) co_return CodeEnd::run_over;
    auto saving = detail::save_on_pool(*run.runtime.blocking, run.credential_saver, status->device_token,
                                       status->display_id);
    const std::expected<void, std::string> saved = co_await std::move(saving);
    if (!saved) {
      run.fail("this connector could not save its config: " + saved.error());
      co_return CodeEnd::run_over;
    }
    log::info(kPairingLogTarget, "connector linked", {{"display_id", status->display_id}});
    // The credential is stored by now, so a cancel during the save does not suppress the success;
    // a newer run does.
    if (run.run_counter->load() == run.run_id) run.state.send(PairingSucceeded{status->display_id});
    co_return CodeEnd::run_over;
  }
}

// The context is taken by value and lives in this coroutine's frame. poll_code works on a
// reference to it, which holds because it is awaited here.
asio::awaitable<void> run_pairing(RunContext run) {
  const std::string api{detail::without_trailing_slashes(run.settings.api_base)};
  const std::string site{detail::without_trailing_slashes(run.settings.site_base)};
  std::uint32_t expired_count = 0;
  for (;;) {
    // Asked before each code, so a replaced or cancelled run does not request another.
    if (!run.still_current()) co_return;
    auto client = run.runtime.make_client();
    if (!client) {
      run.fail(client.error());
      co_return;
    }
    // The device secret is a credential: it never crosses a network in clear.
    if (is_cleartext_remote(api)) {
      run.fail("pairing refused: " + net::url_for_log(api) + " is not https");
      co_return;
    }
    // Each code gets a secret of its own. It is sent with the start request and repeated in each
    // poll for that code.
    std::string secret = draw_device_secret(*run.runtime.random);
    run.state.send(PairingRequesting{});
    auto sending = detail::post_json(*client, api + "/device/pairing/start",
                                     write_pairing_start_request(run.settings, secret), std::nullopt, run.cancel);
    std::optional<net::HttpResult> answer = co_await std::move(sending);
    if (!answer) co_return;
    if (!*answer) {
      const auto& error = answer->error();
      run.fail((detail::is_body_failure(error) ? "pairing start body: " : "pairing start unreachable: ") +
               error.message);
      co_return;
    }
    const net::HttpResponse& response = **answer;
    if (!is_success(response.status)) {
      run.fail("pairing start refused: HTTP " + std::to_string(response.status));
      co_return;
    }
    auto start = read_pairing_start_response(response.body);
    if (!start) {
      run.fail("pairing start response shape: " + start.error().text());
      co_return;
    }
    // Clipped once and then reused, so the page, the log and the claim address show the same code.
    std::string user_code = clip_printable(start->code, 16);
    std::string claim_url = site + "/dashboard/devices?code=" + user_code;
    log::info(kPairingLogTarget, "pairing code issued", {{"code", user_code}, {"claim_url", claim_url}});
    // The strings are moved out here, so the log line and the claim address have to be finished
    // first.
    run.state.send(PairingAwaitingApproval{.user_code = std::move(user_code),
                                           .verification_uri_complete = std::move(claim_url),
                                           .expires_at = start->expires_at_unix_ms});
    // start is given away whole, so its code and expiry must have been read before this call.
    auto polling = poll_code(run, *client, api + "/device/pairing/status", std::move(secret), std::move(*start));
    const CodeEnd end = co_await std::move(polling);
    if (end == CodeEnd::run_over) co_return;
    ++expired_count;
    // With a limit of 3, the first two expiries lead to a new code and the third ends the run.
    if (expired_count >= kMaxPairingCodes) {
      run.state.send(PairingFailed{std::string(kTooManyExpiredCodes)});
      co_return;
    }
    log::info(kPairingLogTarget, "pairing code expired \u2014 minting a fresh one", {{"attempt", expired_count}});
  }
}

}  // namespace

std::string_view player_label(config::PlayerKind player) noexcept {
  switch (player) {
    case config::PlayerKind::Fpp: return "FPP";
    case config::PlayerKind::Xschedule: return "xSchedule";
    case config::PlayerKind::Ezplayer: return "EZPlayer";
    case config::PlayerKind::Lor: return "LOR";
  }
  // Reached only by a value outside the enumerators.
  return "FPP";
}

// A machine named "porch" with the label "FPP" gives "porch (FPP)"; without a readable host name
// the result is "FPP Connector".
std::string local_host_name(std::string_view label, const std::filesystem::path& hostname_file) {
  const std::optional<std::string> host = config::machine_host_name(hostname_file);
  if (host) return *host + " (" + std::string(label) + ")";
  return std::string(label) + " Connector";
}

// Each character, valid or not, adds exactly one byte, so the result has at most n bytes, all
// printable ASCII. "aéb" with n = 3 becomes "a?b".
std::string clip_printable(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < text.size() && taken < n; ++taken) {
    const core::Utf8Step step = core::next_utf8(text, i);
    const bool printable = step.valid && step.code_point >= 0x20 && step.code_point <= 0x7E;
    // Copying a single byte is enough, as a printable code point here is ASCII and one byte long.
    out += printable ? text[i] : '?';
    i += step.size;
  }
  return out;
}

// Draws 32 bytes and writes them as 64 lower-case hex digits, high half first: the byte 0xA7
// becomes "a7". The secret is only as hard to guess as the RandomSource behind it.
std::string draw_device_secret(core::RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  random.fill(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Without an id there is nothing to poll and without a code nothing to approve, so both are
// required. The expiry and the interval may be missing; poll_wait_ms corrects an interval that is
// too small.
std::expected<PairingStartResponse, wire::ReadError> read_pairing_start_response(std::string_view json) {
  return detail::read_answer<PairingStartResponse>(json, "StartResponse",
                                                   [](wire::RecordReader& r, PairingStartResponse& out) {
                                                     r.required("pairing_id", out.pairing_id)
                                                         .required("code", out.code)
                                                         .defaulted("expires_at_unix_ms", out.expires_at_unix_ms)
                                                         .defaulted("poll_interval_ms", out.poll_interval_ms)
                                                         .array_form(2);
                                                   });
}

// Only the state is required, so that one reader serves pending and claimed answers; poll_code
// checks the credential fields once the state calls for them.
std::expected<PairingStatusResponse, wire::ReadError> read_pairing_status_response(std::string_view json) {
  return detail::read_answer<PairingStatusResponse>(json, "StatusResponse",
                                                    [](wire::RecordReader& r, PairingStatusResponse& out) {
                                                      r.required("state", out.state)
                                                          .defaulted("display_id", out.display_id)
                                                          .defaulted("device_token", out.device_token)
                                                          .defaulted("poll_interval_ms", out.poll_interval_ms)
                                                          .array_form(1);
                                                    });
}

std::string write_pairing_start_request(const PairingSettings& settings, std::string_view device_secret) {
  wire::Writer out;
  out.begin_object();
  out.member("app_version", settings.app_version);
  out.member("device_class", settings.device_class);
  out.member("device_secret", device_secret);
  out.member("hw_model", settings.hw_model);
  out.end_object();
  return out.take();
}

// The id names the pairing, and the secret is the one sent when it was started, so the two must
// come from the same round of run_pairing.
std::string write_pairing_status_request(std::string_view device_secret, std::string_view pairing_id) {
  wire::Writer out;
  out.begin_object();
  out.member("device_secret", device_secret);
  out.member("pairing_id", pairing_id);
  out.end_object();
  return out.take();
}

// The counter starts at 0 and the first run gets id 1, so 0 means that no run has been started
// yet.
Provisioner::Provisioner(ProvisionRuntime runtime, PairingSettings settings, CredentialSaver credential_saver,
                         core::CancelToken cancel)
    : runtime_(std::move(runtime)),
      settings_(std::move(settings)),
      credential_saver_(std::move(credential_saver)),
      cancel_(std::move(cancel)),
      run_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      // A run is one request of the page: its failure is logged and ends
      // that run only. The scope's root is its own, so that a failed run
      // cancels nothing the next run or the connector needs.
      runs_(core::TaskScope::make(runtime_.executor, core::CancelToken{}, [](const core::TaskEnding& ending) {
        // Only an exception is logged here; failures a run reports through fail() have been logged
        // there.
        if (ending.threw()) log::log_part_failure(kPairingLogTarget, ending.name, ending.result.error(), "the run ends");
      })) {}

// A run counts as idle as soon as a later one has raised the counter, whatever its own channel
// last held.
PairingState Provisioner::read(const Run& run) const {
  if (run_counter_->load() != run.run_id) return PairingIdle{};
  return run.state.get();
}

// Returns at once with PairingRequesting, before any request is sent; the caller follows progress
// through pairing_status. A call during a run replaces that run.
PairingState Provisioner::start_pairing() {
  // The run is started once the lock is released: the scope's spawn lets go
  // of the handles of runs that have ended, and no task is started, woken or
  // let go of under a lock. A newer run that is started first changes
  // nothing: each run checks that it is still the newest before it acts.
  struct Started {
    PairingState first;
    core::WatchSender<PairingState> state;
    std::uint64_t run_id;
    // Carries the previous receiver out of the lock, so that it is destroyed after current_.with
    // has returned.
    std::optional<Run> replaced;
  };
  Started started = current_.with([this](std::optional<Run>& current) {
    auto [sender, receiver] = core::Watch<PairingState>::make(PairingRequesting{});
    // fetch_add returns the old value, hence the + 1. From this moment the previous run fails its
    // still_current check, even before the new task has started.
    const std::uint64_t run_id = run_counter_->fetch_add(1) + 1;
    Run run{std::move(receiver), run_id};
    PairingState first = read(run);
    std::optional<Run> replaced = std::exchange(current, std::move(run));
    return Started{std::move(first), std::move(sender), run_id, std::move(replaced)};
  });
  // The runtime, settings and saver are copied because later runs need them too; the sender
  // belongs to this run alone and is moved.
  runs_->spawn(std::string(kPairingRunTaskName), run_pairing(RunContext{.runtime = runtime_,
                                                                        .settings = settings_,
                                                                        .run_counter = run_counter_,
                                                                        .cancel = cancel_,
                                                                        .state = std::move(started.state),
                                                                        .credential_saver = credential_saver_,
                                                                        .run_id = started.run_id}),
               {.stop = cancel_});
  return std::move(started.first);
}

// Idle before the first start. The lock keeps a concurrent start_pairing from swapping the run
// while its state is read.
PairingState Provisioner::pairing_status() const {
  return current_.with([this](const std::optional<Run>& current) -> PairingState {
    if (!current) return PairingIdle{};
    return read(*current);
  });
}

// Read without the lock, so two calls can differ when start_pairing runs between them.
std::uint64_t Provisioner::pairing_run_id() const noexcept { return run_counter_->load(); }

std::shared_ptr<Provisioner> new_provisioner(ProvisionRuntime runtime, PairingSettings settings,
                                             CredentialSaver credential_saver, core::CancelToken cancel) {
  return std::make_shared<Provisioner>(std::move(runtime), std::move(settings), std::move(credential_saver),
                                       std::move(cancel));
}

// Gives the id while a run still needs time, and nothing once it is idle, failed, succeeded or
// past its expiry. With expires_at 10000, a clock at 9999 ms gives the id and one at 10000 does
// not. An expiry of 0 counts as still in progress, which leaves the limit to the caller's own
// allowance.
std::optional<std::uint64_t> pairing_in_progress(const PairingState& state, std::uint64_t run_id,
                                                 core::WallTime now) {
  if (std::holds_alternative<PairingRequesting>(state)) return run_id;
  const auto* awaiting = std::get_if<PairingAwaitingApproval>(&state);
  if (awaiting == nullptr) return std::nullopt;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which as an unsigned number would be huge and
  // make a live code look expired.
  const std::uint64_t now_ms = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  if (awaiting->expires_at == 0 || awaiting->expires_at > now_ms) return run_id;
  return std::nullopt;
}

// The returned function shares ownership of the provisioner but holds time by reference, so the
// time source must outlive it. State and clock are read at each call.
PairingInProgressReader pairing_in_progress_reader(std::shared_ptr<const Provisioner> provisioner,
                                                   core::TimeSource& time) {
  return [provisioner = std::move(provisioner), &time]() {
    const PairingState state = provisioner->pairing_status();
    return pairing_in_progress(state, provisioner->pairing_run_id(), time.wall_now());
  };
}

}  // namespace lw::provision
