// Time to read and to refuse large documents, at 1, 4 and 16 MiB: the wire
// reader on a valid document and on one broken near its end, and the inbound
// control-frame reader on a broken frame (whose error path also looks for a
// bad tag) and on a frame of too many small elements.
//
//   lw_wire_bench [repeats]
//
// Prints seconds and MB/s per case and size. Reading is linear when the MB/s
// of a case stays about the same from 1 to 16 MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lw/uplink/inbound.hpp"
#include "lw/wire/parse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr lw::wire::ParseLimits kLimits{.max_bytes = 16 << 20, .max_elements = 1 << 18};

// A message with a list of ids filling it to `size` bytes (long ids, so that
// 16 MiB stays within the frame's element limit).
std::string frame(std::size_t size) {
  std::string text = R"({"type":"source_media_status","schema":1,"display_id":"d","ready_media_ids":[)";
  const std::string id = "\"01HZX3K5Q7R9T1V3W5Y7Z9A1B3-" + std::string(100, 'm') + "\",";
  while (text.size() + id.size() + 4 <= size) text += id;
  text += R"("")";
  text += std::string(size - text.size() - 2, ' ');
  text += "]}";
  return text;
}

std::string broken(std::size_t size) {
  std::string text = frame(size);
  text[text.size() - 4] = 'x';
  return text;
}

std::string small_elements(std::size_t size) {
  std::string text = R"({"type":"source_media_status","schema":1,"display_id":"d","ready_media_ids":[)";
  while (text.size() + 4 <= size) text += "0,";
  text += "0]}";
  return text;
}

// The best of `repeats` runs, in seconds.
double best_seconds(int repeats, const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    const bool expected = run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (!expected) {
      std::fprintf(stderr, "unexpected result\n");
      std::exit(1);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("%-34s %6s %9s %9s\n", "case", "MiB", "seconds", "MB/s");
  for (std::size_t mib : {1, 4, 16}) {
    const std::size_t size = (mib << 20) - 1;
    const std::string valid = frame(size);
    const std::string bad = broken(size);
    const std::string many = small_elements(size);
    const struct {
      const char* name;
      const std::string& text;
      std::function<bool()> run;
    } cases[] = {
        {"wire: valid document", valid, [&] { return lw::wire::parse(valid, kLimits).has_value(); }},
        {"wire: broken near the end", bad, [&] { return !lw::wire::parse(bad, kLimits).has_value(); }},
        {"wire: too many elements", many, [&] { return !lw::wire::parse(many, kLimits).has_value(); }},
        {"control frame: valid", valid, [&] { return lw::uplink::parse_control_message(valid).has_value(); }},
        {"control frame: broken near the end", bad,
         [&] { return !lw::uplink::parse_control_message(bad).has_value(); }},
        {"control frame: too many elements", many,
         [&] { return !lw::uplink::parse_control_message(many).has_value(); }},
    };
    for (const auto& c : cases) {
      const double s = best_seconds(repeats, c.run);
      std::printf("%-34s %6zu %9.4f %9.1f\n", c.name, mib, s, static_cast<double>(c.text.size()) / s / 1e6);
    }
  }
  return 0;
}
