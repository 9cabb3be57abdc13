/*
 * Pins down the texts of transport errors and transport kinds, the numeric values of the kinds,
 * and what a datagram transport gets from its base class. The error cases run from a table; the
 * defaults are read from a minimal subclass.
 */
#include "lw/timesync/transport/transport.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lw::timesync {
namespace {

using Kind = SyncTransportError::Kind;

struct DisplayCase {
  const char* name;
  SyncTransportError error;
  const char* want;
};
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }
class TransportErrorTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(TransportErrorTest, Display) { EXPECT_EQ(GetParam().error.display(), GetParam().want); }

// Kinds that carry a detail show it after a colon; the ones built with an empty detail show the
// bare text, with no trailing colon.
INSTANTIATE_TEST_SUITE_P(
    Transport, TransportErrorTest,
    ::testing::Values(DisplayCase{"ConnectTimeout", SyncTransportError::connection_failed("connect timeout"),
                                  "connection failed: connect timeout"},
                      DisplayCase{"SendFailed", {Kind::SendFailed, "broken pipe"}, "send failed: broken pipe"},
                      DisplayCase{"ReceiveFailed", {Kind::ReceiveFailed, "reset"}, "receive failed: reset"},
                      DisplayCase{"Timeout", {Kind::Timeout, {}}, "timeout"},
                      DisplayCase{"ConnectionClosed", {Kind::ConnectionClosed, {}}, "connection closed"},
                      DisplayCase{"InvalidResponse", {Kind::InvalidResponse, {}}, "invalid response"}),
    [](const auto& info) { return std::string(info.param.name); });

// Overrides just the send and receive calls, so kind() and probe_ids() in the test below come from
// the base class.
class NullDatagrams final : public DatagramTransport {
 public:
  bool try_send_datagram(std::span<const std::uint8_t>) override { return false; }
  boost::asio::awaitable<Received> receive_datagram(core::TimeSource&, core::SteadyTime) override {
    // Having a co_return makes this a coroutine, which completes without suspending.
    co_return Received{};
  }
};

TEST(TransportKindTest, KindsAndDisplayTexts) {
  EXPECT_EQ(display_text(TransportKind::WebTransport), "WebTransport");
  EXPECT_EQ(display_text(TransportKind::WebSocket), "WebSocket");
  // The numbers are fixed as well as the texts, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(TransportKind::WebTransport), 0);
  EXPECT_EQ(static_cast<int>(TransportKind::WebSocket), 1);
  NullDatagrams session;
  EXPECT_EQ(session.kind(), TransportKind::WebTransport);
  // The probe counter starts at the lowest 64-bit value.
  EXPECT_EQ(session.probe_ids().load(), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace lw::timesync
