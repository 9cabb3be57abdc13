/*
 * Checks the status that the connector and the tray share: the line of text made from a state, the
 * values a new status starts with, and the ways to change it. The text is a pure function of code
 * and detail, so it is tested as a table. The other tests work on a fresh handle and read the
 * state back after each change, or watch the restart counter through a receiver.
 */
#include "lw/app/tray_status.hpp"

#include <gtest/gtest.h>

namespace lw::app {
namespace {

struct TextCase {
  const char* name;
  TrayStatusCode code;
  std::optional<std::string> detail;
  std::string want;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case by its name when
// a check fails, instead of dumping the bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TrayStatusText : public testing::TestWithParam<TextCase> {};

// The label is FPP in each row and appears in none of the wanted lines: it belongs to the tooltip,
// not to the status text.
TEST_P(TrayStatusText, StatusLine) {
  const TextCase& c = GetParam();
  EXPECT_EQ(tray_status_text(TrayState{c.detail, std::string("FPP"), c.code}), c.want);
}

// The detail is shown for Connected and Reconnecting, and left out for NotPaired, Refused and
// Restarting even when it is set. It is trimmed first, and one that is blank after that counts as
// missing, so no dash is left hanging. Blank includes the no-break space U+00A0 and the
// ideographic space U+3000, not just ASCII.
INSTANTIATE_TEST_SUITE_P(
    Codes, TrayStatusText,
    testing::Values(
        TextCase{"Starting", TrayStatusCode::Starting, std::nullopt, "Starting\u2026"},
        TextCase{"NotSetUp", TrayStatusCode::NotSetUp, std::nullopt, "Not set up \u2014 choose your show player"},
        TextCase{"NotPairedIgnoresDetail", TrayStatusCode::NotPaired, "Living Room", "Not paired"},
        TextCase{"ConnectedTrimsDetail", TrayStatusCode::Connected, "  Living Room \t",
                 "Connected \u2014 Living Room"},
        TextCase{"ConnectedBlankDetail", TrayStatusCode::Connected, "   ", "Connected"},
        TextCase{"ConnectedUnicodeBlankDetail", TrayStatusCode::Connected, "\u00a0\u3000", "Connected"},
        TextCase{"ConnectedNoDetail", TrayStatusCode::Connected, std::nullopt, "Connected"},
        TextCase{"ReconnectingWithDetail", TrayStatusCode::Reconnecting, "timed out",
                 "Reconnecting\u2026 \u2014 timed out"},
        TextCase{"Refused", TrayStatusCode::Refused, "x", "Refused by Lumenweft \u2014 open for details"},
        TextCase{"PairingRemoved", TrayStatusCode::PairingRemoved, std::nullopt, "Pairing removed \u2014 pair again"},
        TextCase{"NotConnectedToken", TrayStatusCode::NotConnectedToken, std::nullopt,
                 "Not connected \u2014 check the token"},
        TextCase{"Restarting", TrayStatusCode::Restarting, "x", "Restarting\u2026"},
        TextCase{"Stopping", TrayStatusCode::Stopping, std::nullopt, "Stopping\u2026"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(TrayStatus, StartsAtInitialValues) {
  TrayStatusHandle tray = new_tray_status();
  EXPECT_EQ(read_tray_status(*tray), TrayState{});
  EXPECT_EQ(tray->restart_watch.get(), 0u);
  EXPECT_FALSE(tray->quit_token.is_cancelled());
  EXPECT_EQ(tray->page_port.load(), 0);
  EXPECT_EQ(tray->last_page_port.load(), 0);
  EXPECT_FALSE(tray->open_page_pending.load());
}

// The second full set passes nullopt, which clears the old detail: the new status is not merged
// with the one before.
TEST(TrayStatus, SetReplacesAllThreeAndCodeOnlyKeepsTheRest) {
  TrayStatusHandle tray = new_tray_status();
  set_tray_status(*tray, std::string("Living Room"), std::string("xSchedule"), TrayStatusCode::Connected);
  set_tray_code(*tray, TrayStatusCode::Restarting);
  EXPECT_EQ(read_tray_status(*tray),
            (TrayState{std::string("Living Room"), std::string("xSchedule"), TrayStatusCode::Restarting}));
  set_tray_status(*tray, std::nullopt, std::string("FPP"), TrayStatusCode::Starting);
  EXPECT_EQ(read_tray_status(*tray), (TrayState{std::nullopt, std::string("FPP"), TrayStatusCode::Starting}));
}

// Two requests bring the counter to 2 before anyone subscribes. The receiver takes that value as
// already seen, so an old restart request does not restart a run that subscribes later; the third
// request is news to it and reads 3.
TEST(TrayStatus, RestartsBeforeSubscribingAreCountedButNotSeen) {
  TrayStatusHandle tray = new_tray_status();
  request_restart(*tray);
  request_restart(*tray);
  EXPECT_EQ(tray->restart_watch.get(), 2u);
  auto receiver = tray->restart_watch.subscribe();
  EXPECT_FALSE(receiver.has_changed());
  request_restart(*tray);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.get(), 3u);
}

}  // namespace
}  // namespace lw::app
