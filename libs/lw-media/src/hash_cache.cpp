// hash_cache.json: read strictly, written in one fixed pretty layout.
#include "lw/core/atomic_file.hpp"
#include "lw/core/read_only_file.hpp"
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

namespace {

// One member of "entries", as it stands in the file (at depth 2 of the pretty
// layout), without the separator that joins it to the next.
void append_entry(std::string& out, const std::string& key, const HashCacheEntry& e) {
  out += "    ";
  wire::append_quoted(out, key);
  out += ": {\n      \"hash\": ";
  wire::append_quoted(out, e.hash);
  if (e.full_hash) {
    out += ",\n      \"fullHash\": ";
    wire::append_quoted(out, *e.full_hash);
  }
  out += ",\n      \"modTime\": ";
  wire::append_quoted(out, e.mod_time);
  out += ",\n      \"fileSize\": ";
  out += std::to_string(e.file_size);
  out += ",\n      \"lastVerified\": ";
  wire::append_quoted(out, e.last_verified);
  out += "\n    }";
}

// The whole text, taking each entry's text from `entry_text`.
template <class EntryText>
void append_cache(std::string& out, const HashCache& cache, EntryText&& entry_text) {
  out += "{\n  \"version\": ";
  out += std::to_string(cache.version);
  out += ",\n  \"entries\": {";
  bool first = true;
  for (const auto& [key, entry] : cache.entries) {
    out += first ? "\n" : ",\n";
    first = false;
    entry_text(out, key, entry);
  }
  out += first ? "}\n}" : "\n  }\n}";
}

core::AtomicWriteOptions cache_write_options() {
  // Saved every ten hashed files during a scan and rebuilt by rehashing if
  // lost, so it is not flushed to the device on every save.
  core::AtomicWriteOptions options;
  options.flush = false;
  return options;
}

}  // namespace

std::string serialize_hash_cache(const HashCache& cache) {
  std::string out;
  append_cache(out, cache, append_entry);
  return out;
}

std::error_code HashCacheWriter::write(const HashCache& cache, const std::filesystem::path& cache_path) {
  buffer_.clear();
  // Both maps are in key order, so one walk pairs every entry with the text
  // kept for it and drops the texts of entries that are gone.
  auto piece = pieces_.begin();
  append_cache(buffer_, cache, [&](std::string& out, const std::string& key, const HashCacheEntry& entry) {
    int order = 1;
    while (piece != pieces_.end() && (order = piece->first.compare(key)) < 0) piece = pieces_.erase(piece);
    if (piece == pieces_.end() || order != 0) {
      piece = pieces_.emplace_hint(piece, key, Piece{});
      piece->second.text.clear();
    }
    if (piece->second.text.empty() || !(piece->second.entry == entry)) {
      piece->second.entry = entry;
      piece->second.text.clear();
      append_entry(piece->second.text, key, entry);
    }
    out += piece->second.text;
    ++piece;
  });
  pieces_.erase(piece, pieces_.end());
  return core::write_file_atomic(cache_path, core::sibling_with_extension(cache_path, "json.tmp"), buffer_,
                                 cache_write_options());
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
  const auto file = core::ReadOnlyFile::open(cache_path);
  if (!file) return {};
  const auto text = file->read_all(hash_cache_limits.max_bytes);
  if (!text) return {};
  auto cache = parse_hash_cache(*text);
  if (!cache || cache->version != 1) return {};
  return std::move(*cache);
}

std::error_code write_hash_cache(const HashCache& cache, const std::filesystem::path& cache_path) {
  return core::write_file_atomic(cache_path, core::sibling_with_extension(cache_path, "json.tmp"),
                                 serialize_hash_cache(cache), cache_write_options());
}

}  // namespace lw::media
