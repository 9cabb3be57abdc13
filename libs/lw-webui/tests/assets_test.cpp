/*
 * Checks how request targets become asset responses, first against a small fixed table and then
 * against the table built into the program. The parameterized test sends one request per row
 * through serve_asset and compares status, body and headers, so a new routing rule needs only a
 * new row. The remaining tests cover an empty table, the order and content of the embedded one,
 * the addresses used inside the page, and the choice of media type by extension. Tests of the
 * embedded table need a build that includes the page and fail without it.
 */
#include "lw/webui/assets.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using testing::get;

// A table shaped like the page's build output.
constexpr Asset kPageTable[] = {
    {"assets/index-0rxvrOIB.js", "console.log(1)", "", std::nullopt, std::nullopt},
    {"assets/index-BeotVjnQ.css", "body{}", "", std::nullopt, std::nullopt},
    {"favicon.ico", "ICO", "", std::nullopt, std::nullopt},
    {"index.html", "<!doctype html>", "", std::nullopt, std::nullopt},
};

struct AssetCase {
  const char* name;
  const char* method;
  const char* target;
  std::uint16_t status;
  const char* body;
  const char* type;
  const char* cache;  // nullptr: no Cache-Control
};
// GoogleTest finds this by argument type and prints the row's name in failure messages instead of
// its raw bytes.
void PrintTo(const AssetCase& c, std::ostream* os) { *os << c.name; }

class AssetRequestTest : public ::testing::TestWithParam<AssetCase> {};

TEST_P(AssetRequestTest, Answers) {
  const AssetCase& c = GetParam();
  Request request = get(c.target);
  // The helper takes only a target, so the row's method is set afterwards; this lets the POST row
  // share the same path.
  request.method = c.method;
  const Response r = serve_asset(request, kPageTable);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), c.type);
  if (c.cache == nullptr) {
    // Not-found rows expect no caching header at all, which differs from "no-cache" on the page.
    EXPECT_EQ(r.header("cache-control"), nullptr);
  } else {
    ASSERT_NE(r.header("cache-control"), nullptr);
    EXPECT_EQ(*r.header("cache-control"), c.cache);
  }
  EXPECT_EQ(r.header("etag"), nullptr);
  EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
}

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// The rows fix the lookup rules: leading slashes collapse, a backslash counts as a slash, the
// query is dropped, and neither percent-encoding nor letter case is normalized. Files under
// assets/ carry a content hash in their name and may be cached for a year, while the page and icon
// must be revalidated. Unknown paths get 404 and not the page. The lambda turns each name into a
// test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Assets, AssetRequestTest,
    ::testing::Values(
        AssetCase{"RootIsThePage", "GET", "/", 200, "<!doctype html>", "text/html", "no-cache"},
        AssetCase{"IndexByName", "GET", "/index.html", 200, "<!doctype html>", "text/html", "no-cache"},
        AssetCase{"DoubledSlash", "GET", "//index.html", 200, "<!doctype html>", "text/html", "no-cache"},
        AssetCase{"QueryIgnored", "GET", "/?v=2", 200, "<!doctype html>", "text/html", "no-cache"},
        AssetCase{"PostGetsThePage", "POST", "/index.html", 200, "<!doctype html>", "text/html", "no-cache"},
        AssetCase{"HashedScript", "GET", "/assets/index-0rxvrOIB.js", 200, "console.log(1)", "text/javascript",
                  kImmutable},
        AssetCase{"StyleSheet", "GET", "/assets/index-BeotVjnQ.css", 200, "body{}", "text/css", kImmutable},
        AssetCase{"BackslashPath", "GET", "/assets\\index-0rxvrOIB.js", 200, "console.log(1)", "text/javascript",
                  kImmutable},
        AssetCase{"Icon", "GET", "/favicon.ico", 200, "ICO", "image/x-icon", "no-cache"},
        AssetCase{"UnknownPathIsNotThePage", "GET", "/settings", 404, "not found", kText, nullptr},
        AssetCase{"UnknownApiPath", "GET", "/api/nothing", 404, "not found", kText, nullptr},
        AssetCase{"ApiPrefixAfterSlashes", "GET", "///api/x", 404, "not found", kText, nullptr},
        AssetCase{"PercentEncodingNotDecoded", "GET", "/index%2Ehtml", 404, "not found", kText, nullptr},
        AssetCase{"CaseNotFolded", "GET", "/INDEX.HTML", 404, "not found", kText, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssetTable, BuildWithoutPageNamesTheMissingBundle) {
  // With an empty table only the root explains that the bundle is missing; other paths keep the
  // plain "not found".
  const Response root = serve_asset(get("/"), {});
  EXPECT_EQ(root.status, 404);
  EXPECT_TRUE(root.body.starts_with("UI bundle missing from build")) << root.body;
  const Response icon = serve_asset(get("/favicon.ico"), {});
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(icon.body, "not found");
}

TEST(AssetTable, EmbeddedTableHoldsThePageSortedWithDigests) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  // Strictly less-than proves both the order and that no path occurs twice.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  auto index = lookup_asset("index.html");
  ASSERT_TRUE(index.has_value());
  // The page's script is a bundled asset of its own, named by its content.
  EXPECT_NE(index->data.find("./assets/index-"), std::string_view::npos);
  // The script is found by prefix and suffix because the hash in its name changes with its
  // content.
  const auto script = std::find_if(table.begin(), table.end(), [](const Asset& asset) {
    return asset.path.starts_with("assets/index-") && asset.path.ends_with(".js");
  });
  ASSERT_NE(script, table.end());
  EXPECT_NE(script->data.find("api/status"), std::string_view::npos);
  // A SHA-256 digest written in hexadecimal has 64 characters.
  EXPECT_EQ(index->sha256.size(), 64u);
  EXPECT_TRUE(index->last_modified.has_value());
  EXPECT_FALSE(lookup_asset("README.md").has_value());
  // Without a table argument serve_asset uses the embedded one, so the body must equal the entry
  // looked up above.
  const Response page = serve_asset(get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, index->data);
}

TEST(AssetTable, PageUsesRelativeApiAddresses) {
  auto index = lookup_asset("index.html");
  ASSERT_TRUE(index.has_value());
  // The opening quote is part of the search: it catches an address starting at the server root,
  // yet lets "./api/" or "api/" pass. Relative addresses keep working when the page is served
  // below a path prefix.
  EXPECT_EQ(index->data.find("\"/api/"), std::string_view::npos);
}

TEST(MediaType, UnknownExtensionIsOctetStream) {
  EXPECT_EQ(media_type_for("assets/x.wasm2"), "application/octet-stream");
  EXPECT_EQ(media_type_for("LICENSE"), "application/octet-stream");
  // The dot in the directory name is not taken for the extension, and the extension is matched
  // without regard to case.
  EXPECT_EQ(media_type_for("a.d/page.HTM"), "text/html");
}

}  // namespace
}  // namespace lw::webui
