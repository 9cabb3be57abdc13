#include "lw/fpp/fppd_answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lw/fpp/records.hpp"
#include "lw/test_support/fixtures.hpp"
#include "lw/wire/parse.hpp"

namespace lw::fpp {
namespace {

FppError request_failure(net::HttpErrorKind kind) { return FppError(FppRequestError{net::HttpError{kind, "failed"}}); }

struct FppdAnswerCase {
  const char* name;
  FppError error;
  FppdAnswer want;
};
void PrintTo(const FppdAnswerCase& c, std::ostream* os) { *os << c.name; }

class FppdAnswerOfTest : public ::testing::TestWithParam<FppdAnswerCase> {};

TEST_P(FppdAnswerOfTest, NamesThePartThatDidNotAnswer) {
  EXPECT_EQ(fppd_answer_of(GetParam().error), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    FppdAnswer, FppdAnswerOfTest,
    ::testing::Values(
        // Nothing on the API's port, or the web server going away mid-request.
        FppdAnswerCase{"Refused", request_failure(net::HttpErrorKind::connect), FppdAnswer::web_server_silent},
        FppdAnswerCase{"Reset", request_failure(net::HttpErrorKind::transport), FppdAnswer::web_server_silent},
        FppdAnswerCase{"Handshake", request_failure(net::HttpErrorKind::tls), FppdAnswer::web_server_silent},
        FppdAnswerCase{"BadAddress", request_failure(net::HttpErrorKind::invalid_request),
                       FppdAnswer::web_server_silent},
        // The web server holds a request for a stuck fppd far past our wait.
        FppdAnswerCase{"TimedOut", request_failure(net::HttpErrorKind::timeout), FppdAnswer::no_answer_in_time},
        // The web server's proxy while fppd's port is closed, or fppd broke off.
        FppdAnswerCase{"ProxyUnavailable", FppError(FppStatusError{503, "/fppd/status"}), FppdAnswer::fppd_silent},
        FppdAnswerCase{"ProxyBadGateway", FppError(FppStatusError{502, "/fppd/status"}), FppdAnswer::fppd_silent},
        FppdAnswerCase{"NotFound", FppError(FppStatusError{404, "/fppd/status"}), FppdAnswer::fppd_silent},
        FppdAnswerCase{"Unreadable", FppError(FppJsonError{"/fppd/status", {}}), FppdAnswer::fppd_silent},
        FppdAnswerCase{"Oversized", request_failure(net::HttpErrorKind::body_too_large), FppdAnswer::fppd_silent}),
    [](const auto& info) { return std::string(info.param.name); });

// The web server is there when fppd's status came or its proxy answered for
// a silent fppd; a refusal, a time-out or no read at all do not say so.
TEST(FppdAnswer, TheWebServerAnsweredWhenTheStatusOrItsProxyErrorCame) {
  EXPECT_TRUE(web_server_answered(FppdAnswer::answered));
  EXPECT_TRUE(web_server_answered(FppdAnswer::fppd_silent));
  EXPECT_FALSE(web_server_answered(FppdAnswer::web_server_silent));
  EXPECT_FALSE(web_server_answered(FppdAnswer::no_answer_in_time));
  EXPECT_FALSE(web_server_answered(FppdAnswer::unknown));
}

wire::Value fppd_answer_json(std::string_view text) { return wire::parse(text, kFppAnswerLimits).value(); }

TEST(FppdNotRunning, FppdsOwnStatusSaysItRuns) {
  EXPECT_EQ(fppd_not_running_text(fppd_answer_json(test_support::read_fixture("fpp-9.5.3/api/status-idle.body"))),
            nullptr);
  EXPECT_EQ(fppd_not_running_text(fppd_answer_json(R"({"status_name":"idle"})")), nullptr);
  EXPECT_EQ(fppd_not_running_text(fppd_answer_json(R"({"fppd":1})")), nullptr);
}

TEST(FppdNotRunning, TheWebServersOwnStatusForAStoppedFppd) {
  const wire::Value answer = fppd_answer_json(R"({"fppd":"Not Running","status":-1,"status_name":"stopped"})");
  const std::string* text = fppd_not_running_text(answer);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "Not Running");
}

}  // namespace
}  // namespace lw::fpp
