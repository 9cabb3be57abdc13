/*
 * Works out whether FPP is sending MultiSync, from what the running fppd reports and what the
 * stored setting says. read_multisync asks for the status first and the setting second, and
 * observe_multisync weighs the two without any network access. Where no state can be told, the
 * reason goes into the detail map as a short word.
 */
#include "lw/fpp/multisync.hpp"

namespace lw::fpp {

namespace asio = boost::asio;

std::string_view state_word(MultiSyncState state) noexcept {
  switch (state) {
    case MultiSyncState::on:
      return "on";
    case MultiSyncState::off:
      return "off";
    case MultiSyncState::restart_pending:
      return "restart_pending";
    case MultiSyncState::remote_mode:
      return "remote_mode";
    case MultiSyncState::unknown:
      break;
  }
  return "unknown";
}

std::string fpp_error_reason(const FppError& error) {
  // The timeout is tested before the general request failure, so that a request that ran out of
  // time is not reported as "unreachable".
  if (error.timed_out()) return "timeout";
  if (error.request() != nullptr) return "unreachable";
  if (const FppStatusError* s = error.status()) return "http_" + std::to_string(s->status);
  return "bad_response";
}

MultiSyncObservation observe_multisync(const wire::Value& status,
                                       const FppResult<std::optional<std::string>>& setting) {
  MultiSyncObservation out;
  // Stays empty when the field is missing or of another type, which is kept distinct from a plain
  // false further down.
  std::optional<bool> multisync;
  if (const wire::Value* m = status.find("multisync")) {
    if (m->is_bool()) {
      multisync = m->as_bool();
    } else if (m->is_number() && m->as_number().is_integer()) {
      const wire::Number& n = m->as_number();
      // A u64 above the signed range does not fit and leaves it absent.
      if (n.kind() == wire::NumberKind::i64) multisync = true;
      else if (n.u64() <= std::uint64_t(INT64_MAX)) multisync = n.u64() != 0;
    }
  }
  std::optional<std::string> mode;
  if (const std::string* s = string_member(status, "mode_name")) {
    mode = truncate_chars(*s, 128);
    out.detail["mode"] = *mode;
  }
  if (const std::string* s = string_member(status, "version")) out.version = truncate_chars(*s, 64);

  const auto note_setting = [&] {
    // A setting that was read but has no value is noted as "0". A failed lookup is not noted here.
    if (setting) out.detail["setting"] = truncate_chars(setting->value_or("0"), 128);
  };
  // The order of these cases matters: a running MultiSync wins over remote mode, and the setting
  // is consulted only when the status says it is off.
  if (multisync == true) {
    out.state = MultiSyncState::on;
    note_setting();
  } else if (mode == "remote") {
    out.state = MultiSyncState::remote_mode;
    note_setting();
  } else if (!multisync) {
    out.state = MultiSyncState::unknown;
    out.detail["error"] = "no_multisync_field";
  } else if (!setting) {
    out.state = MultiSyncState::unknown;
    // A 404 on the setting gives "setting_http_404".
    out.detail["error"] = "setting_" + fpp_error_reason(setting.error());
  } else {
    // fppd reports MultiSync off although the setting is "1", so the setting has not taken effect
    // yet. Any other value, or none, means off.
    out.state = *setting == std::optional<std::string>("1") ? MultiSyncState::restart_pending : MultiSyncState::off;
    note_setting();
  }
  return out;
}

asio::awaitable<MultiSyncRead> read_multisync(FppClientPtr client) {
  MultiSyncRead read;
  FppResult<wire::Value> status = co_await read_fppd_status(client, kFppStatusTimeout);
  // Without a status the setting is not asked for, since it could not settle the state alone.
  if (!status) {
    read.observation.detail["error"] = fpp_error_reason(status.error());
    co_return read;
  }
  read.answered = true;
  std::string name = "MultiSyncEnabled";
  FppResult<std::optional<std::string>> setting = co_await read_fpp_setting(client, name, kFppStatusTimeout);
  read.observation = observe_multisync(*status, setting);
  co_return read;
}

}  // namespace lw::fpp
