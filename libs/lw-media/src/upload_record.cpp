// Resume records: one small JSON file per content hash under
// <state_dir>/uploads, written whole through a temp file and a rename.
#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "lw/core/atomic_file.hpp"
#include "lw/core/read_only_file.hpp"
#include "lw/log/log.hpp"
#include "lw/media/upload.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::media {

namespace fs = std::filesystem;

namespace {
// A record is a few hundred bytes, plus one etag per part.
constexpr wire::ParseLimits kRecordLimits{.max_bytes = 4u << 20, .max_elements = 1u << 17};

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
  auto file = core::ReadOnlyFile::open(*path);
  if (!file) return std::nullopt;
  auto text = file->read_all(kRecordLimits.max_bytes);
  if (!text) return std::nullopt;
  std::optional<ResumeRecord> record = parse_resume_record(*text);
  if (!record || record->source_content_hash != hash) return std::nullopt;
  return record;
}

void persist_resume_record(const std::optional<fs::path>& state_dir, const ResumeRecord& record) {
  const std::optional<fs::path> path = resume_record_path(state_dir, record.source_content_hash);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (!ec) {
    // Progress is cheap to redo (the service keeps the parts): no flush to
    // the device, the rename alone keeps a reader from a half-written record.
    ec = core::write_file_atomic(*path, core::sibling_with_extension(*path, "json.tmp"),
                                 serialize_resume_record(record), {.flush = false});
  }
  if (ec) {
    log::warn(kUploadLogTarget, "could not persist upload progress",
              {{"path", path->string()}, {"error", ec.message()}});
  }
}

void remove_resume_record(const std::optional<fs::path>& state_dir, std::string_view hash) {
  const std::optional<fs::path> path = resume_record_path(state_dir, hash);
  if (!path) return;
  std::error_code ignored;
  fs::remove(*path, ignored);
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
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    std::optional<ResumeRecord> record;
    if (auto file = core::ReadOnlyFile::open(path)) {
      if (auto text = file->read_all(kRecordLimits.max_bytes)) record = parse_resume_record(*text);
    }
    if (record && record_age(*record, now_ms) <= kResumeRecordMaxAgeMs) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

}  // namespace lw::media
