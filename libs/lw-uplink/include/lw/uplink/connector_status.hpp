#pragma once
// The `connector_status` report: built at sending time from the connector's
// own status record (behind the "status lock") and the latest pool
// affirmation. Neither belongs to the link; other subsystems write them.
//
// Readiness: for FPP a report can be built exactly when a capability record
// is present; for every other player exactly when a player report is present.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lw/core/named_mutex.hpp"
#include "lw/core/watch.hpp"
#include "lw/uplink/outbound.hpp"

namespace lw::uplink {

struct ConnectorStatusState {
  std::optional<CapabilityRecord> capability;  // absent until a probe answers
  bool player_is_fpp = false;
  bool locally_disabled = false;
  std::optional<std::string> preserved_directive_id;
  std::optional<PlayerReport> player_report;
};

// The initial record for a configured player: EZPlayer and LOR start with a
// bare player report (v 1, empty player_version, the connector's version);
// FPP and xSchedule start without one.
ConnectorStatusState initial_connector_status(PlayerKind player, std::string connector_version);

using PoolAffirmationWatch = core::WatchReceiver<std::optional<PoolAffirmation>>;

// What the session and its writer hold, given by the run. Copies share the
// record and the watch.
struct ConnectorStatusSource {
  std::shared_ptr<core::Guarded<ConnectorStatusState>> status;  // named "status lock"
  std::shared_ptr<PoolAffirmationWatch> pool;

  static std::shared_ptr<core::Guarded<ConnectorStatusState>> make_status(ConnectorStatusState initial);
};

// False without a source; otherwise the readiness rule, under the status lock.
bool connector_status_ready(const std::optional<ConnectorStatusSource>& source);

// The report with `status_seq` = `sequence`, or none when the readiness rule
// says no. The preserved directive id is sent only while locally disabled.
// The pool affirmation is read, without waiting, while the status lock is held.
std::optional<ConnectorStatus> build_connector_status(const ConnectorStatusSource& source, OutboundEnvelope envelope,
                                                      std::uint64_t sequence);

}  // namespace lw::uplink
