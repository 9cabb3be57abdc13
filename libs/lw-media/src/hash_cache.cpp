// hash_cache.json: read strictly, written in one fixed pretty layout.
#include <fstream>

#include "lw/core/atomic_file.hpp"
#include "lw/media/index.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::media {
namespace {

// The members of an object by name, refusing a known name given twice;
// unknown names are ignored.
class Members {
 public:
  Members(const wire::Object& object, std::initializer_list<std::string_view> known, bool& ok) {
    for (const auto& m : object) {
      bool is_known = false;
      for (std::string_view k : known) is_known |= m.name == k;
      if (!is_known) continue;
      if (find(m.name)) ok = false;
      found_.push_back(&m);
    }
  }
  const wire::Value* find(std::string_view name) const {
    for (const auto* m : found_)
      if (m->name == name) return &m->value;
    return nullptr;
  }

 private:
  std::vector<const wire::Member*> found_;
};

bool read_text(const Members& members, std::string_view name, std::string& out) {
  const wire::Value* v = members.find(name);
  if (!v || !v->is_string()) return false;
  out = v->as_string();
  return true;
}

std::optional<HashCacheEntry> read_entry(const wire::Value& value) {
  if (!value.is_object()) return std::nullopt;
  bool ok = true;
  const Members m(value.as_object(), {"hash", "fullHash", "modTime", "fileSize", "lastVerified"}, ok);
  HashCacheEntry entry;
  if (!ok || !read_text(m, "hash", entry.hash) || !read_text(m, "modTime", entry.mod_time) ||
      !read_text(m, "lastVerified", entry.last_verified))
    return std::nullopt;
  const wire::Value* size = m.find("fileSize");
  if (!size || !size->is_number()) return std::nullopt;
  const wire::Number& n = size->as_number();
  if (n.kind() == wire::NumberKind::u64 && n.u64() <= std::uint64_t(INT64_MAX)) entry.file_size = std::int64_t(n.u64());
  else if (n.kind() == wire::NumberKind::i64) entry.file_size = n.i64();
  else return std::nullopt;
  if (const wire::Value* full = m.find("fullHash"); full && !full->is_null()) {
    if (!full->is_string()) return std::nullopt;
    entry.full_hash = full->as_string();
  }
  return entry;
}

}  // namespace

std::string serialize_hash_cache(const HashCache& cache) {
  wire::Writer w(wire::Style::pretty);
  w.begin_object();
  w.member("version", cache.version);
  w.key("entries");
  w.begin_object();
  for (const auto& [key, e] : cache.entries) {
    w.key(key);
    w.begin_object();
    w.member("hash", e.hash);
    w.member("fullHash", e.full_hash);
    w.member("modTime", e.mod_time);
    w.member("fileSize", e.file_size);
    w.member("lastVerified", e.last_verified);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

std::optional<HashCache> parse_hash_cache(std::string_view text, const wire::ParseLimits& limits) {
  wire::Value root;
  if (wire::parse_into(text, limits, root) || !root.is_object()) return std::nullopt;
  bool ok = true;
  const Members m(root.as_object(), {"version", "entries"}, ok);
  const wire::Value* version = m.find("version");
  const wire::Value* entries = m.find("entries");
  if (!ok || !version || !entries || !version->is_number() || !entries->is_object()) return std::nullopt;
  const wire::Number& v = version->as_number();
  if (v.kind() != wire::NumberKind::u64 || v.u64() > UINT32_MAX) return std::nullopt;
  HashCache cache;
  cache.version = std::uint32_t(v.u64());
  for (const auto& member : entries->as_object()) {
    auto entry = read_entry(member.value);
    // A map key given twice is as broken as a field given twice.
    if (!entry || !cache.entries.emplace(member.name, std::move(*entry)).second) return std::nullopt;
  }
  return cache;
}

HashCache load_hash_cache(const std::filesystem::path& cache_path) {
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(cache_path, size_error);
  if (size_error || size > hash_cache_limits.max_bytes) return {};
  std::ifstream in(cache_path, std::ios::binary);
  if (!in) return {};
  // A file that grew since is cut here and then refused as unparsable.
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto cache = parse_hash_cache(text);
  if (!cache || cache->version != 1) return {};
  return std::move(*cache);
}

std::error_code write_hash_cache(const HashCache& cache, const std::filesystem::path& cache_path) {
  // Saved every ten hashed files during a scan and rebuilt by rehashing if
  // lost, so it is not flushed to the device on every save.
  core::AtomicWriteOptions options;
  options.flush = false;
  return core::write_file_atomic(cache_path, core::sibling_with_extension(cache_path, "json.tmp"),
                                 serialize_hash_cache(cache), options);
}

}  // namespace lw::media
