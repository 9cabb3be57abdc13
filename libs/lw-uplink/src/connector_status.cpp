/*
 * Holds the state behind connector status reports and turns it into a report once the player has
 * something to tell. One guarded object is shared by the readiness check and the builder, which
 * both read it under its lock. The builder repeats the readiness check itself, so a caller that
 * skips the check gets an empty result rather than a half-filled report.
 */
#include "lw/uplink/connector_status.hpp"

namespace lw::uplink {
namespace {

bool ready(const ConnectorStatusState& s) {
  return s.player_is_fpp ? s.capability.has_value() : s.player_report.has_value();
}

}  // namespace

ConnectorStatusState initial_connector_status(PlayerKind player, std::string connector_version) {
  ConnectorStatusState state;
  state.player_is_fpp = player == PlayerKind::Fpp;
  // These two kinds start with a report and are ready at once. An Fpp state starts without its
  // capability and is not ready until that is set.
  if (player == PlayerKind::Ezplayer || player == PlayerKind::Lor) {
    PlayerReport report;
    report.player = player;
    report.connector_version = std::move(connector_version);
    state.player_report = std::move(report);
  }
  return state;
}

std::shared_ptr<core::Guarded<ConnectorStatusState>> ConnectorStatusSource::make_status(ConnectorStatusState initial) {
  return std::make_shared<core::Guarded<ConnectorStatusState>>("status lock", std::move(initial));
}

bool connector_status_ready(const std::optional<ConnectorStatusSource>& source) {
  if (!source || !source->status) return false;
  return source->status->with([](const ConnectorStatusState& s) { return ready(s); });
}

std::optional<ConnectorStatus> build_connector_status(const ConnectorStatusSource& source, OutboundEnvelope envelope,
                                                      std::uint64_t sequence) {
  if (!source.status) return std::nullopt;
  return source.status->with([&](const ConnectorStatusState& s) -> std::optional<ConnectorStatus> {
    if (!ready(s)) return std::nullopt;
    ConnectorStatus report;
    report.envelope = std::move(envelope);
    report.status_seq = sequence;
    report.capabilities = s.capability;
    report.locally_disabled = s.locally_disabled;
    if (s.locally_disabled) report.locally_disabled_preserved_directive_id = s.preserved_directive_id;
    // Read while the status lock is held, so the pool's lock, if taken, nests inside it.
    if (source.pool) report.pool_affirmation = source.pool->get();
    report.player_status = s.player_report;
    return report;
  });
}

}  // namespace lw::uplink
