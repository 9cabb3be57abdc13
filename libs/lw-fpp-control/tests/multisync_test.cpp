/*
 * Checks how the MultiSync state is worked out from fppd's status document and its stored setting.
 * The parametrized cases hand both inputs straight to observe_multisync, the setting being a
 * value, an absent value or an error. The later tests run read_multisync against a fake fppd,
 * where a failed status means the setting is not requested. What the status reports comes first:
 * the setting affects the state only when MultiSync is reported off, and otherwise just adds to
 * the detail.
 */
#include "lw/fpp/multisync.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fpp_test_support.hpp"
#include "lw/fakes/fppd.hpp"

namespace lw::fpp {
namespace {

using fakes::Answer;

wire::Value status_json(std::string_view text) { return wire::parse(text, kFppAnswerLimits).value(); }

// An absent value is a successful read of a setting that is not there; setting_status and
// setting_timeout stand for reads that failed.
FppResult<std::optional<std::string>> setting_value(std::optional<std::string> v) { return v; }
FppResult<std::optional<std::string>> setting_status(std::uint16_t status) {
  return std::unexpected(FppError(FppStatusError{status, "/settings/MultiSyncEnabled"}));
}
FppResult<std::optional<std::string>> setting_timeout() {
  return std::unexpected(FppError(FppRequestError{net::HttpError{net::HttpErrorKind::timeout, "t"}}));
}

struct ObserveCase {
  const char* name;
  std::string status;
  FppResult<std::optional<std::string>> setting;
  MultiSyncState state;
  DetailMap detail;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the bytes of the struct.
void PrintTo(const ObserveCase& c, std::ostream* os) { *os << c.name; }
class MultiSyncObserve : public ::testing::TestWithParam<ObserveCase> {};

TEST_P(MultiSyncObserve, StateAndDetail) {
  const ObserveCase& c = GetParam();
  MultiSyncObservation o = observe_multisync(status_json(c.status), c.setting);
  // Compared as words, so that a mismatch prints readable text.
  EXPECT_EQ(state_word(o.state), state_word(c.state));
  EXPECT_EQ(o.detail, c.detail);
}

// Any integer but 0 counts as on, so 2 and -1 do, while 1.0 and "1" count as no field at all.
// Reported off with a setting of exactly "1" means a restart is pending; "1 " and "true" do not
// match and stay off. An absent setting is shown as "0". If the setting cannot be read, an off
// answer becomes unknown, but remote_mode stands and just loses its "setting" entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiSyncObserve,
    ::testing::Values(
        ObserveCase{"OnInRemoteMode", R"({"multisync":true,"mode_name":"remote"})", setting_value("1"),
                    MultiSyncState::on, {{"mode", "remote"}, {"setting", "1"}}},
        ObserveCase{"RemoteWithoutField", R"({"mode_name":"remote"})", setting_value("0"), MultiSyncState::remote_mode,
                    {{"mode", "remote"}, {"setting", "0"}}},
        ObserveCase{"RemoteSettingUnreadable", R"({"mode_name":"remote"})", setting_status(404),
                    MultiSyncState::remote_mode, {{"mode", "remote"}}},
        ObserveCase{"IntegerTwo", R"({"multisync":2})", setting_value("0"), MultiSyncState::on, {{"setting", "0"}}},
        ObserveCase{"IntegerMinusOne", R"({"multisync":-1})", setting_value({}), MultiSyncState::on, {{"setting", "0"}}},
        ObserveCase{"IntegerZeroSettingOne", R"({"multisync":0})", setting_value("1"), MultiSyncState::restart_pending,
                    {{"setting", "1"}}},
        ObserveCase{"Float", R"({"multisync":1.0})", setting_value("1"), MultiSyncState::unknown,
                    {{"error", "no_multisync_field"}}},
        ObserveCase{"Text", R"({"multisync":"1"})", setting_value("1"), MultiSyncState::unknown,
                    {{"error", "no_multisync_field"}}},
        ObserveCase{"OffSettingOneBlank", R"({"multisync":false})", setting_value("1 "), MultiSyncState::off,
                    {{"setting", "1 "}}},
        ObserveCase{"OffSettingTrue", R"({"multisync":false})", setting_value("true"), MultiSyncState::off,
                    {{"setting", "true"}}},
        ObserveCase{"OffNoSetting", R"({"multisync":false,"mode_name":"player"})", setting_value({}),
                    MultiSyncState::off, {{"mode", "player"}, {"setting", "0"}}},
        ObserveCase{"OffSetting404", R"({"multisync":false})", setting_status(404), MultiSyncState::unknown,
                    {{"error", "setting_http_404"}}},
        ObserveCase{"OffSettingTimeout", R"({"multisync":false})", setting_timeout(), MultiSyncState::unknown,
                    {{"error", "setting_timeout"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultiSyncObserveVersion, CutTo64AndEmptyKept) {
  const std::string long_version(100, 'v');
  // 100 characters go in and the first 64 are kept.
  auto o = observe_multisync(status_json(R"({"multisync":true,"version":")" + long_version + "\"}"), setting_value("1"));
  EXPECT_EQ(o.version, std::string(64, 'v'));
  // An empty version stays an empty string, while a number in its place gives no version; the two
  // must remain distinct.
  EXPECT_EQ(observe_multisync(status_json(R"({"version":""})"), setting_value("1")).version, std::string());
  EXPECT_EQ(observe_multisync(status_json(R"({"version":9})"), setting_value("1")).version, std::nullopt);
}

TEST(FppErrorReason, Words) {
  // These words end up in the "error" detail: alone when the status failed, and after "setting_"
  // when the setting did, as in "setting_http_404".
  EXPECT_EQ(fpp_error_reason(FppError(FppRequestError{net::HttpError{net::HttpErrorKind::timeout, ""}})), "timeout");
  EXPECT_EQ(fpp_error_reason(FppError(FppRequestError{net::HttpError{net::HttpErrorKind::connect, ""}})), "unreachable");
  EXPECT_EQ(fpp_error_reason(FppError(FppStatusError{503, "/x"})), "http_503");
  EXPECT_EQ(fpp_error_reason(FppError(FppJsonError{"/x", {}})), "bad_response");
}

class MultiSyncReadTest : public ::testing::Test {
 protected:
  // Must come before client, which takes its base URL from the running server.
  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  boost::asio::io_context io;
  FppClientPtr client = build_fpp_client(fppd.base_url());
  lw::fpp::MultiSyncRead read() { return testing::run_real(io, read_multisync(client)); }
};

TEST_F(MultiSyncReadTest, Fpp953PlayerWithMultiSyncOn) {
  auto r = read();
  EXPECT_TRUE(r.answered);
  // Both answers come from the fixture folder, so these values must match the files there.
  EXPECT_EQ(r.observation, (MultiSyncObservation{"9.5.3", {{"mode", "player"}, {"setting", "1"}}, MultiSyncState::on}));
}

TEST_F(MultiSyncReadTest, UnansweredStatusSkipsTheSetting) {
  fppd.fault("GET", "/fppd/status", Answer{.status = 503});
  auto r = read();
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.observation, (MultiSyncObservation{std::nullopt, {{"error", "http_503"}}, MultiSyncState::unknown}));
  // Without a status there is nothing for the setting to qualify, so the second request is saved.
  EXPECT_EQ(fppd.count("GET", "/settings/MultiSyncEnabled"), 0u);

  // An array is valid JSON but no status object, so it is reported as a bad response and not as a
  // missing multisync field.
  fppd.fault("GET", "/fppd/status", Answer{.body = "[]"});
  EXPECT_EQ(read().observation.detail, (DetailMap{{"error", "bad_response"}}));
}

TEST_F(MultiSyncReadTest, UnreachableFppd) {
  // The client was built with the server's address beforehand, so its request now finds no
  // listener there.
  fppd.server().stop();
  auto r = read();
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.observation.detail, (DetailMap{{"error", "unreachable"}}));
}

}  // namespace
}  // namespace lw::fpp
