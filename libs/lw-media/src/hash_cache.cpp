// hash_cache.json: read strictly, written in one fixed pretty layout.
#include <charconv>
#include <cstring>
#include <type_traits>

#include "hash_cache_readers.hpp"
#include "stored_cache.hpp"
#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/text.hpp"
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
void append_entry(std::string& out, std::string_view key, const detail::EntryFields& e) {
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
  char digits[24];
  out.append(digits, std::size_t(std::to_chars(digits, digits + sizeof digits, e.file_size).ptr - digits));
  out += ",\n      \"lastVerified\": ";
  wire::append_quoted(out, e.last_verified);
  out += "\n    }";
}

detail::EntryFields fields_of(const HashCacheEntry& e) {
  return {e.hash, e.full_hash ? std::optional<std::string_view>(*e.full_hash) : std::nullopt, e.mod_time, e.file_size,
          e.last_verified};
}

void append_entry(std::string& out, std::string_view key, const HashCacheEntry& e) {
  append_entry(out, key, fields_of(e));
}

void append_entry(std::string& out, std::string_view key, const detail::StoredEntry& e) {
  detail::EntryTextBuffer hash, full, mod_time, verified;
  append_entry(out, key, e.fields(hash, full, mod_time, verified));
}

// The whole text, taking each entry's text from `entry_text`.
template <class Cache, class EntryText>
void append_cache(std::string& out, const Cache& cache, EntryText&& entry_text) {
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

template <class Cache>
std::string serialize_cache(const Cache& cache) {
  std::string out;
  append_cache(out, cache, [](std::string& text, const std::string& key, const auto& entry) {
    append_entry(text, key, entry);
  });
  return out;
}

// The text in pieces of about `piece` bytes through `buffer`.
template <class Cache>
std::error_code write_in_pieces(std::string& buffer, std::size_t piece, const Cache& cache,
                                const std::filesystem::path& cache_path) {
  auto produce = [&](const core::PieceWriter& write) {
    std::error_code ec;
    auto hand_over = [&] {
      if (!ec && !buffer.empty()) ec = write(buffer);
      buffer.clear();
    };
    buffer.clear();
    append_cache(buffer, cache, [&](std::string& out, const std::string& key, const auto& entry) {
      append_entry(out, key, entry);
      if (out.size() >= piece) hand_over();
    });
    hand_over();
    return ec;
  };
  return core::write_file_atomic(cache_path, core::sibling_with_extension(cache_path, "json.tmp"), produce,
                                 cache_write_options());
}

}  // namespace

std::string serialize_hash_cache(const HashCache& cache) { return serialize_cache(cache); }

std::string detail::serialize_stored_cache(const detail::StoredCache& cache) { return serialize_cache(cache); }

std::error_code HashCacheWriter::write(const HashCache& cache, const std::filesystem::path& cache_path) {
  return write_in_pieces(buffer_, kPiece, cache, cache_path);
}

std::error_code HashCacheWriter::write(const detail::StoredCache& cache, const std::filesystem::path& cache_path) {
  return write_in_pieces(buffer_, kPiece, cache, cache_path);
}

namespace {

template <class Entry>
Entry entry_of(const detail::EntryFields& f) {
  if constexpr (std::is_same_v<Entry, HashCacheEntry>)
    return HashCacheEntry{std::string(f.hash), f.full_hash ? std::optional<std::string>(*f.full_hash) : std::nullopt,
                          std::string(f.mod_time), f.file_size, std::string(f.last_verified)};
  else
    return Entry(f);
}

// Reads the one layout write_hash_cache produces, straight into the cache:
// a 15 MB cache of 50000 entries then loads without building the whole
// document first. It accepts only what the strict reader accepts with the
// same meaning (strings without escapes, valid UTF-8 and no control bytes;
// sizes as plain non-negative integers; every limit checked), and reads
// nothing else: any other text, or a key given twice, is left to the strict
// reader, which has the last word on it.
//
// The text comes from a Source: the whole text at once (WholeText), or a file
// read piece by piece (FilePieces), which a start's load uses so that a 15 MB
// cache is never held, or faulted in, whole. Either way the reader sees each
// entry whole: no string holds a newline (control bytes are refused), so an
// entry of the written layout ends at the first "\n    }" after its start.
template <class Source>
class WrittenLayout {
 public:
  WrittenLayout(Source& source, const wire::ParseLimits& limits)
      : source_(source), text_(source.text()), limits_(limits) {}

  // Into `cache` (a HashCache or the stored form); false for any other text.
  template <class Cache>
  bool read(Cache& cache) {
    if (!reach("\"entries\": {")) return false;
    std::uint64_t version = 0;
    if (!literal("{\n  \"version\": ") || !integer(version) || version > UINT32_MAX ||
        !literal(",\n  \"entries\": {"))
      return false;
    cache.version = std::uint32_t(version);
    std::uint64_t values = 3;  // the document, the version and the entries
    if (!reach("\n    }")) return false;
    if (!literal("}")) {
      for (bool first = true;; first = false) {
        // The entry from its separator on, whole in the text.
        if (!first && !reach("\n    }")) return false;
        if (!first && !literal(",")) break;
        std::string_view key;
        detail::EntryFields entry;
        if (!literal("\n    ") || !string(key) || !read_entry(entry, values)) return false;
        const std::size_t before = cache.entries.size();
        // Written in key order, so the end is the right hint.
        cache.entries.emplace_hint(cache.entries.end(), std::string(key), entry_of<typename decltype(cache.entries)::mapped_type>(entry));
        if (cache.entries.size() == before) return false;
      }
      if (!literal("\n  }")) return false;
    }
    return reach_end() && literal("\n}") && at_ == text_.size() && values <= limits_.max_elements;
  }

 private:
  bool read_entry(detail::EntryFields& entry, std::uint64_t& values) {
    std::string_view hash, full, mod_time, verified;
    std::uint64_t size = 0;
    if (!literal(": {\n      \"hash\": ") || !string(hash)) return false;
    const bool has_full = literal(",\n      \"fullHash\": ");
    if (has_full && !string(full)) return false;
    if (!literal(",\n      \"modTime\": ") || !string(mod_time) || !literal(",\n      \"fileSize\": ") ||
        !integer(size) || size > std::uint64_t(INT64_MAX) || !literal(",\n      \"lastVerified\": ") ||
        !string(verified) || !literal("\n    }"))
      return false;
    entry.hash = hash;
    if (has_full) entry.full_hash = full;
    entry.mod_time = mod_time;
    entry.file_size = std::int64_t(size);
    entry.last_verified = verified;
    values += has_full ? 7 : 6;  // the entry and its fields (names are no values)
    return true;
  }

  // Reads on until the text from the current place holds `marker`, the end
  // is reached, or the byte limit is passed (false). What was read before
  // the current place is let go.
  bool reach(std::string_view marker) {
    return read_until([this, marker] { return text_.find(marker, at_) != std::string_view::npos; });
  }
  // Reads on to the end of the text.
  bool reach_end() {
    return read_until([] { return false; });
  }
  template <class Done>
  bool read_until(Done done) {
    while (!done() && !source_.ended() && source_.total() <= limits_.max_bytes) {
      source_.drop(at_);
      at_ = 0;
      source_.more();
      text_ = source_.text();
    }
    return source_.total() <= limits_.max_bytes;
  }

  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // A string without escapes; `out` views the text between the quotes.
  // Most of a load is spent here (five strings an entry): the closing quote
  // is found with memchr, and the bytes before it are checked in one pass
  // without an early exit, which the compiler vectorises.
  bool string(std::string_view& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    const std::size_t start = at_ + 1;
    const void* quote = std::memchr(text_.data() + start, '"', text_.size() - start);
    if (!quote) return false;
    const std::size_t end = std::size_t(static_cast<const char*>(quote) - text_.data());
    unsigned bad = 0, high = 0;
    for (std::size_t i = start; i < end; ++i) {
      const auto b = static_cast<unsigned char>(text_[i]);
      bad |= unsigned(b == '\\') | unsigned(b < 0x20);
      high |= b;
    }
    if (bad != 0) return false;
    out = text_.substr(start, end - start);
    if ((high & 0x80u) != 0 && !core::is_valid_utf8(out)) return false;
    at_ = end + 1;
    return true;
  }

  // A non-negative integer as JSON writes it: no sign, no leading zero.
  bool integer(std::uint64_t& out) {
    const std::size_t start = at_;
    out = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      if (at_ - start == 19) return false;  // past every value read here
      out = out * 10 + std::uint64_t(text_[at_] - '0');
      ++at_;
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    // A fraction or an exponent makes it a floating-point number.
    return at_ >= text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }

  Source& source_;
  std::string_view text_;
  const wire::ParseLimits& limits_;
  std::size_t at_ = 0;
};

// A text held whole.
class WholeText {
 public:
  explicit WholeText(std::string_view text) : text_(text), total_(text.size()) {}
  std::string_view text() const { return text_; }
  bool ended() const { return true; }
  bool more() { return false; }
  void drop(std::size_t n) { text_.remove_prefix(n); }
  std::uint64_t total() const { return total_; }

 private:
  std::string_view text_;
  std::uint64_t total_;
};

// A file read in pieces into one buffer, from which what was read is let go.
class FilePieces {
 public:
  static constexpr std::size_t kPiece = 256u << 10;
  explicit FilePieces(const core::ReadOnlyFile& file) : file_(file) {}
  std::string_view text() const { return std::string_view(buffer_).substr(start_); }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  bool more() {
    if (ended_) return false;
    buffer_.erase(0, start_);
    start_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    const auto n = file_.read_at(read_, reinterpret_cast<unsigned char*>(buffer_.data() + had), kPiece);
    buffer_.resize(had + (n ? *n : 0));
    if (!n) failed_ = true;
    if (!n || *n == 0) {
      ended_ = true;
      return false;
    }
    read_ += *n;
    return true;
  }
  void drop(std::size_t n) { start_ += n; }
  std::uint64_t total() const { return read_; }

 private:
  const core::ReadOnlyFile& file_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::uint64_t read_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace

std::optional<HashCache> read_written_layout(std::string_view text, const wire::ParseLimits& limits) {
  HashCache cache;
  WholeText whole(text);
  if (!WrittenLayout(whole, limits).read(cache)) return std::nullopt;
  return cache;
}

std::optional<HashCache> parse_hash_cache(std::string_view text, const wire::ParseLimits& limits) {
  if (std::optional<HashCache> written = read_written_layout(text, limits)) return written;
  return read_hash_cache_document(text, limits);
}

std::optional<HashCache> read_hash_cache_document(std::string_view text, const wire::ParseLimits& limits) {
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

namespace {

std::optional<std::string> read_cache_text(const std::filesystem::path& cache_path) {
  const auto file = core::open_own_file(cache_path);
  if (!file) return std::nullopt;
  auto text = file->read_all(hash_cache_limits.max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

HashCache load_hash_cache(const std::filesystem::path& cache_path) {
  const auto text = read_cache_text(cache_path);
  if (!text) return {};
  auto cache = parse_hash_cache(*text);
  if (!cache || cache->version != 1) return {};
  return std::move(*cache);
}

// As load_hash_cache, with the written layout read straight into the stored
// form; any other text takes the strict reader and is converted.
detail::StoredCache detail::load_stored_cache(const std::filesystem::path& cache_path) {
  {
    const auto file = core::open_own_file(cache_path);
    if (!file) return {};
    FilePieces pieces(*file);
    StoredCache cache;
    const bool read = WrittenLayout(pieces, hash_cache_limits).read(cache);
    if (pieces.failed()) return {};
    if (read) return cache.version == 1 ? std::move(cache) : StoredCache{};
  }
  // Another layout: the whole text for the strict reader.
  const auto text = read_cache_text(cache_path);
  if (!text) return {};
  auto cache = read_hash_cache_document(*text, hash_cache_limits);
  if (!cache || cache->version != 1) return {};
  return to_stored(*cache);
}

std::error_code write_hash_cache(const HashCache& cache, const std::filesystem::path& cache_path) {
  return core::write_file_atomic(cache_path, core::sibling_with_extension(cache_path, "json.tmp"),
                                 serialize_hash_cache(cache), cache_write_options());
}

}  // namespace lw::media
