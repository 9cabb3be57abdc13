/*
 * Asks the site to issue a device token for a connector that holds only a v1 token, and saves what
 * comes back. spawn_auto_provision starts one coroutine that alternates between pass(), which
 * reads the configuration and may send a request, and wait_for_retry(), which sleeps until a
 * deadline, a configuration change or a cancel. The last token, the backoff and the pairing
 * allowance live in the task and carry over from pass to pass. Progress leaves through a watch
 * channel, and auto_provision_view turns the latest status into words and whole seconds. The
 * request itself takes its inputs as arguments and knows nothing of the task's state.
 */
#include "lw/provision/auto.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/net/url.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"
#include "request.hpp"

namespace lw::provision {

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<AutoProvisioned, AutoProvisionError>;

// The first `n` characters (whole UTF-8 sequences) of `text`.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // i moves by whole steps, so the cut never falls inside a sequence, and a text shorter than n
  // comes back complete. For "aéb" and n = 2, i goes 0, 1, 3 and the first three bytes are
  // returned.
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < n; ++taken) i += core::next_utf8(text, i).size;
  return text.substr(0, i);
}

// White space counts as no value: a device_token of spaces in the configuration does not stop
// provisioning, and one in the site's answer is rejected.
bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

// Builds the one error kind that attempt() retries with a growing backoff; the other kinds get a
// fixed wait or none.
Outcome failed(std::string text) { return std::unexpected(AutoProvisionError(ProvisionFailed{std::move(text)})); }

// Everything the task owns.
class AutoProvisioner {
 public:
  AutoProvisioner(ProvisionRuntime runtime, AutoProvisionSettings settings, config::ConfigReceiver config,
                  CredentialSaver credential_saver, PairingInProgressReader pairing_in_progress,
                  core::CancelToken cancel, core::WatchSender<AutoProvisionStatus> status)
      : runtime_(std::move(runtime)),
        settings_(std::move(settings)),
        config_(std::move(config)),
        credential_saver_(std::move(credential_saver)),
        pairing_in_progress_(std::move(pairing_in_progress)),
        cancel_(std::move(cancel)),
        status_(std::move(status)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (cancel_.is_cancelled()) co_return;
      auto pass = this->pass();
      const std::optional<std::optional<core::SteadyTime>> next = co_await std::move(pass);
      if (!next) co_return;
      auto waiting = wait_for_retry(*next);
      const bool go_on = co_await std::move(waiting);
      if (!go_on) co_return;
    }
  }

 private:
  core::TimeSource& time() { return *runtime_.time; }

  // Applies time_scale to a wait given in any unit: at 0.5, a wait of 60 s becomes 30 s. The
  // product is a double, and duration_cast drops what is finer than a clock tick.
  core::SteadyClock::duration scaled(std::chrono::duration<double> wait) const {
    return std::chrono::duration_cast<core::SteadyClock::duration>(wait * settings_.time_scale);
  }

  // Replaces the whole status, so a deadline or reason left out here clears the one published
  // before.
  void publish(AutoProvisionState state, std::optional<core::SteadyTime> next_attempt = std::nullopt,
               std::string reason = {}) {
    status_.send(AutoProvisionStatus{.state = state, .reason = std::move(reason), .next_attempt = next_attempt});
  }

  // One pass up to its wait: the wait's deadline (none: a configuration
  // change only), or nothing when the task ends.
  asio::awaitable<std::optional<std::optional<core::SteadyTime>>> pass() {
    // Read afresh in each pass, so an edited token is picked up whichever event ended the wait.
    const std::optional<std::string> token = v1_token_for_provision(config_.get_and_update());
    // A different token, or none, makes the next failure start again at the shortest backoff. A
    // configuration change that leaves the token alone starts a pass early but keeps the backoff
    // reached so far.
    if (token != last_token_) {
      backoff_secs_ = 0;
      last_token_ = token;
    }
    // A pairing run is deferred to for a limited time from when this task
    // first saw it; another run starts a new allowance.
    const std::optional<std::uint64_t> pairing =
        pairing_in_progress_ ? pairing_in_progress_() : std::optional<std::uint64_t>();
    // One reading serves both the first sighting and the remaining time, so a run first seen in
    // this pass gets its full allowance.
    const core::SteadyTime now = time().steady_now();
    if (!pairing) {
      pairing_seen_.reset();
    } else if (!pairing_seen_ || pairing_seen_->first != *pairing) {
      pairing_seen_.emplace(*pairing, now);
    }
    // Comes after the pairing bookkeeping, so a run's allowance is already being used up while
    // there is no token to provision with.
    if (!token) {
      publish(AutoProvisionState::idle);
      co_return std::optional<core::SteadyTime>();
    }
    if (pairing) {
      // With a scaled limit of 100 s, a recheck of 30 s and a run first seen 80 s ago, 20 s remain
      // and the wait is 20 s, not 30. At 100 s nothing remains, and the site is asked although the
      // pairing still runs.
      const auto remaining = std::max(scaled(kPairingDeferralLimit) - (now - pairing_seen_->second),
                                      core::SteadyClock::duration::zero());
      if (remaining > core::SteadyClock::duration::zero()) {
        const core::SteadyTime deadline = now + std::min(scaled(kPairingRecheck), remaining);
        log::info(kAutoProvisionLogTarget, "a pairing is in progress; not asking the site to provision this connector");
        publish(AutoProvisionState::pairing_in_progress, deadline);
        co_return deadline;
      }
    }
    auto attempt = this->attempt(*token);
    co_return co_await std::move(attempt);
  }

  // Sends one request and turns its outcome into the next wait. Next() has an empty outer optional
  // and ends the task; Next(std::optional<core::SteadyTime>()) has a filled outer one around an
  // empty deadline and waits for the configuration alone. Mixing up the two would end the task
  // after a success.
  asio::awaitable<std::optional<std::optional<core::SteadyTime>>> attempt(std::string token) {
    using Next = std::optional<std::optional<core::SteadyTime>>;
    publish(AutoProvisionState::pending);
    const std::string site = net::url_for_log(settings_.site_url);
    log::info(kAutoProvisionLogTarget,
              "this connector holds a v1 credential and no device token; asking the site to provision it",
              {{"site", site}});
    auto request = request_provision(runtime_.make_client, settings_.site_url, std::move(token), settings_.hw_model,
                                     settings_.app_version);
    // request_provision is given no cancel token, so this race is what lets a stop end the wait
    // for the site.
    auto cancelled = core::on_cancelled(cancel_);
    auto raced = core::first_of<"answer", "stop">(std::move(request), std::move(cancelled));
    auto ended = co_await std::move(raced);
    if (ended.is<"stop">()) co_return Next();
    Outcome& outcome = ended.get<"answer">();

    if (outcome) {
      // The answer can win the race although a cancel has come in by now; nothing is saved then.
      if (cancel_.is_cancelled()) co_return Next();
      // The request may have taken long, so the configuration is looked at again: a pairing or an
      // edit may have supplied a device token that the save below would overwrite.
      const bool arrived = config_.borrow([](const config::ConnectorConfig& c) {
        return c.device_token && !blank(*c.device_token);
      });
      if (arrived) {
        log::info(kAutoProvisionLogTarget,
                  "a device token arrived from elsewhere while this request was in flight; discarding the credential "
                  "the site issued");
        co_return Next(std::optional<core::SteadyTime>());
      }
      // The save runs on the blocking pool, away from the coroutine's executor. It is not raced
      // against a cancel, unlike the request above.
      auto saving = detail::save_on_pool(*runtime_.blocking, credential_saver_, outcome->device_token,
                                         outcome->display_id);
      const std::expected<void, std::string> saved = co_await std::move(saving);
      if (!saved) {
        log::warn(kAutoProvisionLogTarget, "this connector could not save the credential the site issued",
                  {{"error", saved.error()}});
        // The issued credential is dropped, and the next attempt asks the site for another after
        // the backoff.
        co_return Next(fail_after_backoff("config_write_failed"));
      }
      backoff_secs_ = 0;
      log::info(kAutoProvisionLogTarget, "connector provisioned; the session will move onto the device-token rail",
                {{"display_id", outcome->display_id}, {"connector_id", outcome->connector_id}});
      publish(AutoProvisionState::succeeded);
      // No deadline is needed: once the configuration holds the saved token, the next pass finds
      // nothing to provision and publishes idle.
      co_return Next(std::optional<core::SteadyTime>());
    }

    const AutoProvisionError& error = outcome.error();
    if (std::holds_alternative<ProvisionUnauthorized>(error)) {
      log::warn(kAutoProvisionLogTarget,
                "the site did not accept this connector's v1 credential; waiting for a config change rather than "
                "retrying");
      publish(AutoProvisionState::waiting_for_config);
      co_return Next(std::optional<core::SteadyTime>());
    }
    // Here and in the refusal below the wait is fixed and backoff_secs_ stays untouched, so a
    // later connection failure goes on from the step it had reached.
    if (std::holds_alternative<ProvisionNotEligible>(error)) {
      const core::SteadyTime deadline = time().steady_now() + scaled(kRefusedRetry);
      log::warn(kAutoProvisionLogTarget, "this connector is not eligible for v2 yet; will ask again later");
      publish(AutoProvisionState::not_eligible, deadline);
      co_return Next(deadline);
    }
    if (const auto* refused = std::get_if<ProvisionRefused>(&error)) {
      const core::SteadyTime deadline = time().steady_now() + scaled(kRefusedRetry);
      log::warn(kAutoProvisionLogTarget, "the site refused to provision this connector", {{"status", refused->status}});
      publish(AutoProvisionState::failed, deadline, provision_outcome_code(error));
      co_return Next(deadline);
    }
    // The full text goes to the log, while the status carries just the short code.
    const std::string text = provision_error_text(error);
    log::warn(kAutoProvisionLogTarget, "could not reach the site to provision this connector", {{"error", text}});
    co_return Next(fail_after_backoff(provision_outcome_code(error)));
  }

  // Moves backoff_secs_ on by one step, so it must be called once per failed attempt. The deadline
  // it publishes is the one the task waits for, which keeps the displayed countdown true.
  core::SteadyTime fail_after_backoff(std::string code) {
    const auto wait = provision_backoff(backoff_secs_, *runtime_.random);
    const core::SteadyTime deadline = time().steady_now() + scaled(wait);
    publish(AutoProvisionState::failed, deadline, std::move(code));
    return deadline;
  }

  // The wait that ends a pass: true for the next pass, false when the task
  // ends. A configuration watch whose sender is gone is left out from then on.
  asio::awaitable<bool> wait_for_retry(std::optional<core::SteadyTime> deadline) {
    // Goes round a second time only when the configuration's sender is gone. The deadline is a
    // point in time, so that second wait does not lengthen the total.
    for (;;) {
      // 0: cancelled; 1: configuration (true: changed, false: gone); 2: deadline.
      int woke = 0;
      bool changed = false;
      if (config_alive_ && deadline) {
        auto waiting = core::select<"stop", "config", "deadline">(core::on_cancelled(cancel_), core::on_changed(config_),
                                                                  core::on_deadline(time(), *deadline));
        auto r = co_await std::move(waiting);
        woke = r.is<"stop">() ? 0 : r.is<"config">() ? 1 : 2;
        if (r.is<"config">()) changed = r.get<"config">();
      } else if (config_alive_) {
        auto waiting = core::select<"stop", "config">(core::on_cancelled(cancel_), core::on_changed(config_));
        auto r = co_await std::move(waiting);
        woke = r.is<"stop">() ? 0 : 1;
        if (r.is<"config">()) changed = r.get<"config">();
      } else if (deadline) {
        auto waiting = core::select<"stop", "deadline">(core::on_cancelled(cancel_), core::on_deadline(time(), *deadline));
        auto r = co_await std::move(waiting);
        woke = r.is<"stop">() ? 0 : 2;
      } else {
        // With neither a watch nor a deadline left, a cancel is the one thing that can end the
        // wait; woke stays 0 and the task ends.
        auto waiting = cancel_.cancelled();
        co_await std::move(waiting);
      }
      if (woke == 0) co_return false;
      if (woke == 2 || changed) co_return true;
      // At a stop the reload task goes with the run: nothing to tell (a
      // cancel marks every token of the run before any task is woken).
      if (cancel_.is_cancelled()) co_return false;
      // Without this the next wait would again include the dead watch and wake at once. As a
      // member it also limits the warning to one per task.
      config_alive_ = false;
      log::warn(kAutoProvisionLogTarget,
                "config hot-reload unavailable; auto-provisioning will not notice a Token or device_token edited "
                "from here on");
    }
  }

  ProvisionRuntime runtime_;
  AutoProvisionSettings settings_;
  config::ConfigReceiver config_;
  CredentialSaver credential_saver_;
  PairingInProgressReader pairing_in_progress_;
  core::CancelToken cancel_;
  core::WatchSender<AutoProvisionStatus> status_;

  // The token that backoff_secs_ belongs to; empty before the first pass and while there is
  // nothing to provision with.
  std::optional<std::string> last_token_;
  // Base of the latest backoff in seconds, before jitter and scaling; 0 means no failure since the
  // last reset.
  std::uint64_t backoff_secs_ = 0;
  // Id of the pairing run being deferred to and when this task first saw it.
  std::optional<std::pair<std::uint64_t, core::SteadyTime>> pairing_seen_;
  bool config_alive_ = true;
};

// The shared_ptr parameter lives in this coroutine's frame and keeps the object alive while run()
// is suspended, since run() itself holds a bare this.
asio::awaitable<void> run_auto_provision(std::shared_ptr<AutoProvisioner> task) {
  auto running = task->run();
  co_await std::move(running);
}

}  // namespace

// A missing field is an error here, whereas blank values are left for request_provision to reject.
std::expected<AutoProvisioned, wire::ReadError> read_auto_provisioned(std::string_view json) {
  return detail::read_answer<AutoProvisioned>(json, "AutoProvisioned", [](wire::RecordReader& r, AutoProvisioned& out) {
    r.required("device_token", out.device_token)
        .required("display_id", out.display_id)
        .required("connector_id", out.connector_id);
  });
}

// The visitor has one overload per error kind, so a kind added to the variant does not compile
// until it has a text.
std::string provision_error_text(const AutoProvisionError& error) {
  struct Text {
    std::string operator()(const ProvisionUnauthorized&) const {
      return "the site did not accept this connector's credential";
    }
    std::string operator()(const ProvisionNotEligible&) const {
      return "this connector is not eligible for v2 provisioning";
    }
    std::string operator()(const ProvisionRefused& r) const {
      return "the site refused to provision this connector: HTTP " + std::to_string(r.status);
    }
    std::string operator()(const ProvisionFailed& f) const { return f.text; }
  };
  return std::visit(Text{}, error);
}

// Gives the short codes that reach the status as its reason: an HTTP 422 refusal becomes
// "refused_http_422". The text of a ProvisionFailed is dropped here and survives in the log alone.
std::string provision_outcome_code(const AutoProvisionError& error) {
  struct Code {
    std::string operator()(const ProvisionUnauthorized&) const { return "unauthorized"; }
    std::string operator()(const ProvisionNotEligible&) const { return "not_eligible"; }
    std::string operator()(const ProvisionRefused& r) const { return "refused_http_" + std::to_string(r.status); }
    std::string operator()(const ProvisionFailed&) const { return "site_unavailable"; }
  };
  return std::visit(Code{}, error);
}

// Both texts are limited by characters, not bytes, so non-ASCII text can take more bytes than
// kMaxProvisionTextChars.
std::string write_provision_request(std::string_view hw_model, std::string_view app_version) {
  wire::Writer out;
  out.begin_object();
  out.member("app_version", first_chars(app_version, kMaxProvisionTextChars));
  out.member("hw_model", first_chars(hw_model, kMaxProvisionTextChars));
  out.end_object();
  return out.take();
}

asio::awaitable<Outcome> request_provision(ProvisionClientFactory make_client, std::string site_url,
                                           std::string v1_token, std::string hw_model, std::string app_version) {
  // Removing trailing slashes first gives the same path whether or not the configured address ends
  // in one.
  std::string url{detail::without_trailing_slashes(site_url)};
  url += "/api/connector/provision";
  auto client = make_client();
  if (!client) co_return failed(client.error());
  // The account token never crosses a network in the clear.
  if (is_cleartext_remote(url)) co_return failed("the site address is not https: " + net::url_for_log(url));
  // This token is a fresh one that nothing else holds, so stopping the request is left to the
  // caller's race.
  auto sending = detail::post_json(*client, url, write_provision_request(hw_model, app_version), std::move(v1_token),
                                   core::CancelToken());
  std::optional<net::HttpResult> answer = co_await std::move(sending);
  // Two layers: an empty optional means cancelled, and a filled one holds either an HTTP response
  // or a transport error.
  if (!answer) co_return failed("the site is unreachable: cancelled");
  if (!*answer) {
    const net::HttpError& error = answer->error();
    co_return failed((detail::is_body_failure(error) ? "the site's answer: " : "the site is unreachable: ") +
                     error.message);
  }
  const unsigned status = (*answer)->status;
  // 401 and 403 must be tested before the 4xx range that contains them. A 404 then becomes a
  // refusal with the fixed wait, while 503, and also 204, fall through to a failure with backoff.
  if (status == 401) co_return std::unexpected(AutoProvisionError(ProvisionUnauthorized{}));
  if (status == 403) co_return std::unexpected(AutoProvisionError(ProvisionNotEligible{}));
  if (status >= 400 && status <= 499)
    co_return std::unexpected(AutoProvisionError(ProvisionRefused{static_cast<std::uint16_t>(status)}));
  if (status != 200) co_return failed("the site answered HTTP " + std::to_string(status));
  auto issued = read_auto_provisioned((*answer)->body);
  if (!issued) co_return failed("the site's answer was not the expected shape");
  // v1_token_for_provision treats a blank device_token as absent, so saving one would leave the
  // connector asking again.
  if (blank(issued->device_token)) co_return failed("empty device_token");
  if (blank(issued->display_id)) co_return failed("empty display_id");
  co_return std::move(*issued);
}

std::string_view state_word(AutoProvisionState state) noexcept {
  switch (state) {
    case AutoProvisionState::idle: return "idle";
    case AutoProvisionState::pending: return "pending";
    case AutoProvisionState::pairing_in_progress: return "pairing_in_progress";
    case AutoProvisionState::waiting_for_config: return "waiting_for_config";
    case AutoProvisionState::not_eligible: return "not_eligible";
    case AutoProvisionState::succeeded: return "succeeded";
    case AutoProvisionState::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new state lacks a word.
  return "idle";
}

AutoProvisionView auto_provision_view(const AutoProvisionStatus& status, core::SteadyTime now) {
  AutoProvisionView view{.state = std::string(state_word(status.state))};
  // A deadline that has passed leaves retry_in_s unset.
  if (status.next_attempt && *status.next_attempt > now) {
    const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(*status.next_attempt - now).count();
    constexpr std::int64_t kNanos = 1'000'000'000;
    // Rounds up, so the countdown does not show 0 while time is left: 1.2 s ahead gives 1 + 1 = 2,
    // and exactly 3 s gives 3.
    view.retry_in_s = static_cast<std::uint64_t>(ahead / kNanos + (ahead % kNanos != 0 ? 1 : 0));
  }
  if (status.state == AutoProvisionState::failed) view.reason = status.reason;
  return view;
}

// The view is built inside the borrow, so state, reason and deadline come from one published
// status.
AutoProvisionView auto_provision_status(const AutoProvisionStatusReceiver& receiver, core::TimeSource& time) {
  return receiver.borrow([&time](const AutoProvisionStatus& status) {
    return auto_provision_view(status, time.steady_now());
  });
}

// A non-blank device token wins over any v1 token. The result is trimmed, so a change in the white
// space around the token does not count as a new token in pass().
std::optional<std::string> v1_token_for_provision(const config::ConnectorConfig& config) {
  if (config.device_token && !blank(*config.device_token)) return std::nullopt;
  if (!config.Token) return std::nullopt;
  std::string token = core::trim_white_space(*config.Token);
  if (token.empty()) return std::nullopt;
  return token;
}

// The base doubles from 60 s up to an hour: 60, 120, 240, 480, 960, 1920, 3600. The caller keeps
// it between calls and sets it to 0 to start over.
std::chrono::milliseconds provision_backoff(std::uint64_t& backoff_secs, core::RandomSource& random) {
  const std::uint64_t base = backoff_secs == 0 ? 60 : std::min<std::uint64_t>(2 * backoff_secs, 3600);
  backoff_secs = base;
  const std::uint64_t r = random.next_u64();
  // Spreads the wait by a tenth either way, in milliseconds. A base of 60 gives 54000 plus 0 to
  // 12000, that is 54 to 66 s.
  return std::chrono::milliseconds(900 * base + r % (200 * base + 1));
}

AutoProvisionHandle spawn_auto_provision(ProvisionRuntime runtime, AutoProvisionSettings settings,
                                         config::ConfigReceiver config, CredentialSaver credential_saver,
                                         PairingInProgressReader pairing_in_progress, core::CancelToken cancel) {
  // A scale of zero would make retries follow one another without pause, and one that is not
  // finite cannot be converted to clock ticks.
  assert(settings.time_scale > 0 && std::isfinite(settings.time_scale));
  auto [sender, receiver] = core::Watch<AutoProvisionStatus>::make(AutoProvisionStatus{});
  // Copied out first, because runtime is moved into the task before the spawn needs the executor.
  const auto executor = runtime.executor;
  auto task = std::make_shared<AutoProvisioner>(std::move(runtime), std::move(settings), std::move(config),
                                                std::move(credential_saver), std::move(pairing_in_progress),
                                                std::move(cancel), std::move(sender));
  return AutoProvisionHandle{std::move(receiver), core::spawn(executor, run_auto_provision(std::move(task)))};
}

}  // namespace lw::provision
