/*
 * Checks when a connector status counts as ready and what build_connector_status puts into it for
 * the different player kinds. Apart from the case without a source, a test builds a Fixture from
 * an initial state, changes that state under its lock-style with() call or through the pool
 * sender, and then reads the result. The envelope and the sequence number come from the test, so a
 * built report can be compared with known values.
 */
#include "lw/uplink/connector_status.hpp"

#include <gtest/gtest.h>

namespace lw::uplink {
namespace {

// Splits one watch in two: the source holds the receiver, as the code under test expects, and the
// fixture keeps the sender so that a test can publish affirmations. The watch starts at nullopt,
// which a report shows as no affirmation.
struct Fixture {
  explicit Fixture(ConnectorStatusState initial) {
    auto w = core::Watch<std::optional<PoolAffirmation>>::make(std::nullopt);
    pool_tx = std::make_unique<core::WatchSender<std::optional<PoolAffirmation>>>(std::move(w.sender));
    source = ConnectorStatusSource{ConnectorStatusSource::make_status(std::move(initial)),
                                   std::make_shared<PoolAffirmationWatch>(std::move(w.receiver))};
  }
  std::unique_ptr<core::WatchSender<std::optional<PoolAffirmation>>> pool_tx;
  ConnectorStatusSource source;
};

// Returns the same values on each call, so a test can compare a report's envelope with a fresh
// one.
OutboundEnvelope envelope() { return OutboundEnvelope{1, "d", "s", 3, 9}; }
CapabilityRecord capability() { return CapabilityRecord{"9.5.3", true, true, true, true, true, std::nullopt}; }

TEST(ConnectorStatus, WithoutSourceNothingIsReady) { EXPECT_FALSE(connector_status_ready(std::nullopt)); }

TEST(ConnectorStatus, FppNeedsACapabilityRecordNotAPlayerReport) {
  Fixture f(initial_connector_status(PlayerKind::Fpp, "2.2.0"));
  // A player report alone must not open the gate for this kind; readiness and building have to
  // agree on that.
  f.source.status->with([](ConnectorStatusState& s) { s.player_report = PlayerReport{}; });
  EXPECT_FALSE(connector_status_ready(f.source));
  EXPECT_FALSE(build_connector_status(f.source, envelope(), 1).has_value());

  f.source.status->with([](ConnectorStatusState& s) {
    s.capability = capability();
    // Removed again so that the capability record is shown to be enough by itself.
    s.player_report.reset();
  });
  EXPECT_TRUE(connector_status_ready(f.source));
  auto report = build_connector_status(f.source, envelope(), 1);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->capabilities, capability());
  EXPECT_FALSE(report->player_status);
  EXPECT_EQ(report->envelope, envelope());
}

// These kinds wait for nothing: the initial state already yields a player report, with an empty
// player version and no checks.
TEST(ConnectorStatus, EzplayerAndLorAreReadyFromTheStart) {
  for (PlayerKind kind : {PlayerKind::Ezplayer, PlayerKind::Lor}) {
    Fixture f(initial_connector_status(kind, "2.2.0"));
    ASSERT_TRUE(connector_status_ready(f.source));
    auto report = build_connector_status(f.source, envelope(), 1);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->capabilities);
    ASSERT_TRUE(report->player_status);
    EXPECT_EQ(report->player_status->player, kind);
    EXPECT_EQ(report->player_status->v, 1u);
    EXPECT_EQ(report->player_status->player_version, "");
    EXPECT_EQ(report->player_status->connector_version, "2.2.0");
    EXPECT_TRUE(report->player_status->checks.empty());
  }
}

TEST(ConnectorStatus, XscheduleWaitsForAPlayerReport) {
  Fixture f(initial_connector_status(PlayerKind::Xschedule, "2.2.0"));
  EXPECT_FALSE(connector_status_ready(f.source));
  f.source.status->with([](ConnectorStatusState& s) { s.player_report = PlayerReport{.player = PlayerKind::Xschedule}; });
  EXPECT_TRUE(connector_status_ready(f.source));
}

TEST(ConnectorStatus, PreservedDirectiveOnlyWhileLocallyDisabled) {
  Fixture f(initial_connector_status(PlayerKind::Fpp, "v"));
  f.source.status->with([](ConnectorStatusState& s) {
    s.capability = capability();
    s.preserved_directive_id = "d1";
  });
  auto enabled = build_connector_status(f.source, envelope(), 1);
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(enabled->locally_disabled);
  EXPECT_FALSE(enabled->locally_disabled_preserved_directive_id);
  // Only the flag changes; the directive id has been stored since before the first report, which
  // left it out.
  f.source.status->with([](ConnectorStatusState& s) { s.locally_disabled = true; });
  auto disabled = build_connector_status(f.source, envelope(), 2);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->locally_disabled_preserved_directive_id, "d1");
}

TEST(ConnectorStatus, PoolAffirmationIsTheLatestValue) {
  Fixture f(initial_connector_status(PlayerKind::Ezplayer, "v"));
  auto none = build_connector_status(f.source, envelope(), 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->pool_affirmation);
  f.pool_tx->send(PoolAffirmation{{PlaylistAffirmation{"A", 1}}, "x"});
  // Nothing reads between the two sends, and the report carries just the second value: the watch
  // keeps the latest, not a queue.
  f.pool_tx->send(PoolAffirmation{{PlaylistAffirmation{"B", 2}}, "y"});
  auto latest = build_connector_status(f.source, envelope(), 2);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->pool_affirmation, (PoolAffirmation{{PlaylistAffirmation{"B", 2}}, "y"}));
  // The builder passes on the number it is given and does not count by itself; in the writer the
  // counting is done by WriterStamper.
  EXPECT_EQ(latest->status_seq, 2u);
}

}  // namespace
}  // namespace lw::uplink
