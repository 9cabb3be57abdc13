/*
 * Checks how the exchange bundle is read from JSON and written back, and how the exchange request
 * is written. The read cases share one parameterised test: a JSON text goes in, and either a whole
 * bundle or an exact error message must come out. with_base() builds a valid document from the
 * four required members plus whatever a case adds, and with() changes the matching expected
 * bundle, so such a case shows just its difference. The last test checks that the HTTP client can
 * be built.
 */
#include "lw/provision/exchange.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lw::provision {
namespace {

// The outer braces are left out so that with_base() can append members before it closes the
// object. The member order matters to the write test, which compares text.
constexpr std::string_view kBase =
    R"("token":"sess","authority_url":"wss://svc.example/source/d1","display_id":"d1","connector_id":"c1")";

std::string with_base(std::string_view extra) {
  std::string out = "{";
  out += kBase;
  if (!extra.empty()) {
    out += ",";
    out += extra;
  }
  out += "}";
  return out;
}

// expires_in keeps the default of the type here. The write test shows it as 86400, one day in
// seconds.
ExchangeBundle base_bundle() {
  return ExchangeBundle{.token = "sess",
                        .authority_url = "wss://svc.example/source/d1",
                        .display_id = "d1",
                        .connector_id = "c1"};
}

struct ExchangeReadCase {
  std::string name;
  std::string json;
  std::optional<ExchangeBundle> bundle;  // expected on success
  std::string error;                     // expected message on failure
};

void PrintTo(const ExchangeReadCase& c, std::ostream* os) { *os << c.name; }

class ExchangeReadTest : public ::testing::TestWithParam<ExchangeReadCase> {};

TEST_P(ExchangeReadTest, ReadsStrictly) {
  const auto& c = GetParam();
  auto got = read_exchange_bundle(c.json);
  // An empty bundle marks a case that must fail. Whole bundles are compared, so a value that lands
  // in the wrong member is caught too.
  if (c.bundle) {
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *c.bundle);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
  }
}

ExchangeBundle with(auto&& change) {
  auto b = base_bundle();
  change(b);
  return b;
}

// null is accepted for owner_email and means absent, but it is an error for token and expires_in.
// A repeated unknown key such as x is skipped, while a repeated token is refused.
// 18446744073709551615 is 2^64 - 1, the largest u64, and must be read without loss; -5, 3.5 and
// "60" are refused and not converted.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeReadTest,
    ::testing::Values(
        ExchangeReadCase{"missing_expires_in_is_one_day", with_base(""), base_bundle(), ""},
        ExchangeReadCase{"expires_in_zero", with_base(R"("expires_in":0)"),
                         with([](auto& b) { b.expires_in = 0; }), ""},
        ExchangeReadCase{"expires_in_u64_max", with_base(R"("expires_in":18446744073709551615)"),
                         with([](auto& b) { b.expires_in = std::numeric_limits<std::uint64_t>::max(); }), ""},
        ExchangeReadCase{"all_members", with_base(R"("owner_email":"o@x","display_name":" Yard ","expires_in":7200)"),
                         with([](auto& b) {
                           b.owner_email = "o@x";
                           // The spaces around the name survive: the reader does not trim.
                           b.display_name = " Yard ";
                           b.expires_in = 7200;
                         }),
                         ""},
        ExchangeReadCase{"null_owner_email_is_absent", with_base(R"("owner_email":null)"), base_bundle(), ""},
        ExchangeReadCase{"empty_display_name_kept", with_base(R"("display_name":"")"),
                         with([](auto& b) { b.display_name = ""; }), ""},
        ExchangeReadCase{"unknown_keys_skipped", with_base(R"("x":{"a":[1,2]},"y":[null],"x":3)"), base_bundle(), ""},
        ExchangeReadCase{"white_space_after_document", with_base("") + " \n\t", base_bundle(), ""},
        ExchangeReadCase{"null_token", R"({"token":null,"authority_url":"u","display_id":"d","connector_id":"c"})",
                         std::nullopt, "invalid type: null, expected a string"},
        ExchangeReadCase{"numeric_display_id", R"({"token":"t","authority_url":"u","display_id":5,"connector_id":"c"})",
                         std::nullopt, "invalid type: integer `5`, expected a string"},
        ExchangeReadCase{"missing_connector_id", R"({"token":"t","authority_url":"u","display_id":"d"})",
                         std::nullopt, "missing field `connector_id`"},
        ExchangeReadCase{"duplicate_token", with_base(R"("token":"again")"), std::nullopt,
                         "duplicate field `token`"},
        ExchangeReadCase{"negative_expires_in", with_base(R"("expires_in":-5)"), std::nullopt,
                         "invalid value: integer `-5`, expected u64"},
        ExchangeReadCase{"fractional_expires_in", with_base(R"("expires_in":3.5)"), std::nullopt,
                         "invalid type: floating point `3.5`, expected u64"},
        ExchangeReadCase{"string_expires_in", with_base(R"("expires_in":"60")"), std::nullopt,
                         "invalid type: string \"60\", expected u64"},
        ExchangeReadCase{"null_expires_in", with_base(R"("expires_in":null)"), std::nullopt,
                         "invalid type: null, expected u64"},
        ExchangeReadCase{"owner_email_number", with_base(R"("owner_email":1)"), std::nullopt,
                         "invalid type: integer `1`, expected a string"},
        ExchangeReadCase{"trailing_characters", with_base("") + "x", std::nullopt, "trailing characters"},
        ExchangeReadCase{"not_an_object", R"("token")", std::nullopt,
                         "invalid type: string \"token\", expected struct ExchangeBundle"}),
    [](const auto& info) { return info.param.name; });

TEST(ExchangeWrite, BundleRoundTripsAndLeavesAbsentTextsOut) {
  auto b = base_bundle();
  // expires_in is written even when it has its default, whereas the absent owner_email and
  // display_name leave no member at all, not a null.
  EXPECT_EQ(write_exchange_bundle(b), with_base(R"("expires_in":86400)"));
  b.owner_email = "o@x";
  b.display_name = "Yard \"1\"";
  b.expires_in = 5;
  auto back = read_exchange_bundle(write_exchange_bundle(b));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, b);
}

TEST(ExchangeWrite, RequestIsOneCompactMemberWithEscapes) {
  // The token gains one backslash before its quote and one before its own backslash.
  EXPECT_EQ(write_exchange_request("dev\"tok\\"), R"({"device_token":"dev\"tok\\"})");
}

TEST(ProvisionClient, BuildsWithTheSharedBuilder) {
  auto client = provision_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  // A success that holds a null pointer would pass the check above, so the pointer is checked by
  // itself.
  EXPECT_NE(*client, nullptr);
}

}  // namespace
}  // namespace lw::provision
