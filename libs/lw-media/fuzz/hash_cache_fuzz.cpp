// Fuzzes the hash cache's two readers against each other. The fast reader
// takes only the layout the writer produces and must read nothing otherwise
// than the strict reader; whatever the strict reader takes, written back,
// reads back the same (through the fast reader, as the next start reads it).
// Every text is read twice: with the file's limits, and with limits tight
// enough that the element and byte caps decide.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "hash_cache_readers.hpp"
#include "lw/media/index.hpp"
#include "stored_cache.hpp"

namespace {

void check_hash_cache(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lw_media_hash_cache_fuzz: broken invariant: %s\n", what);
    std::abort();
  }
}

void read_both_ways(std::string_view text, const lw::wire::ParseLimits& limits) {
  using namespace lw::media;
  const std::optional<HashCache> fast = read_written_layout(text, limits);
  const std::optional<HashCache> strict = read_hash_cache_document(text, limits);
  if (fast) {
    check_hash_cache(strict.has_value(), "the strict reader takes what the fast reader takes");
    check_hash_cache(*strict == *fast, "both readers read the same cache");
  }
  check_hash_cache(parse_hash_cache(text, limits) == (fast ? fast : strict), "the loader's reader is the two in turn");
  if (strict) {
    const std::string written = serialize_hash_cache(*strict);
    const std::optional<HashCache> again = parse_hash_cache(written);
    check_hash_cache(again.has_value() && *again == *strict, "a cache written back reads back the same");
    // The index's compact form gives back every entry as read, and writes it
    // as the cache itself writes.
    const detail::StoredCache stored = detail::to_stored(*strict);
    check_hash_cache(detail::to_hash_cache(stored) == *strict, "the stored form keeps every entry as read");
    check_hash_cache(detail::serialize_stored_cache(stored) == written, "the stored form writes the same text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_both_ways(text, lw::media::hash_cache_limits);
  read_both_ways(text, lw::wire::ParseLimits{.max_bytes = size, .max_elements = 16});
  return 0;
}
