/*
 * Turns hash cache entries into compact records and back. The constructor tries to read the full
 * hash and both times into bytes and numbers; when one field does not have the exact written form,
 * the strings go into odd_, and from then on odd_ decides what the accessors return. For compact
 * records the write_ helpers rebuild the text in a caller's buffer, so a returned view lasts only
 * as long as that buffer, or as the entry itself when odd_ is set.
 */
#include "stored_cache.hpp"

#include <charconv>
#include <cstring>

namespace lw::media::detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kShortHashDigits = 24;
constexpr std::string_view kStampPrefix = "unix:";

// Uppercase digits give -1 on purpose: write_hex only writes lowercase, so "AB" would come back as
// "ab" and no longer match its source.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 64 lowercase hex digits into 32 bytes.
bool read_digest(std::string_view hex, std::array<unsigned char, 32>& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(hex[2 * i]), low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // "a7" gives high 10 and low 7, so the byte is 10 * 16 + 7 = 167.
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// At most 64 digits fit, both in the digest and in the buffer. An even i takes the high half of
// byte i / 2, an odd i the low half, so 24 digits use the first 12 bytes.
std::string_view write_hex(const std::array<unsigned char, 32>& digest, std::size_t digits, EntryTextBuffer& buffer) {
  for (std::size_t i = 0; i < digits; ++i) {
    const unsigned byte = digest[i / 2];
    buffer.text[i] = kHexDigits[i % 2 == 0 ? byte >> 4 : byte & 15];
  }
  return {buffer.text, digits};
}

// "unix:<seconds>.<nine digits>" as format_mod_time writes a time at or after
// the epoch: the seconds without a sign or a leading zero, so that writing
// the numbers back gives the same text.
bool read_stamp(std::string_view text, std::int64_t& seconds, std::uint32_t& nanos) {
  if (!text.starts_with(kStampPrefix)) return false;
  text.remove_prefix(kStampPrefix.size());
  // For "17.000000005" the dot is at 2 and the size is 12, which leaves 12 - 2 - 1 = 9 digits of
  // nanoseconds.
  const std::size_t dot = text.find('.');
  // 18 digits always fit; format_mod_time never writes more for a real time.
  if (dot == std::string_view::npos || dot == 0 || dot > 18 || text.size() - dot - 1 != 9) return false;
  // "0.…" passes but "07.…" does not, since 7 would be written back without its zero.
  if (text[0] == '0' && dot != 1) return false;
  std::uint64_t s = 0, n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dot) continue;
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // One pass fills both numbers: digits before the dot go to the seconds, those after it to the
    // nanoseconds. A second dot fails the digit test above.
    std::uint64_t& into = i < dot ? s : n;
    into = into * 10 + std::uint64_t(c - '0');
  }
  seconds = std::int64_t(s);
  nanos = std::uint32_t(n);
  return true;
}

std::string_view write_stamp(std::int64_t seconds, std::uint32_t nanos, EntryTextBuffer& buffer) {
  char* const end_of_buffer = buffer.text + sizeof buffer.text;
  std::memcpy(buffer.text, kStampPrefix.data(), kStampPrefix.size());
  char* at = std::to_chars(buffer.text + kStampPrefix.size(), end_of_buffer, seconds).ptr;
  *at++ = '.';
  // Filled from the right so that the nine places keep their zeros: 5 becomes "000000005".
  for (int i = 8; i >= 0; --i) {
    at[i] = char('0' + nanos % 10);
    nanos /= 10;
  }
  return {buffer.text, std::size_t(at + 9 - buffer.text)};
}

}  // namespace

StoredEntry::StoredEntry(const EntryFields& f) {
  // The readers write straight into the members, so a late failure can leave some of them filled;
  // that does not matter, because odd_ is then set and is read first.
  const bool compact = f.full_hash && read_digest(*f.full_hash, digest_) &&
                       f.hash == f.full_hash->substr(0, kShortHashDigits) &&
                       read_stamp(f.mod_time, mod_seconds_, mod_nanos_) &&
                       read_stamp(f.last_verified, verified_seconds_, verified_nanos_);
  file_size_ = f.file_size;
  if (!compact)
    odd_ = std::make_unique<HashCacheEntry>(
        HashCacheEntry{std::string(f.hash), f.full_hash ? std::optional<std::string>(*f.full_hash) : std::nullopt,
                       std::string(f.mod_time), f.file_size, std::string(f.last_verified)});
}

StoredEntry::StoredEntry(const HashCacheEntry& e)
    : StoredEntry(EntryFields{e.hash, e.full_hash ? std::optional<std::string_view>(*e.full_hash) : std::nullopt,
                              e.mod_time, e.file_size, e.last_verified}) {}

// Takes four buffers because the four views must hold at the same time. An entry with odd_ leaves
// them untouched and returns views into its own strings.
EntryFields StoredEntry::fields(EntryTextBuffer& hash, EntryTextBuffer& full, EntryTextBuffer& mod_time,
                                EntryTextBuffer& verified) const {
  if (odd_)
    return {odd_->hash, odd_->full_hash ? std::optional<std::string_view>(*odd_->full_hash) : std::nullopt,
            odd_->mod_time, odd_->file_size, odd_->last_verified};
  return {write_hex(digest_, kShortHashDigits, hash), write_hex(digest_, 64, full),
          write_stamp(mod_seconds_, mod_nanos_, mod_time), file_size_,
          write_stamp(verified_seconds_, verified_nanos_, verified)};
}

// The buffers end with this call, so the texts are copied into strings before it returns.
HashCacheEntry StoredEntry::expand() const {
  if (odd_) return *odd_;
  EntryTextBuffer hash, full, mod_time, verified;
  const EntryFields f = fields(hash, full, mod_time, verified);
  return HashCacheEntry{std::string(f.hash), std::string(*f.full_hash), std::string(f.mod_time), f.file_size,
                        std::string(f.last_verified)};
}

std::string_view StoredEntry::hash(EntryTextBuffer& buffer) const {
  return odd_ ? std::string_view(odd_->hash) : write_hex(digest_, kShortHashDigits, buffer);
}

std::string_view StoredEntry::full_hash(EntryTextBuffer& buffer) const {
  return odd_ ? std::string_view(*odd_->full_hash) : write_hex(digest_, 64, buffer);
}

bool StoredEntry::hash_is(std::string_view hash) const {
  EntryTextBuffer buffer;
  return this->hash(buffer) == hash;
}

bool StoredEntry::mod_time_is(std::string_view mod_time) const {
  if (odd_) return odd_->mod_time == mod_time;
  EntryTextBuffer buffer;
  return write_stamp(mod_seconds_, mod_nanos_, buffer) == mod_time;
}

bool StoredEntry::mod_time_is(core::WallTime time) const {
  if (odd_) return odd_->mod_time == format_mod_time(time);
  const auto since = time.time_since_epoch();
  // Before the epoch the text is "unix:0.0", which no compact entry holds.
  if (since.count() < 0) return false;
  // The time is not negative here, so the cast rounds down: 1.5 s splits into 1 second and
  // 500000000 nanoseconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  return seconds.count() == mod_seconds_ && nanos == std::int64_t(mod_nanos_);
}

StoredCache to_stored(const HashCache& cache) {
  StoredCache stored;
  stored.version = cache.version;
  // The end hint makes an insertion cheap while keys arrive in ascending order; another order
  // would cost time but give the same map.
  for (const auto& [key, entry] : cache.entries)
    stored.entries.emplace_hint(stored.entries.end(), key, StoredEntry(entry));
  return stored;
}

HashCache to_hash_cache(const StoredCache& cache) {
  HashCache out;
  out.version = cache.version;
  for (const auto& [key, entry] : cache.entries) out.entries.emplace_hint(out.entries.end(), key, entry.expand());
  return out;
}

}  // namespace lw::media::detail
