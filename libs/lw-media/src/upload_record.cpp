// Resume records: one small JSON file per content hash under
// <state_dir>/uploads, written whole through a temp file and a rename.
#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/log/log.hpp"
#include "lw/media/upload.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::media {

namespace fs = std::filesystem;

namespace {
// A record is a few hundred bytes, plus one etag per part.
constexpr wire::ParseLimits kRecordLimits{.max_bytes = 4u << 20, .max_elements = 1u << 17};
// The values of a record besides its etags: the object, five fields and the
// etags' object.
constexpr std::size_t kRecordValuesBesideEtags = 7;

bool read_u64(const wire::Value& v, std::uint64_t& out) {
  if (!v.is_number() || v.as_number().kind() != wire::NumberKind::u64) return false;
  out = v.as_number().u64();
  return true;
}
}  // namespace

std::string serialize_resume_record(const ResumeRecord& r) {
  wire::Writer w;
  w.begin_object();
  w.key("source_content_hash");
  w.string(r.source_content_hash);
  w.key("size_bytes");
  w.u64(r.size_bytes);
  w.key("part_size");
  w.u64(r.part_size);
  w.key("upload_id");
  w.string(r.upload_id);
  w.key("etags");
  w.begin_object();
  for (const auto& [n, etag] : r.etags) {
    w.key(std::to_string(n));
    w.string(etag);
  }
  w.end_object();
  w.key("created_at_ms");
  w.u64(r.created_at_ms);
  w.end_object();
  return w.take();
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
  wire::Value root;
  if (wire::parse_into(text, kRecordLimits, root) || !root.is_object()) return std::nullopt;
  ResumeRecord r;
  unsigned seen = 0;  // one bit per known key
  for (const wire::Member& m : root.as_object()) {
    static constexpr std::array<std::string_view, 6> keys = {"source_content_hash", "size_bytes", "part_size",
                                                             "upload_id",           "etags",      "created_at_ms"};
    const auto at = std::ranges::find(keys, std::string_view(m.name));
    if (at == keys.end()) continue;
    const unsigned bit = 1u << unsigned(at - keys.begin());
    if (seen & bit) return std::nullopt;
    seen |= bit;
    const wire::Value& v = m.value;
    bool ok = true;
    switch (at - keys.begin()) {
      case 0: ok = v.is_string() && (r.source_content_hash = v.as_string(), true); break;
      case 1: ok = read_u64(v, r.size_bytes); break;
      case 2: ok = read_u64(v, r.part_size); break;
      case 3: ok = v.is_string() && (r.upload_id = v.as_string(), true); break;
      case 4:
        if (!v.is_object()) return std::nullopt;
        for (const wire::Member& e : v.as_object()) {
          std::uint64_t n = 0;
          const std::string& key = e.name;
          const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
          if (key.empty() || ec != std::errc() || end != key.data() + key.size() || !e.value.is_string() ||
              !r.etags.emplace(n, e.value.as_string()).second)
            return std::nullopt;
        }
        break;
      default: ok = read_u64(v, r.created_at_ms); break;
    }
    if (!ok) return std::nullopt;
  }
  if (seen != 0x3f) return std::nullopt;
  return r;
}

std::optional<fs::path> resume_record_path(const std::optional<fs::path>& state_dir, std::string_view name) {
  if (!state_dir) return std::nullopt;
  return *state_dir / "uploads" / (std::string(name) + ".json");
}

std::optional<ResumeRecord> load_resume_record(const std::optional<fs::path>& state_dir, std::string_view hash) {
  const std::optional<fs::path> path = resume_record_path(state_dir, hash);
  if (!path) return std::nullopt;
  auto file = core::open_own_file(*path);
  if (!file) return std::nullopt;
  auto text = file->read_all(kRecordLimits.max_bytes);
  if (!text) return std::nullopt;
  std::optional<ResumeRecord> record = parse_resume_record(*text);
  if (!record || record->source_content_hash != hash) return std::nullopt;
  return record;
}

std::string serialize_resume_record_to_fit(const ResumeRecord& record) {
  std::string text = serialize_resume_record(record);
  const std::size_t etag_cap = kRecordLimits.max_elements - kRecordValuesBesideEtags;
  if (text.size() <= kRecordLimits.max_bytes && record.etags.size() <= etag_cap) return text;
  // Past what the reader takes (parts of a byte or two, etags of hundreds):
  // keep the first parts' etags, as many as fit; the parts after them are
  // sent again on resume, instead of the whole upload.
  std::size_t keep = std::min(record.etags.size(), etag_cap);
  for (;;) {
    ResumeRecord trimmed = record;
    trimmed.etags.erase(std::next(trimmed.etags.begin(), std::ptrdiff_t(keep)), trimmed.etags.end());
    text = serialize_resume_record(trimmed);
    if (text.size() <= kRecordLimits.max_bytes || keep == 0) return text;
    // Shrink in proportion to the excess, and by at least one etag.
    const std::size_t fitting = std::size_t(double(keep) * double(kRecordLimits.max_bytes) / double(text.size()));
    keep = std::min(keep - 1, fitting);
  }
}

namespace {

// Paths whose record could not be written, so that an outage is said once
// per record rather than once per part.
std::mutex failing_records_mutex;
std::set<std::string> failing_records;

}  // namespace

void persist_resume_record(const std::optional<fs::path>& state_dir, const ResumeRecord& record) {
  const std::optional<fs::path> path = resume_record_path(state_dir, record.source_content_hash);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(*state_dir, ec);
  // The folder of records is made private here; an `uploads` that is a link
  // in a state folder others may write is refused, not followed.
  if (!ec) {
    auto folder = core::OwnFolder::open_or_create(path->parent_path(), 0700);
    if (!folder) ec = folder.error();
  }
  if (!ec) {
    // Progress is cheap to redo (the service keeps the parts): no flush to
    // the device, the rename alone keeps a reader from a half-written record.
    ec = core::write_file_atomic(*path, core::sibling_with_extension(*path, "json.tmp"),
                                 serialize_resume_record_to_fit(record), {.flush = false});
  }
  std::lock_guard lock(failing_records_mutex);
  if (!ec) {
    failing_records.erase(path->string());
    return;
  }
  if (!failing_records.insert(path->string()).second) return;
  log::warn(kUploadLogTarget, "could not persist upload progress",
            {{"path", path->string()}, {"error", ec.message()}});
}

void remove_resume_record(const std::optional<fs::path>& state_dir, std::string_view hash) {
  const std::optional<fs::path> path = resume_record_path(state_dir, hash);
  if (!path) return;
  // The name itself, never what a link there leads to.
  (void)core::remove_own_file(*path);
}

std::uint64_t unix_now_ms(core::WallTime now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {
std::uint64_t record_age(const ResumeRecord& record, std::uint64_t now_ms) {
  return now_ms > record.created_at_ms ? now_ms - record.created_at_ms : 0;
}
}  // namespace

bool resume_record_reusable(const ResumeRecord& record, std::uint64_t size_bytes, std::uint64_t part_size,
                            std::uint64_t now_ms) {
  return record.size_bytes == size_bytes && record.part_size == part_size &&
         record_age(record, now_ms) <= kResumeRecordMaxAgeMs;
}

void prune_resume_records(const fs::path& folder, std::uint64_t now_ms) {
  auto records = core::OwnFolder::open(folder);
  if (!records) {
    if (records.error() != std::errc::no_such_file_or_directory)
      log::warn(kUploadLogTarget, "upload records not pruned",
                {{"path", folder.string()}, {"error", records.error().message()}});
    return;
  }
  auto names = records->names();
  if (!names) return;
  for (const std::string& name : *names) {
    std::optional<ResumeRecord> record;
    // Only a regular file of the folder is read; a link is not a record.
    if (auto file = records->open_file(name)) {
      if (auto text = file->read_all(kRecordLimits.max_bytes)) record = parse_resume_record(*text);
    }
    if (record && record_age(*record, now_ms) <= kResumeRecordMaxAgeMs) continue;
    // By the folder's descriptor: a link removed is the link itself, and
    // nothing outside the folder is named. A folder stays.
    (void)records->remove(name);
  }
}

}  // namespace lw::media
