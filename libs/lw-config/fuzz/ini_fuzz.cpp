// Fuzzes the INI reader and the configuration reader on top of it with whole
// files. Any text reads to a document or to one warning with a display text;
// a document written back (either line end) reads back to the same sections
// and entries, since every save of the page rewrites the file through that
// writer; the configuration reader takes any text without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lw/config/config.hpp"
#include "lw/config/ini.hpp"

namespace {

void check_ini(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lw_config_ini_fuzz: broken invariant: %s\n", what);
    std::abort();
  }
}

bool same_sections(const lw::config::IniDocument& a, const lw::config::IniDocument& b) {
  const auto& x = a.sections();
  const auto& y = b.sections();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i].name != y[i].name || x[i].entries != y[i].entries) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lw::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = read_ini(text);
  if (!document) {
    check_ini(!display_config_warning(document.error()).empty(), "a refusal has a text");
  } else {
    for (const LineEnd end : {LineEnd::lf, LineEnd::crlf}) {
      const std::string written = document->write(end);
      const auto reread = read_ini(written);
      check_ini(reread.has_value(), "a written document reads");
      check_ini(same_sections(*reread, *document), "a written document reads back the same");
    }
  }
  const auto prepared = parse_ini_text(text);
  if (!prepared) check_ini(!display_config_warning(prepared.error()).empty(), "a lint finding has a text");
  const auto config = parse_config(text);
  if (!config) check_ini(!display_config_warning(config.error()).empty(), "a refused configuration has a text");
  return 0;
}
