#pragma once
// Helpers shared by the web UI's tests: requests as a browser or a command-
// line client sends them, a state over a temporary configuration file, and
// reading JSON replies.
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lw/test_support/temp_dir.hpp"
#include "lw/webui/router.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/value.hpp"

namespace lw::webui::testing {

inline Request get(std::string target) {
  return Request{"GET", std::move(target), {{"Host", "localhost:8089"}}, {}};
}

// A POST as the page itself sends it: same origin, JSON.
inline Request post(std::string target, std::string body = "{}") {
  return Request{"POST",
                 std::move(target),
                 {{"Host", "localhost:8089"},
                  {"Origin", "http://localhost:8089"},
                  {"Sec-Fetch-Site", "same-origin"},
                  {"Content-Type", "application/json"}},
                 std::move(body)};
}

inline wire::Value body_json(const Response& response) {
  auto parsed = wire::parse(response.body, wire::ParseLimits{.max_bytes = 1 << 20, .max_elements = 100000});
  EXPECT_TRUE(parsed.has_value()) << response.body;
  return parsed ? *parsed : wire::Value();
}

inline std::string member_text(const Response& response, std::string_view name) {
  wire::Value v = body_json(response);
  const wire::Value* m = v.find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A state over `dir`/config.ini, with the setup members only.
inline WebState state_in(const std::filesystem::path& dir) {
  WebState state;
  state.config_path = dir / "config.ini";
  state.plugin_dir = dir / "plugin";
  state.restart_script = dir / "plugin" / "scripts" / "restart_lumenweft.sh";
  state.release_base_url = "https://api.example.test/connectorapi";
  state.prod_release_base_url = state.release_base_url;
  state.status_reader = [] { return wire::Value(wire::Object{{"service", wire::Value("lumenweft-connector")}}); };
  state.port_available = [](std::uint16_t) { return true; };
  return state;
}

}  // namespace lw::webui::testing
