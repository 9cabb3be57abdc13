/*
 * Gives playlist entries identities that stay the same from one reading to the next, and keeps
 * them in a JSON table on disk. The table is loaded once into an ItemStore, assign_item_identities
 * matches the current entries against the remembered records and marks the store dirty, and
 * save_item_store writes it back. A digest over the entries decides when a playlist's revision
 * goes up. Records of vanished entries stay behind as absent, so that a returning entry gets a new
 * generation instead of its old identity.
 */
#include "lw/fpp/identity.hpp"

#include <openssl/evp.h>

#include <array>
#include <expected>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/log/log.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"

namespace lw::fpp {

namespace {

constexpr std::string_view kIdentityTarget = "lw_fpp_control::identity";
// The table grows by one record per item ever seen; far below these.
constexpr wire::ParseLimits kIdentityFileLimits{.max_bytes = 64u << 20, .max_elements = 4'000'000};

// The \x01 byte keeps name and media name apart, so "ab" with "c" and "a" with "bc" give different
// keys. An entry without a media name has the same key as one whose media name is empty.
std::string identity_item_key(const PoolEntry& entry) {
  std::string key = entry.name;
  key.push_back('\x01');
  if (entry.media_name) key += *entry.media_name;
  return key;
}

// The fields are required, so one incomplete item fails the whole parse and load_item_store then
// starts with an empty table.
wire::ReadResult<ItemRecord> identity_read_item(const wire::Value& v) {
  ItemRecord item;
  auto done = wire::RecordReader("ItemRecord")
                  .required("source_item_id", item.source_item_id)
                  .required("key", item.key)
                  .required("occurrence", item.occurrence)
                  .required("generation", item.generation)
                  .required("present", item.present)
                  .read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  return item;
}

wire::ReadResult<std::vector<ItemRecord>> identity_read_items(const wire::Value& v) {
  return wire::read_list(v, identity_read_item);
}

wire::ReadResult<PlaylistRecord> identity_read_playlist(const wire::Value& v) {
  PlaylistRecord record;
  auto done = wire::RecordReader("PlaylistRecord")
                  .required("revision", record.revision)
                  .required("content_digest", record.content_digest)
                  .required("items", record.items, identity_read_items)
                  .read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

wire::ReadResult<std::map<std::string, PlaylistRecord>> identity_read_playlists(const wire::Value& v) {
  std::map<std::string, PlaylistRecord> out;
  auto entry = [&out](std::string_view name, const wire::Value& value) -> wire::ReadResult<void> {
    // A playlist named twice is refused, since emplace would silently keep the first record and
    // lose the second.
    if (out.contains(std::string(name))) return std::unexpected(wire::duplicate_field(name));
    wire::ReadResult<PlaylistRecord> record = identity_read_playlist(value);
    if (!record) return std::unexpected(std::move(record.error()));
    out.emplace(std::string(name), std::move(*record));
    return {};
  };
  wire::ReadResult<void> done = wire::read_map(v, entry);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// The whole file; nothing when it cannot be read at all (a link where the
// state folder is open to others is not followed), or the error of one too
// long for its reader.
std::optional<std::expected<std::string, std::string>> identity_read_file(const std::filesystem::path& file) {
  auto opened = core::open_own_file(file);
  if (!opened) return std::nullopt;
  auto text = opened->read_all(kIdentityFileLimits.max_bytes);
  // Too large a file is told apart from other read failures because the caller logs it, whereas
  // the others count as a first start.
  if (!text && text.error().code == std::errc::file_too_large) return std::unexpected(text.error().text);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Most significant byte first, whatever the machine's own byte order: 258 becomes 00 00 01 02.
void append_u32_be(std::string& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xffu));
}

// The length in front marks where a field ends, so "ab","c" and "a","bc" yield different bytes and
// therefore different digests. The length has to fit in 32 bits.
void append_framed(std::string& out, std::string_view text) {
  append_u32_be(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half of the byte comes first: 0xAF gives "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0fu]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only an allocation failure inside OpenSSL makes this fail.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex_lower(std::span<const unsigned char>(digest.data(), length));
}

// Order matters, so moving an entry changes the digest. An absent media name hashes like an empty
// one and an absent duration like 0, so a switch between those forms is not seen as a change.
// Changing the framing or the field order here would alter the digests and raise the revision of
// stored playlists once.
std::string pool_content_digest(const std::vector<PoolEntry>& entries) {
  std::string bytes;
  for (const PoolEntry& entry : entries) {
    append_framed(bytes, entry.name);
    append_framed(bytes, entry.media_name.value_or(std::string()));
    append_framed(bytes, entry.fpp_type);
    append_framed(bytes, std::to_string(entry.duration_ms.value_or(0)));
  }
  return sha256_hex(bytes);
}

// Only the version and the playlists are written. The path and the dirty flag belong to the
// running process and are set again on loading. The field names have to match those the
// identity_read functions ask for.
std::string item_store_json(const ItemStore& store) {
  wire::Writer w;
  w.begin_object();
  w.member("version", store.version);
  w.key("playlists");
  w.begin_object();
  for (const auto& [name, record] : store.playlists) {
    w.key(name);
    w.begin_object();
    w.member("revision", record.revision);
    w.member("content_digest", record.content_digest);
    w.key("items");
    w.begin_array();
    for (const ItemRecord& item : record.items) {
      w.begin_object();
      w.member("source_item_id", item.source_item_id);
      w.member("key", item.key);
      w.member("occurrence", item.occurrence);
      w.member("generation", item.generation);
      w.member("present", item.present);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

wire::ReadResult<ItemStore> parse_item_store(std::string_view text) {
  auto value = wire::parse(text, kIdentityFileLimits);
  if (!value) return std::unexpected(std::move(value.error()));
  ItemStore store;
  // An absent version reads as 0, which the caller refuses as unknown.
  store.version = 0;
  auto done = wire::RecordReader("ItemStore")
                  .defaulted("version", store.version)
                  .defaulted("playlists", store.playlists, identity_read_playlists)
                  .read(*value);
  if (!done) return std::unexpected(std::move(done.error()));
  return store;
}

ItemStore load_item_store(std::filesystem::path file) {
  ItemStore empty;
  // The path is copied here and moved only at the end, because the early returns need a store that
  // can still be saved to the same place.
  empty.file = file;
  // A file that cannot be read at all is a first start: nothing to say.
  std::optional<std::expected<std::string, std::string>> text = identity_read_file(file);
  if (!text) return empty;
  if (!*text) {
    log::warn(kIdentityTarget, "pool item table is unreadable; starting fresh", {{"error", text->error()}});
    return empty;
  }
  wire::ReadResult<ItemStore> parsed = parse_item_store(**text);
  if (!parsed) {
    const std::string error = parsed.error().text();
    log::warn(kIdentityTarget, "pool item table is unreadable; starting fresh", {{"error", error}});
    return empty;
  }
  // A table of another version is not converted. Its contents are ignored, and the next successful
  // save replaces the file.
  if (parsed->version != kItemStoreVersion) {
    log::warn(kIdentityTarget, "pool item table has an unknown version; starting fresh",
              {{"found", parsed->version}, {"expected", kItemStoreVersion}});
    return empty;
  }
  parsed->file = std::move(file);
  parsed->dirty = false;
  return std::move(*parsed);
}

void save_item_store(ItemStore& store) {
  // A clean store costs no disk access, so this can be called after every pass.
  if (!store.dirty) return;
  std::error_code ec;
  const std::filesystem::path folder = store.file.parent_path();
  // A bare file name has no parent folder and needs none created. A folder that already exists is
  // not an error.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) {
    const std::string error = ec.message();
    log::warn(kIdentityTarget, "cannot create pool item table dir", {{"error", error}});
    return;
  }
  // The writer cannot fail on these values, so there is no serialising
  // failure to report.
  const std::string text = item_store_json(store);
  const std::filesystem::path temp = core::sibling_with_extension(store.file, "json.tmp");
  ec = core::write_file_atomic(store.file, temp, text);
  if (ec) {
    const std::string error = ec.message();
    log::warn(kIdentityTarget, "cannot persist pool item table", {{"error", error}});
    return;
  }
  // Cleared only after the write succeeded. On the earlier returns the flag stays set, so the next
  // call tries again.
  store.dirty = false;
}

// Works in three passes: match entries to old records, make the fresh identities unique, then
// rebuild the record list. The returned identities are in the order of `entries`, one for each.
AssignedIdentities assign_item_identities(ItemStore& store, const std::string& playlist,
                                          const std::vector<PoolEntry>& entries) {
  const std::string digest = pool_content_digest(entries);
  // A playlist not seen before gets a record here, and its revision of 0 makes it count as changed
  // even if the digest should match.
  PlaylistRecord& record = store.playlists[playlist];
  const bool changed = record.revision == 0 || record.content_digest != digest;

  // Key and occurrence of every entry, counted over the whole list.
  std::vector<std::string> keys;
  std::vector<std::uint64_t> occurrences;
  keys.reserve(entries.size());
  occurrences.reserve(entries.size());
  {
    std::unordered_map<std::string, std::uint64_t> seen;
    for (const PoolEntry& entry : entries) {
      keys.push_back(identity_item_key(entry));
      // Occurrences start at 1, so the second entry with the same key gets 2. This is what tells
      // repeated entries of one playlist apart.
      occurrences.push_back(++seen[keys.back()]);
    }
  }

  // This is a reference into the stored record, so record.items must not be replaced before the
  // last loop over old_items has finished.
  const std::vector<ItemRecord>& old_items = record.items;
  std::vector<bool> matched(old_items.size(), false);
  std::vector<std::string> identities(entries.size());
  std::vector<std::uint32_t> generations(entries.size(), 1);
  std::vector<bool> fresh(entries.size(), false);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto same_slot = [&](const ItemRecord& item) { return item.key == keys[i] && item.occurrence == occurrences[i]; };
    std::optional<std::size_t> present_match;
    std::optional<std::size_t> absent_match;
    for (std::size_t j = 0; j < old_items.size(); ++j) {
      // An old record serves one entry at most, otherwise two entries could share an identity.
      if (matched[j] || !same_slot(old_items[j])) continue;
      if (old_items[j].present) {
        present_match = j;
        break;
      }
      // The highest generation; on a tie the one stored later.
      if (!absent_match || old_items[j].generation >= old_items[*absent_match].generation) absent_match = j;
    }
    // The entry was there last time too, so it keeps identity and generation even if its position,
    // type or duration changed.
    if (present_match) {
      matched[*present_match] = true;
      identities[i] = old_items[*present_match].source_item_id;
      generations[i] = old_items[*present_match].generation;
      continue;
    }
    // The entry was gone and is back. It takes the next generation, so its new identity differs
    // from the one it had before it vanished.
    if (absent_match) {
      matched[*absent_match] = true;
      generations[i] = old_items[*absent_match].generation + 1;
    }
    fresh[i] = true;
    std::string id = entries[i].name;
    // The suffixes appear only above 1. A first "Song" is just "Song", the second is "Song#2", and
    // that second one after leaving and returning once is "Song#2@2".
    if (occurrences[i] > 1) id += "#" + std::to_string(occurrences[i]);
    if (generations[i] > 1) id += "@" + std::to_string(generations[i]);
    identities[i] = std::move(id);
  }

  // Fresh identities never repeat one the table remembers or one given in
  // this pass: a collision takes "~N", N from the text's count upwards.
  std::unordered_map<std::string, std::uint64_t> counts;
  // Every remembered identity starts at 1, including those of absent records, so a fresh one with
  // the same text counts as a collision.
  for (const ItemRecord& item : old_items) counts[item.source_item_id] = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!fresh[i]) continue;
    // If "Song" is already known, the count becomes 2 and "Song~2" is tried first. If that is
    // taken as well, "Song~3" follows, and so on.
    const std::uint64_t count = ++counts[identities[i]];
    if (count == 1) continue;
    for (std::uint64_t n = count;; ++n) {
      std::string candidate = identities[i] + "~" + std::to_string(n);
      if (counts.contains(candidate)) continue;
      // The chosen text is entered too, so a later entry in this pass cannot take it.
      counts.emplace(candidate, 1);
      identities[i] = std::move(candidate);
      break;
    }
  }

  std::vector<ItemRecord> items;
  items.reserve(entries.size() + old_items.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    items.push_back(ItemRecord{identities[i], keys[i], occurrences[i], generations[i], true});
  // Old records that no current entry replaces are carried over as absent. `items` grows during
  // this loop, so each old record is also compared with the absent ones kept before it.
  for (const ItemRecord& old : old_items) {
    bool dropped = false;
    for (const ItemRecord& item : items) {
      // The record goes when its identity is already listed, or when a present item holds its slot
      // with the same or a higher generation. So when a generation 1 record returns as generation
      // 2, only the newer is kept, and the table does not grow with each return.
      if (item.source_item_id == old.source_item_id ||
          (item.present && item.key == old.key && item.occurrence == old.occurrence &&
           item.generation >= old.generation)) {
        dropped = true;
        break;
      }
    }
    if (dropped) continue;
    ItemRecord absent = old;
    absent.present = false;
    items.push_back(std::move(absent));
  }

  record.items = std::move(items);
  // Only a change in content raises the revision. Repeating the call with the same entries returns
  // the same number.
  if (changed) {
    ++record.revision;
    record.content_digest = digest;
  }
  // Set even when the digest is unchanged, so each call leads to a write at the next save.
  store.dirty = true;
  return AssignedIdentities{std::move(identities), record.revision};
}

}  // namespace lw::fpp
