// A small stand-in for libFuzzer's driver, so that a fuzz target built on
// std::expected (which clang 14 cannot compile against GCC 12's library) runs
// with the project's compiler and sanitizers in the test run: it reads the seed files, then feeds
// mutated copies (byte flips, insertions, deletions, dictionary tokens,
// splices) to LLVMFuzzerTestOneInput until the time is up. Inputs over 64 KiB
// are picked for mutation rarely.
//   <target> [-max_total_time=S] [-seed=N] [-dict=FILE] SEED_DIR_OR_FILE...
// Prints the seed it used; give it back with -seed to repeat a run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kLargeInput = 64 * 1024;

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text(static_cast<std::size_t>(std::filesystem::file_size(p)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// libFuzzer dictionary lines: name="token" (only \" \\ and \xNN escapes).
std::vector<std::string> read_dictionary(const std::filesystem::path& p) {
  std::vector<std::string> tokens;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          token.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          token.push_back(line[++i]);
        }
      } else {
        token.push_back(line[i]);
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "fuzz";
  double seconds = 10;
  std::uint64_t seed = std::random_device{}();
  std::vector<std::string> corpus;
  std::vector<std::string> dictionary;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::stod(std::string(arg.substr(16)));
    } else if (arg.starts_with("-seed=")) {
      seed = std::stoull(std::string(arg.substr(6)));
    } else if (arg.starts_with("-dict=")) {
      dictionary = read_dictionary(std::string(arg.substr(6)));
    } else if (std::filesystem::is_directory(std::string(arg))) {
      for (const auto& entry : std::filesystem::directory_iterator(std::string(arg))) {
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      }
    } else if (std::filesystem::is_regular_file(std::string(arg))) {
      corpus.push_back(read_file(std::string(arg)));
    }
  }
  if (corpus.empty()) corpus.push_back("{}");
  std::printf("%s: seed %llu, %zu seeds, %.0f s\n", name.c_str(), static_cast<unsigned long long>(seed),
              corpus.size(), seconds);
  std::fflush(stdout);
  for (const auto& input : corpus) run(input);

  std::mt19937_64 rng(seed);
  auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t index = pick(corpus.size());
    // A run of a large input (a frame near the cap) costs as much as thousands
    // of small ones: after their first run they are mutated only now and then.
    for (int tries = 0; tries < 8 && corpus[index].size() > kLargeInput && pick(32) != 0; ++tries) {
      index = pick(corpus.size());
    }
    std::string input = corpus[index];
    const std::size_t mutations = 1 + pick(4);
    for (std::size_t m = 0; m < mutations; ++m) {
      switch (pick(6)) {
        case 0:
          if (!input.empty()) input[pick(input.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), static_cast<char>(rng()));
          break;
        case 2:
          if (!input.empty()) input.erase(pick(input.size()), 1 + pick(8));
          break;
        case 3:
          if (!dictionary.empty()) input.insert(pick(input.size() + 1), dictionary[pick(dictionary.size())]);
          break;
        case 4: {
          // A splice takes at most 4 KiB, so that large seeds do not make
          // every input large.
          const std::string& other = corpus[pick(corpus.size())];
          const std::size_t from = pick(other.size());
          const std::size_t length = pick(std::min<std::size_t>(other.size() - from, 4096) + 1);
          input.insert(pick(input.size() + 1), other.substr(from, length));
          break;
        }
        default:
          if (!input.empty()) input.resize(pick(input.size()));
          break;
      }
    }
    run(input);
    // Keep a few inputs that still read as messages, to go deeper.
    if (corpus.size() < 512 && pick(64) == 0) corpus.push_back(input);
    ++runs;
  }
  std::printf("%s: %llu runs, no broken invariant\n", name.c_str(), static_cast<unsigned long long>(runs));
  return 0;
}
