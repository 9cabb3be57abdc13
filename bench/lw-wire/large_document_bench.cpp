// Time to read and to refuse large documents, at 1, 4 and 16 MiB.
//
//   lw_wire_bench [repeats] [MiB ...]
//
// Valid documents: the wire reader against boost::json::parse on the same
// documents, for three shapes:
//   strings  a control message whose list of long ids fills it (mostly string
//            bytes, few values);
//   numbers  one array of numbers of every written kind (integers, negative
//            integers, fractions, exponents, 2^64-1);
//   small    an array of small objects (short keys, literals, short strings,
//            a two-number array): many values and members per byte.
// Both readers build their whole value and free it inside the timed run. The
// wire reader gets limits that every document stays within (the element
// limit of the inbound frames would refuse the last two shapes). The target:
// "ratio" (reader seconds / boost seconds) at most 3 at every size.
//
// Refusals and control frames, under the inbound frames' limits (2^18
// values): the wire reader on a document broken near its end and
// on one of too many small elements, and the control-frame reader on a valid
// frame, a broken one (whose error path also looks for a bad tag) and one of
// too many small elements.
//
// Prints seconds and MB/s (of the document's bytes) per case and size, the
// best of `repeats` runs after one unmeasured run. Reading is linear when the
// MB/s of a case stays about the same from 1 to 16 MiB; a refusal at the
// element limit stops after the same 2^18 values at every size, so its
// seconds (not its MB/s) should stay the same.
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/core/memory.hpp"
#include "lw/uplink/inbound.hpp"
#include "lw/wire/parse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The inbound frames' own limits.
constexpr lw::wire::ParseLimits kFrameLimits = lw::uplink::kControlFrameLimits;
// Limits no valid document reaches: only the reading is measured.
constexpr lw::wire::ParseLimits kOpenLimits{.max_bytes = std::size_t{64} << 20, .max_elements = std::size_t{1} << 26};

// Repeats `unit` while `text` stays `room` bytes short of `size`.
void fill(std::string& text, std::string_view unit, std::size_t size, std::size_t room) {
  while (text.size() + unit.size() + room <= size) text += unit;
}

// A message with a list of ids filling it to `size` bytes (long ids, so that
// 16 MiB stays within the frame's element limit).
std::string strings_shape(std::size_t size) {
  std::string text = R"({"type":"source_media_status","schema":1,"display_id":"d","ready_media_ids":[)";
  fill(text, "\"01HZX3K5Q7R9T1V3W5Y7Z9A1B3-" + std::string(100, 'm') + "\",", size, 4);
  text += R"("")";
  text += std::string(size - text.size() - 2, ' ');
  text += "]}";
  return text;
}

std::string numbers_shape(std::size_t size) {
  std::string text = R"({"samples":[)";
  fill(text, "123456789,-42,3.14159,2.5e-7,18446744073709551615,-9.75E+12,0,1e100,", size, 3);
  text += "0]}";
  return text;
}

std::string small_shape(std::size_t size) {
  std::string text = "[";
  fill(text, R"({"k":7,"ok":true,"n":null,"s":"ab","l":[1,-2]},)", size, 3);
  text += "{}]";
  return text;
}

std::string broken(std::string text) {
  text[text.size() - 4] = 'x';
  return text;
}

std::string many_zeros(std::size_t size) {
  std::string text = R"({"type":"source_media_status","schema":1,"display_id":"d","ready_media_ids":[)";
  fill(text, "0,", size, 3);
  text += "0]}";
  return text;
}

// The best of `repeats` runs after one unmeasured run, in seconds.
double best_seconds(int repeats, const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i <= repeats; ++i) {
    const auto start = Clock::now();
    const bool expected = run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!expected) {
      std::fprintf(stderr, "unexpected result\n");
      std::exit(1);
    }
    if (i > 0) best = std::min(best, seconds);
  }
  return best;
}

double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

bool boost_reads(const std::string& text) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  return !ec && !v.is_null();
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1, 4, 16};

  std::printf("Valid documents: wire reader against boost::json::parse (best of %d)\n", repeats);
  std::printf("%-8s %4s %10s %9s %10s %9s %6s\n", "shape", "MiB", "reader s", "MB/s", "boost s", "MB/s", "ratio");
  const struct {
    const char* name;
    std::string (*make)(std::size_t);
  } shapes[] = {{"strings", strings_shape}, {"numbers", numbers_shape}, {"small", small_shape}};
  for (const auto& shape : shapes) {
    for (std::size_t mib : sizes) {
      const std::string text = shape.make((mib << 20) - 1);
      const double reader = best_seconds(repeats, [&] { return lw::wire::parse(text, kOpenLimits).has_value(); });
      const double boost = best_seconds(repeats, [&] { return boost_reads(text); });
      std::printf("%-8s %4zu %10.4f %9.1f %10.4f %9.1f %6.2f\n", shape.name, mib, reader, mb_per_s(text.size(), reader),
                  boost, mb_per_s(text.size(), boost), reader / boost);
    }
  }

  std::printf("\nRefusals and control frames, under the frame limits (best of %d)\n", repeats);
  std::printf("%-36s %4s %10s %9s\n", "case", "MiB", "seconds", "MB/s");
  for (std::size_t mib : sizes) {
    const std::size_t size = (mib << 20) - 1;
    const std::string valid = strings_shape(size);
    const std::string bad = broken(valid);
    const std::string many = many_zeros(size);
    const struct {
      const char* name;
      const std::string& text;
      std::function<bool()> run;
    } cases[] = {
        {"wire: broken near the end", bad, [&] { return !lw::wire::parse(bad, kFrameLimits).has_value(); }},
        {"wire: too many elements", many, [&] { return !lw::wire::parse(many, kFrameLimits).has_value(); }},
        {"control frame: valid", valid, [&] { return lw::uplink::parse_control_message(valid).has_value(); }},
        {"control frame: broken near the end", bad,
         [&] { return !lw::uplink::parse_control_message(bad).has_value(); }},
        {"control frame: too many elements", many,
         [&] { return !lw::uplink::parse_control_message(many).has_value(); }},
    };
    for (const auto& c : cases) {
      const double s = best_seconds(repeats, c.run);
      std::printf("%-36s %4zu %10.4f %9.1f\n", c.name, mib, s, mb_per_s(c.text.size(), s));
    }
  }
  return 0;
}
