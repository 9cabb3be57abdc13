#pragma once
// Whether fppd sends MultiSync packets (without them phones cannot follow
// the show), read once per player-status cycle. The same read tells whether
// fppd answers at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/fpp/client.hpp"
#include "lw/fpp/report.hpp"

namespace lw::fpp {

enum class MultiSyncState : std::uint8_t { on, off, restart_pending, remote_mode, unknown };
// "on", "off", "restart_pending", "remote_mode", "unknown".
std::string_view state_word(MultiSyncState state) noexcept;

struct MultiSyncObservation {
  std::optional<std::string> version;  // fppd's, at most 64 characters
  DetailMap detail;                    // "error", "mode", "setting"
  MultiSyncState state = MultiSyncState::unknown;
  friend bool operator==(const MultiSyncObservation&, const MultiSyncObservation&) = default;
};

struct MultiSyncRead {
  MultiSyncObservation observation;
  bool answered = false;  // fppd's status answered
};

// "timeout", "unreachable", "http_<status>" or "bad_response".
std::string fpp_error_reason(const FppError& error);

// The observation from an answered status object and the result of reading
// the "MultiSyncEnabled" setting. Pure.
MultiSyncObservation observe_multisync(const wire::Value& status,
                                       const FppResult<std::optional<std::string>>& setting);

// GET /fppd/status, then the setting, each limited to 3 s; never fails.
boost::asio::awaitable<MultiSyncRead> read_multisync(FppClientPtr client);

}  // namespace lw::fpp
