/*
 * Checks how endpoint URLs and settings turn into an ordered list of servers to try. A URL is cut
 * down to its host, the host is held against the namespace of the test hosts, and endpoints that
 * fail are dropped with a warning. The survivors get group numbers, with the default endpoints
 * placed behind them. Lists taken from the settings show the same numbering and defaults, and
 * ranking then orders a list by group, score and position. The last tests cover the labels made
 * from hosts and client hints and the query text that carries them.
 */
#include "lw/timesync/endpoints.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"

namespace lw::timesync {
namespace {

// The order of the three hosts matters. The first is accepted itself and with one label in front,
// the second as an exact match, and the third is refused by the namespace check although the
// default "fly" endpoint is built from it.
const ServiceHosts hosts{"sync.lw.test", "time.lw.test", "fly.lw.test"};

// Takes the group before the weight, since more rows set a group, while EnvelopeEndpoint stores
// weight before group. Rows that pass {} for ws mean "no WebSocket URL", and a group left out
// stays absent, which is not the same as group 0.
EnvelopeEndpoint ep(std::string id, std::optional<std::string> wt, std::optional<std::string> ws = std::nullopt,
                    std::optional<std::uint32_t> group = std::nullopt, std::uint32_t weight = 0) {
  return EnvelopeEndpoint{std::move(id), std::move(wt), std::move(ws), weight, group};
}

// The part of an endpoint that the list tests compare. URLs and weight are left out, so a test
// that cares about those has to compare whole EnvelopeEndpoint values.
struct Summary {
  std::string id;
  std::optional<std::uint32_t> group;
  friend bool operator==(const Summary&, const Summary&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Summary& s) {
    // Failure output reads like "fly/0", or "keep1/-" when the group is absent, which keeps an
    // absent group apart from group 0.
    return os << s.id << "/" << (s.group ? std::to_string(*s.group) : "-");
  }
};
std::vector<Summary> summary(const std::vector<EnvelopeEndpoint>& list) {
  std::vector<Summary> out;
  for (const auto& e : list) out.push_back({e.id, e.group});
  return out;
}

// ---- endpoint_host ----

struct HostCase {
  // Used as the last part of the test name, so it must be unique within the table and hold just
  // letters, digits or underscores, as GoogleTest demands.
  const char* name;
  const char* url;
  // Empty optional means that the URL has no usable host, which differs from an empty host string.
  std::optional<std::string> want;
};
// GoogleTest finds this through the parameter's namespace and prints the row name instead of the
// raw bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
class EndpointHostTest : public ::testing::TestWithParam<HostCase> {};
TEST_P(EndpointHostTest, TakesTheHostApart) { EXPECT_EQ(endpoint_host(GetParam().url), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointHostTest,
    ::testing::Values(HostCase{"PlainHost", "https://sync.lw.test", "sync.lw.test"},
                      HostCase{"UserBracketedIpv6AndPort", "wss://user:pw@[2001:db8::1]:443/ws", "2001:db8::1"},
                      HostCase{"SubHostPortPathQuery", "https://eu.sync.lw.test:4433/path?q=1", "eu.sync.lw.test"},
                      HostCase{"LastAtOfTheAuthorityCounts", "https://a@b@host.lw.test/x", "host.lw.test"},
                      HostCase{"AtInThePathIsNotUserPart", "https://h.lw.test/p@x", "h.lw.test"},
                      HostCase{"QueryEndsTheAuthority", "https://h.lw.test?x=1", "h.lw.test"},
                      HostCase{"FragmentEndsTheAuthority", "https://h.lw.test#f", "h.lw.test"},
                      HostCase{"UnclosedBracketIsNoHost", "https://[::1", std::nullopt},
                      HostCase{"CaseIsKept", "https://SYNC.Lw.Test/", "SYNC.Lw.Test"},
                      HostCase{"NoSchemeNoHost", "sync.lw.test/ws", std::nullopt},
                      HostCase{"EmptyAuthority", "https:///path", std::nullopt},
                      HostCase{"PortOnly", "https://:443", std::nullopt},
                      HostCase{"EmptyBrackets", "https://[]:1", std::nullopt},
                      HostCase{"EmptyText", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- endpoint_in_namespace ----

struct NamespaceCase {
  const char* name;
  // A bare host, not a URL: the cut made by endpoint_host is assumed to be done already.
  const char* host;
  bool inside;
};
void PrintTo(const NamespaceCase& c, std::ostream* os) { *os << c.name; }
class NamespaceTest : public ::testing::TestWithParam<NamespaceCase> {};
TEST_P(NamespaceTest, Decides) { EXPECT_EQ(endpoint_in_namespace(GetParam().host, hosts), GetParam().inside); }

// A host is compared without regard to case and after its trailing dots are dropped. It is inside
// when it equals the sync or time host, or when exactly one non-empty label and a dot stand before
// the sync host. So "eu.sync.lw.test" passes, "a.b.sync.lw.test" has one label too many,
// ".sync.lw.test" has an empty one, and "xsync.lw.test" lacks the dot. The match is anchored at
// the end, which keeps "sync.lw.test.evil.example" out.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, NamespaceTest,
    ::testing::Values(NamespaceCase{"SyncHost", "sync.lw.test", true},
                      NamespaceCase{"WebSocketTimeHost", "time.lw.test", true},
                      NamespaceCase{"OneLabelSubHost", "eu.sync.lw.test", true},
                      NamespaceCase{"CapitalsIgnored", "EU.Sync.LW.test", true},
                      NamespaceCase{"TrailingDotsDropped", "sync.lw.test..", true},
                      NamespaceCase{"SubHostWithTrailingDot", "eu.sync.lw.test.", true},
                      NamespaceCase{"TwoLabelsInFront", "a.b.sync.lw.test", false},
                      NamespaceCase{"OnlyADotInFront", ".sync.lw.test", false},
                      NamespaceCase{"DomainAlone", "lw.test", false},
                      NamespaceCase{"SecondSyncHost", "fly.lw.test", false},
                      NamespaceCase{"SubHostOfTimeHost", "eu.time.lw.test", false},
                      NamespaceCase{"SuffixWithoutDot", "xsync.lw.test", false},
                      NamespaceCase{"SyncHostAsPrefix", "sync.lw.test.evil.example", false},
                      NamespaceCase{"OnlyDots", "...", false},
                      NamespaceCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- filter_endpoints ----

TEST(FilterEndpoints, DropsWithOneWarningEachAndKeepsOrder) {
  // Must exist before the filter runs, because the warnings are read back from it further down.
  log::ScopedCapture capture;
  // Two endpoints to keep enclose four that fail for different reasons, so a filter that disturbs
  // the order would show. "badwt" has two bad URLs but may give one warning, and "badws" has a
  // good WebTransport URL that does not make up for its bad WebSocket one.
  std::vector<EnvelopeEndpoint> list{
      ep("keep1", "https://sync.lw.test"),
      ep("nourl", std::nullopt),
      ep("badwt", "https://fly.lw.test", "wss://bad.example/ws"),
      ep("badws", "https://eu.sync.lw.test", "wss://a.b.sync.lw.test/ws"),
      ep("nohost", std::nullopt, "not a url"),
      ep("keep2", std::nullopt, "wss://time.lw.test/ws"),
  };
  filter_endpoints(list, hosts);
  // The groups are still absent here: filtering removes entries and does not number them.
  // Numbering belongs to build_endpoint_list.
  EXPECT_EQ(summary(list), (std::vector<Summary>{{"keep1", {}}, {"keep2", {}}}));

  std::vector<std::string> messages;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.level, log::Level::warn);
    EXPECT_EQ(r.target, "lwtime_sync::endpoints");
    messages.push_back(r.message);
  }
  // Warnings follow list order. For "badwt" the WebTransport URL is named, as it is checked before
  // the WebSocket one. A text without a host, as in "nohost", counts as out of namespace and is
  // quoted as it came.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "endpoint 'nourl' has no transport URL; skipping",
                          "endpoint 'badwt' WT url out of namespace (https://fly.lw.test); skipping",
                          "endpoint 'badws' WS url out of namespace (wss://a.b.sync.lw.test/ws); skipping",
                          "endpoint 'nohost' WS url out of namespace (not a url); skipping",
                      }));
}

TEST(FilterEndpoints, ValidWebSocketDoesNotSaveABadWebTransportUrl) {
  // The reverse of "badws" above: one URL outside the namespace costs the whole endpoint instead
  // of being removed from it.
  std::vector<EnvelopeEndpoint> list{ep("mixed", "https://elsewhere.example", "wss://sync.lw.test/ws")};
  filter_endpoints(list, hosts);
  EXPECT_TRUE(list.empty());
}

// ---- build_endpoint_list ----

struct BuildCase {
  const char* name;
  std::vector<EnvelopeEndpoint> input;
  // Expected result in list order, with the group numbers after building; the defaults show up
  // here though the input does not hold them.
  std::vector<Summary> want;
};
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
class BuildListTest : public ::testing::TestWithParam<BuildCase> {};
TEST_P(BuildListTest, Builds) {
  // Rows with hosts outside the namespace log warnings on the way. They land in this capture and
  // are not checked here.
  log::ScopedCapture quiet;
  EXPECT_EQ(summary(build_endpoint_list(GetParam().input, hosts)), GetParam().want);
}

// Filtering comes first, then numbering, then the defaults. If one surviving endpoint lacks a
// group, all of them are renumbered by position, so c loses its 7 and becomes 2; otherwise the
// groups stay as given and the list is not sorted by them. "fly" gets the largest group plus one,
// and "anycast" the one after it: groups 9 and 2 lead to 10 and 11. "anycast" is left out if an
// endpoint already uses the sync host, in capitals or not. At 4294967295 the count stays put
// instead of wrapping to 0, which would put a default first.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, BuildListTest,
    ::testing::Values(
        BuildCase{"EmptyGivesTheDefaultsInGroupsZeroAndOne", {}, {{"fly", 0}, {"anycast", 1}}},
        BuildCase{"SyncHostEndpointReplacesAnycast",
                  {ep("mine", "https://sync.lw.test", "wss://sync.lw.test/ws", 5)},
                  {{"mine", 5}, {"fly", 6}}},
        BuildCase{"HostMatchIgnoresCase", {ep("mine", std::nullopt, "wss://SYNC.LW.TEST/ws", 0)}, {{"mine", 0}, {"fly", 1}}},
        BuildCase{"AnyMissingGroupRenumbersAll",
                  {ep("a", "https://a.sync.lw.test", {}, 0), ep("b", "https://b.sync.lw.test"),
                   ep("c", "https://c.sync.lw.test", {}, 7)},
                  {{"a", 0}, {"b", 1}, {"c", 2}, {"fly", 3}, {"anycast", 4}}},
        BuildCase{"RenumberingCountsOnlyTheFilteredList",
                  {ep("gone", "https://elsewhere.example"), ep("b", "https://b.sync.lw.test")},
                  {{"b", 0}, {"fly", 1}, {"anycast", 2}}},
        BuildCase{"GroupsKeptWhenAllPresentAndOrderUnchanged",
                  {ep("late", "https://x.sync.lw.test", {}, 9), ep("early", "https://y.sync.lw.test", {}, 2)},
                  {{"late", 9}, {"early", 2}, {"fly", 10}, {"anycast", 11}}},
        BuildCase{"SecondSyncHostDroppedButFlyStillAppended",
                  {ep("imposter", "https://fly.lw.test")},
                  {{"fly", 0}, {"anycast", 1}}},
        BuildCase{"LargestGroupSaturates",
                  {ep("top", "https://a.sync.lw.test", {}, 4294967295U)},
                  {{"top", 4294967295U}, {"fly", 4294967295U}, {"anycast", 4294967295U}}},
        BuildCase{"NextFreeGroupStopsAtTheTop",
                  {ep("almost", "https://a.sync.lw.test", {}, 4294967294U)},
                  {{"almost", 4294967294U}, {"fly", 4294967295U}, {"anycast", 4294967295U}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildList, DefaultsCarryTheirUrlsAndWeight) {
  const auto list = build_endpoint_list({}, hosts);
  ASSERT_EQ(list.size(), 2u);
  // Whole values are compared here, so URLs and weight count too. In this form the 10 is the
  // weight and the last number is the group.
  EXPECT_EQ(list[0], (EnvelopeEndpoint{"fly", "https://fly.lw.test", "wss://fly.lw.test/ws", 10, 0}));
  EXPECT_EQ(list[1], (EnvelopeEndpoint{"anycast", "https://sync.lw.test", "wss://sync.lw.test/ws", 10, 1}));
  // The defaults start out without a group; the 0 and 1 above were assigned while the list was
  // built.
  EXPECT_EQ(default_endpoints(hosts)[0].group, std::nullopt);
}

// ---- endpoints_from_settings ----

TEST(EndpointsFromSettings, NothingConfiguredGivesTheDefaults) {
  EXPECT_EQ(summary(endpoints_from_settings(EngineConfig{}, hosts)),
            (std::vector<Summary>{{"fly", 0}, {"anycast", 1}}));
}

TEST(EndpointsFromSettings, ConfiguredListIsBuilt) {
  EngineConfig config;
  // A configured list goes through the same steps as a direct build: "a" lacks a group, so it is
  // numbered 0 and the defaults follow with 1 and 2.
  config.endpoints = {ep("a", "https://a.sync.lw.test")};
  EXPECT_EQ(summary(endpoints_from_settings(config, hosts)),
            (std::vector<Summary>{{"a", 0}, {"fly", 1}, {"anycast", 2}}));
  EXPECT_EQ(config.endpoints[0].group, std::nullopt);  // the settings are not changed
}

// With no endpoint list configured, the older single URL settings are turned into endpoints.
// WebTransport and WebSocket URLs share one primary entry, while the fallback URL becomes an entry
// of its own.
TEST(EndpointsFromSettings, LegacyUrlsNamedFromTheirHosts) {
  EngineConfig config;
  config.legacy_wt_url = "https://eu.sync.lw.test";
  config.legacy_ws_url = "wss://eu.sync.lw.test/ws";
  config.legacy_ws_fallback_url = "wss://time.lw.test/ws";
  const auto list = endpoints_from_settings(config, hosts);
  // Two endpoints from the URLs plus both defaults. The primary's host is a sub-host of the sync
  // host and not the sync host itself, so "anycast" is still added.
  ASSERT_EQ(list.size(), 4u);
  // The part after the @ is the first label of the host, here "eu". The 100 is the weight; the 0
  // comes from numbering by position, since these endpoints have no group of their own.
  EXPECT_EQ(list[0], (EnvelopeEndpoint{"primary@eu", "https://eu.sync.lw.test", "wss://eu.sync.lw.test/ws", 100, 0}));
  EXPECT_EQ(list[1], (EnvelopeEndpoint{"ws-fallback@time", std::nullopt, "wss://time.lw.test/ws", 50, 1}));
  EXPECT_EQ(summary({list[2], list[3]}), (std::vector<Summary>{{"fly", 2}, {"anycast", 3}}));
}

TEST(EndpointsFromSettings, WebSocketPrimaryWhenWebTransportIsOff) {
  EngineConfig config;
  // Switching WebTransport off makes the primary drop its WebTransport URL. Its name then comes
  // from the WebSocket host, which is why the two URLs below differ: "primary@sync" proves the
  // source, where "primary@eu" would mean the unused URL was read.
  config.prefer_webtransport = false;
  config.legacy_wt_url = "https://eu.sync.lw.test";
  config.legacy_ws_url = "wss://sync.lw.test/ws";
  const auto list = endpoints_from_settings(config, hosts);
  ASSERT_EQ(list.size(), 2u);  // anycast's host is taken by the primary
  EXPECT_EQ(list[0], (EnvelopeEndpoint{"primary@sync", std::nullopt, "wss://sync.lw.test/ws", 100, 0}));
  EXPECT_EQ(list[1].id, "fly");
}

// Without a WebSocket URL nothing is left for a primary once WebTransport is off, so no empty
// entry is made and the list falls back to the defaults.
TEST(EndpointsFromSettings, WebTransportOnlyAndOffGivesNoPrimary) {
  EngineConfig config;
  config.prefer_webtransport = false;
  config.legacy_wt_url = "https://eu.sync.lw.test";
  EXPECT_EQ(summary(endpoints_from_settings(config, hosts)), (std::vector<Summary>{{"fly", 0}, {"anycast", 1}}));
}

// ---- ranking ----

TEST(Ranking, GroupThenScoreThenPosition) {
  // Set up so that each possible mistake shows: "nogroup" comes first and has the best score,
  // "g1-tie" has by far the largest weight, and "g0" stands behind three entries it must overtake.
  const std::vector<EnvelopeEndpoint> list{
      ep("nogroup", "https://a", {}, std::nullopt), ep("g1-low", "https://b", {}, 1),
      ep("g1-high", "https://c", {}, 1, /*weight=*/0), ep("g0", "https://d", {}, 0, /*weight=*/0),
      ep("g1-tie", "https://e", {}, 1, /*weight=*/1000),
  };
  // The transparent comparator lets find take a string_view without building a string. "g0" and
  // "g1-tie" are missing on purpose and score 0 through the lookup below, so within group 1 the
  // scores are 3, 0 and -5.
  const std::map<std::string, std::int32_t, std::less<>> scores{{"g1-low", -5}, {"g1-high", 3}, {"nogroup", 100}};
  const auto ranked = rank_endpoint_list(list, [&](std::string_view id) {
    const auto it = scores.find(id);
    return it == scores.end() ? 0 : it->second;
  });
  std::vector<std::string> ids;
  for (const auto& e : ranked) ids.push_back(e.id);
  // Weight plays no part; an absent group ranks after every group.
  EXPECT_EQ(ids, (std::vector<std::string>{"g0", "g1-high", "g1-tie", "g1-low", "nogroup"}));
}

TEST(Ranking, EqualScoresKeepListOrder) {
  // The ids are out of alphabetical order, so breaking ties by id instead of by position would be
  // noticed.
  const std::vector<EnvelopeEndpoint> list{ep("b", "https://b", {}, 2), ep("a", "https://a", {}, 2),
                                           ep("c", "https://c", {}, 2)};
  const auto ranked = rank_endpoint_list(list, [](std::string_view) { return 0; });
  EXPECT_EQ(summary(ranked), summary(list));
  // After each endpoint come its position and then its score. Sorting needs a strict order: an
  // element is not before itself, and of two equal-score entries just the one with the lower
  // position comes first.
  EXPECT_FALSE(endpoint_order(list[0], 0, 0, list[0], 0, 0));  // irreflexive
  EXPECT_TRUE(endpoint_order(list[0], 0, 0, list[1], 1, 0));
  EXPECT_FALSE(endpoint_order(list[1], 1, 0, list[0], 0, 0));
}

// Scores are looked up by id, so both twins get 3 and pass "other" in the same group. Between
// themselves they tie and keep list order, which the different URLs make visible.
TEST(Ranking, SharedIdSharesAScore) {
  const std::vector<EnvelopeEndpoint> list{ep("other", "https://o", {}, 0), ep("twin", "https://t1", {}, 0),
                                           ep("twin", "https://t2", {}, 0)};
  const auto ranked = rank_endpoint_list(list, [](std::string_view id) { return id == "twin" ? 3 : 0; });
  EXPECT_EQ(*ranked[0].wt, "https://t1");
  EXPECT_EQ(*ranked[1].wt, "https://t2");
  EXPECT_EQ(ranked[2].id, "other");
}

// ---- labels and queries ----

struct LabelCase {
  const char* name;
  const char* url;
  std::optional<std::string> want;
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }
class HostLabelTest : public ::testing::TestWithParam<LabelCase> {};
TEST_P(HostLabelTest, Labels) { EXPECT_EQ(host_label(GetParam().url), GetParam().want); }
// The label is the host's first part with letters, digits, hyphen and underscore kept and other
// characters skipped, cut to 19. "[::1]" gives the host "::1", and without its colons "1" remains.
// If nothing remains the result is absent rather than an empty string, so callers can tell the
// case apart.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, HostLabelTest,
    ::testing::Values(LabelCase{"FirstLabel", "https://eu-west-1.sync.lw.test/x", "eu-west-1"},
                      LabelCase{"CutTo19", "https://abcdefghijklmnopqrstuvwxyz.lw.test", "abcdefghijklmnopqrs"},
                      LabelCase{"OtherCharactersSkipped", "https://a!b~c_d.lw.test", "abc_d"},
                      LabelCase{"BracketedAddress", "wss://[::1]:8443/ws", "1"},
                      LabelCase{"NothingLeft", "https://%%%.lw.test", std::nullopt},
                      LabelCase{"NoHost", "not a url", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct KindCase {
  const char* name;
  const char* hint;
  const char* want;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
class NetworkKindTest : public ::testing::TestWithParam<KindCase> {};
TEST_P(NetworkKindTest, Maps) { EXPECT_EQ(network_kind_label(GetParam().hint), GetParam().want); }
// Blanks around the hint are trimmed and case is ignored, then the whole word has to match: "wi
// fi" keeps its inner blank and ends as "unk", like an unfamiliar or empty hint.
INSTANTIATE_TEST_SUITE_P(Endpoints, NetworkKindTest,
                         ::testing::Values(KindCase{"WiFiWithBlanks", "  WiFi \t", "wifi"},
                                           KindCase{"Wlan", "WLAN", "wifi"}, KindCase{"WiDashFi", "Wi-Fi", "wifi"},
                                           KindCase{"Lte", "LTE", "cell"}, KindCase{"FiveG", "5G", "cell"},
                                           KindCase{"Cellular", "cellular", "cell"},
                                           KindCase{"Wimax", "WiMAX", "cell"},
                                           KindCase{"Ethernet", "Ethernet", "eth"}, KindCase{"Eth", "eth", "eth"},
                                           KindCase{"Unknown", "satellite", "unk"}, KindCase{"Empty", "", "unk"},
                                           KindCase{"InnerBlankIsNoMatch", "wi fi", "unk"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientLabels, WithoutHintsWindowsAndUnknown) {
  EXPECT_EQ(client_labels(std::nullopt, std::nullopt), (ClientLabels{"linux", "unk"}));
  // A LabelHints object on which nothing was set gives the same labels as a call without hints.
  EXPECT_EQ(LabelHints{}.labels(), (ClientLabels{"linux", "unk"}));
}

TEST(ClientLabels, PlatformHintKeepsLabelCharacters) {
  // Blanks, brackets and the exclamation mark go, while case, underscore and dot stay, so the
  // pieces of "Linux x86_64 (6.1)!" close up into one word.
  EXPECT_EQ(client_labels("Linux x86_64 (6.1)!", "LTE"), (ClientLabels{"Linuxx86_646.1", "cell"}));
  // A hint with no usable character is treated like a missing one, so the platform label does not
  // become empty.
  EXPECT_EQ(client_labels("!!! ???", std::nullopt).platform_label, "linux");
  // The platform label is cut at 32 characters, not at the 19 of a host label.
  EXPECT_EQ(client_labels(std::string(40, 'a'), std::nullopt).platform_label, std::string(32, 'a'));
  LabelHints hints;
  hints.set("pi", " wlan ");
  EXPECT_EQ(hints.labels(), (ClientLabels{"pi", "wifi"}));
}

TEST(Queries, WebTransportGetsPlatformAndNetwork) {
  const ClientLabels labels{"linux", "unk"};
  // The first parameter is joined with a question mark, or with an ampersand if the URL already
  // has a query, whose own parameters stay in front.
  EXPECT_EQ(with_wt_labels("https://sync.lw.test", labels), "https://sync.lw.test?c=linux&n=unk");
  EXPECT_EQ(with_wt_labels("https://sync.lw.test/?k=v", labels), "https://sync.lw.test/?k=v&c=linux&n=unk");
}

TEST(Queries, WebSocketGetsReasonFirst) {
  const ClientLabels labels{"linux", "unk"};
  EXPECT_EQ(with_ws_labels("wss://sync.lw.test/ws", labels, TransportReason::wtfail),
            "wss://sync.lw.test/ws?r=wtfail&c=linux&n=unk");
  EXPECT_EQ(with_ws_labels("wss://sync.lw.test/ws?x=1", labels, TransportReason::wsonly),
            "wss://sync.lw.test/ws?x=1&r=wsonly&c=linux&n=unk");
  EXPECT_EQ(wire_word(TransportReason::nowt), "nowt");
  EXPECT_EQ(wire_word(TransportReason::off), "off");
  EXPECT_EQ(wire_word(TransportReason::wtslow), "wtslow");
  // Nothing to append leaves the URL as it is, with no dangling question mark.
  EXPECT_EQ(append_query("u", {}), "u");
}

}  // namespace
}  // namespace lw::timesync
