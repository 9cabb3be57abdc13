// Writes the large fuzz seeds (1 to 16 MiB) into a build folder, so that the
// fuzz runs meet documents at the size caps without such files being kept in
// the repository:
//   lw_fuzz_large_seeds <folder> json      plain documents, for the wire reader
//   lw_fuzz_large_seeds <folder> control   inbound control messages
// Each kind has: deep but legal nesting, a long string, many small elements,
// and a document broken by one byte near its end. The output is the same on
// every run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Repeats `unit` until `text` reaches `size` bytes less `room` (the room kept
// for what closes the document).
void fill(std::string& text, std::string_view unit, std::size_t size, std::size_t room) {
  while (text.size() + unit.size() + room <= size) text += unit;
}

// 126 arrays and objects open inside the outer value (127 with it, the
// reader's default limit), with a long run of mixed values at the bottom.
std::string deep(std::size_t size) {
  std::string open;
  std::string close;
  for (int level = 0; level < 126; ++level) {
    open += level % 2 == 0 ? "[" : "{\"k\":";
    close.insert(0, level % 2 == 0 ? "]" : "}");
  }
  std::string text = open + "[";
  fill(text, "1.5e3,\"\\u00e9\\n\",-0,null,", size, close.size() + 4 + 1);
  text += "true]" + close;
  return text;
}

// One string of `size` bytes, escapes and multi-byte UTF-8 included.
std::string long_string(std::size_t size) {
  std::string text = "\"";
  fill(text, "abc\\\"\\\\\\/\\t\\ud83d\\ude00\xC3\xA9\xE2\x82\xAC", size, 1);
  text += "\"";
  return text;
}

// Many one-byte elements; with 16 MiB far more than any reader's element limit.
std::string small_elements(std::size_t size) {
  std::string text = "[";
  fill(text, "0,", size, 2);
  text += "0]";
  return text;
}

// A well-formed document of records, with one byte replaced near its end.
std::string broken_near_end(std::size_t size) {
  std::string text = "[";
  fill(text, R"({"id":"0123456789abcdef","n":12345,"ok":true},)", size, 3);
  text += "{}]";
  text[text.size() - 5] = '\x01';
  return text;
}

bool write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[2]) != "json" && std::string_view(argv[2]) != "control")) {
    std::fprintf(stderr, "usage: %s <folder> json|control\n", argv[0]);
    return 2;
  }
  // The folder is the generator's own: seeds of an earlier version go.
  const std::filesystem::path folder = argv[1];
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const bool control = std::string_view(argv[2]) == "control";
  // A control message carries its tag and envelope first; the large part is
  // one member's value, and the closing brace comes last.
  auto message = [&](std::string body, std::string_view type) {
    if (!control) return body;
    return R"({"type":")" + std::string(type) + R"(","schema":1,"display_id":"d","padding":)" + body + "}";
  };
  // The bodies leave room for the message's head and closing brace.
  const std::size_t head = control ? 96 : 0;
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"deep-1m.json", message(deep(1 * kMiB - head), "source_config")},
      {"small-elements-1m.json", message(small_elements(1 * kMiB - head), "source_media_status")},
      {"small-elements-16m.json", message(small_elements(16 * kMiB - head), "source_media_status")},
      {"broken-near-end-16m.json", message(broken_near_end(16 * kMiB - head), "source_disconnect")},
  };
  // The inbound reader's driver runs on a sanitizer build in the test run,
  // where every 16 MiB input costs seconds: it gets fewer of them.
  if (control) {
    seeds.emplace_back("long-string-4m.json", message(long_string(4 * kMiB - head), "source_media_ready"));
  } else {
    seeds.emplace_back("long-string-16m.json", long_string(16 * kMiB));
    seeds.emplace_back("broken-near-end-4m.json", broken_near_end(4 * kMiB));
  }
  for (const auto& [name, text] : seeds) {
    if (!write(folder / name, text)) {
      std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
      return 1;
    }
  }
  return 0;
}
