#include "lw/net/url.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace lw::net {
namespace {

// ---- parse_url: URLs that parse ----

struct ParseCase {
  const char* name;
  const char* text;
  const char* scheme;
  std::optional<std::string> user_info;
  const char* host;
  bool host_is_ip;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> port_or_default;
  const char* target;
  const char* host_field;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class ParseUrlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, TakesTheUrlApart) {
  const ParseCase& c = GetParam();
  const std::expected<Url, UrlError> url = parse_url(c.text);
  ASSERT_TRUE(url) << display_text(url.error());
  EXPECT_EQ(url->scheme, c.scheme);
  EXPECT_EQ(url->user_info, c.user_info);
  EXPECT_EQ(url->host, c.host);
  EXPECT_EQ(url->host_is_ip, c.host_is_ip);
  EXPECT_EQ(url->port, c.port);
  EXPECT_EQ(url->port_or_default(), c.port_or_default);
  EXPECT_EQ(url->target(), c.target);
  EXPECT_EQ(url->host_field(), c.host_field);
}

INSTANTIATE_TEST_SUITE_P(
    Url, ParseUrlTest,
    ::testing::Values(
        ParseCase{"PlainHttps", "https://sync.lw.test", "https", std::nullopt, "sync.lw.test", false, std::nullopt, 443,
                  "/", "sync.lw.test"},
        ParseCase{"WsDefaultsTo80", "ws://h.lw.test/ws", "ws", std::nullopt, "h.lw.test", false, std::nullopt, 80, "/ws",
                  "h.lw.test"},
        ParseCase{"WssWithPortPathQuery", "wss://h.lw.test:8443/a/b?x=1&y=2", "wss", std::nullopt, "h.lw.test", false,
                  8443, 8443, "/a/b?x=1&y=2", "h.lw.test:8443"},
        ParseCase{"UppercaseSchemeIsLowered", "HTTPS://Sync.LW.test/P", "https", std::nullopt, "Sync.LW.test", false,
                  std::nullopt, 443, "/P", "Sync.LW.test"},
        ParseCase{"Ipv4Literal", "http://127.0.0.1:8080/x", "http", std::nullopt, "127.0.0.1", true, 8080, 8080, "/x",
                  "127.0.0.1:8080"},
        ParseCase{"Ipv6LiteralWithoutBrackets", "wss://[2001:db8::1]:443/ws", "wss", std::nullopt, "2001:db8::1", true,
                  443, 443, "/ws", "[2001:db8::1]:443"},
        ParseCase{"Ipv6LoopbackNoPort", "ws://[::1]/", "ws", std::nullopt, "::1", true, std::nullopt, 80, "/",
                  "[::1]"},
        ParseCase{"UserInfoIsKeptApart", "https://user:pw@h.lw.test/x", "https", "user:pw", "h.lw.test", false,
                  std::nullopt, 443, "/x", "h.lw.test"},
        ParseCase{"UserInfoBeforeIpv6AndPort", "wss://user:pw@[2001:db8::1]:443/ws", "wss", "user:pw", "2001:db8::1",
                  true, 443, 443, "/ws", "[2001:db8::1]:443"},
        ParseCase{"LastAtEndsTheUserInfo", "https://a@b@host.lw.test/x", "https", "a@b", "host.lw.test", false,
                  std::nullopt, 443, "/x", "host.lw.test"},
        ParseCase{"AtInThePathIsNotUserInfo", "https://h.lw.test/p@x", "https", std::nullopt, "h.lw.test", false,
                  std::nullopt, 443, "/p@x", "h.lw.test"},
        ParseCase{"EmptyPortIsNoPort", "http://h.lw.test:/x", "http", std::nullopt, "h.lw.test", false, std::nullopt,
                  80, "/x", "h.lw.test"},
        ParseCase{"QueryWithoutPath", "https://h.lw.test?x=1", "https", std::nullopt, "h.lw.test", false,
                  std::nullopt, 443, "/?x=1", "h.lw.test"},
        ParseCase{"FragmentIsDropped", "https://h.lw.test/a?q#frag", "https", std::nullopt, "h.lw.test", false,
                  std::nullopt, 443, "/a?q", "h.lw.test"},
        ParseCase{"OtherSchemeHasNoDefaultPort", "ftp://h.lw.test/f", "ftp", std::nullopt, "h.lw.test", false,
                  std::nullopt, std::nullopt, "/f", "h.lw.test"},
        ParseCase{"HighestPort", "http://h:65535", "http", std::nullopt, "h", false, 65535, 65535, "/", "h:65535"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- parse_url: refused texts ----

struct RefusalCase {
  const char* name;
  const char* text;
  UrlError want;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class ParseUrlRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ParseUrlRefusalTest, RefusesWithItsReason) {
  const std::expected<Url, UrlError> url = parse_url(GetParam().text);
  ASSERT_FALSE(url) << url->host;
  EXPECT_EQ(url.error(), GetParam().want) << display_text(url.error());
}

INSTANTIATE_TEST_SUITE_P(
    Url, ParseUrlRefusalTest,
    ::testing::Values(RefusalCase{"EmptyText", "", UrlError::malformed},
                      RefusalCase{"NoScheme", "sync.lw.test/ws", UrlError::malformed},
                      RefusalCase{"NoAuthority", "mailto:a@b.test", UrlError::malformed},
                      RefusalCase{"EmptyAuthority", "https:///path", UrlError::missing_host},
                      RefusalCase{"PortOnly", "https://:443", UrlError::missing_host},
                      RefusalCase{"UserInfoOnly", "https://user@/x", UrlError::missing_host},
                      RefusalCase{"EmptyBrackets", "https://[]:1", UrlError::malformed},
                      RefusalCase{"UnclosedBracket", "https://[::1", UrlError::malformed},
                      RefusalCase{"PortTooLarge", "http://h.lw.test:65536/", UrlError::bad_port},
                      RefusalCase{"PortOverflowsAnyInteger", "http://h.lw.test:99999999999999999999/", UrlError::bad_port},
                      RefusalCase{"PortZero", "http://h.lw.test:0/", UrlError::bad_port},
                      RefusalCase{"PortNotDigits", "http://h.lw.test:8o/", UrlError::malformed},
                      RefusalCase{"NegativePort", "http://h.lw.test:-1/", UrlError::malformed},
                      RefusalCase{"SpaceInHost", "http://h lw.test/", UrlError::malformed},
                      RefusalCase{"PercentEncodedHost", "http://evil%2Ftest/", UrlError::bad_host},
                      RefusalCase{"IpvFuture", "http://[v1.x]/", UrlError::bad_host}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- url_for_log ----

struct LogCase {
  const char* name;
  const char* url;
  const char* shown;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }
class UrlForLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(UrlForLogTest, ShowsNoUserInfoQueryOrFragment) { EXPECT_EQ(url_for_log(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Url, UrlForLogTest,
    ::testing::Values(
        LogCase{"PlainUrlIsUnchanged", "wss://h.lw.test:8443/ws", "wss://h.lw.test:8443/ws"},
        LogCase{"UserInfoIsDropped", "https://user:secret@h.lw.test/x", "https://h.lw.test/x"},
        LogCase{"QueryIsDropped", "https://h.lw.test/x?token=secret", "https://h.lw.test/x"},
        LogCase{"FragmentIsDropped", "https://h.lw.test/x#secret", "https://h.lw.test/x"},
        LogCase{"Ipv6KeepsItsBrackets", "ws://u@[::1]:80/a?b", "ws://[::1]:80/a"},
        LogCase{"SchemeIsLowered", "HTTPS://h.lw.test", "https://h.lw.test"},
        LogCase{"UnparsableStillLosesUserInfoAndQuery", "https://us er:secret@h/x?token=s", "https://h/x"},
        LogCase{"UnparsableControlCharactersAreReplaced", "no url\r\nforged line?q", "no url??forged line"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- host_is_loopback ----

struct LoopbackCase {
  const char* name;
  const char* url;
  bool loopback;
};
void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }
class HostIsLoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(HostIsLoopbackTest, OnlyLoopbackLiteralsAndLocalhost) {
  const auto url = parse_url(GetParam().url);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(host_is_loopback(*url), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Url, HostIsLoopbackTest,
    ::testing::Values(LoopbackCase{"Ipv4Loopback", "http://127.0.0.1:8080/", true},
                      LoopbackCase{"AnywhereIn127", "http://127.200.3.4/", true},
                      LoopbackCase{"Ipv6Loopback", "http://[::1]/", true},
                      LoopbackCase{"LocalhostAnyCase", "http://LOCALHOST/", true},
                      LoopbackCase{"UserInfoIsNotTheHost", "http://localhost@h.lw.test/", false},
                      LoopbackCase{"LocalhostSuffixedName", "http://localhost.lw.test/", false},
                      LoopbackCase{"PrivateAddress", "http://10.1.2.3/", false},
                      LoopbackCase{"MappedPrivateAddress", "http://[::ffff:10.1.2.3]/", false},
                      LoopbackCase{"Unspecified", "http://0.0.0.0/", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlDisplay, NamesEachError) {
  EXPECT_EQ(display_text(UrlError::malformed), "malformed URL");
  EXPECT_EQ(display_text(UrlError::missing_host), "missing host");
  EXPECT_EQ(display_text(UrlError::bad_host), "bad host");
  EXPECT_EQ(display_text(UrlError::bad_port), "bad port");
}

}  // namespace
}  // namespace lw::net
