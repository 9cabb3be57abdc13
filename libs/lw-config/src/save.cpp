#include "lw/config/save.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "file.hpp"
#include "lw/config/config.hpp"
#include "lw/config/flattened.hpp"
#include "lw/config/ini.hpp"
#include "lw/config/lint.hpp"
#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/text.hpp"
#include "text.hpp"

namespace lw::config {
namespace {

// One save at a time in this process: two saves never interleave their read
// and rename.
std::mutex config_write_lock;

constexpr std::string_view kV2 = "v2";

// Saves by different processes (a second instance, the plugin's tools)
// exclude each other through an advisory lock on the folder, held from the
// read to the rename: the temp file's name is fixed, so one saver opening it
// with truncation could otherwise empty the other's temp file just before
// that one renames it over the configuration. Anyone who may open the folder
// may take that lock and keep it: a save waits for it a bounded time
// (SaveOptions::lock_wait), and not at all while an earlier save of this
// process found it held by another program and gave up within that time,
// so that saves queued behind each other all answer within the bound.
class FolderLock {
 public:
  // Called under config_write_lock.
  static std::expected<FolderLock, std::error_code> take(const std::filesystem::path& folder,
                                                        const SaveOptions& options) {
    auto opened = core::OwnFolder::open(folder.empty() ? std::filesystem::path(".") : folder);
    if (!opened) return std::unexpected(opened.error());
    const auto now = std::chrono::steady_clock::now();
    const bool held_lately =
        gave_up_.has_value() && gave_up_->folder == folder && now - gave_up_->at < options.lock_wait;
    const std::error_code locked =
        opened->lock(held_lately ? std::chrono::milliseconds(0) : options.lock_wait, options.stopping);
    if (locked == std::errc::resource_unavailable_try_again) {
      gave_up_ = GaveUp{folder, std::chrono::steady_clock::now()};
      return std::unexpected(make_error_code(ConfigErrc::folder_locked));
    }
    if (locked) return std::unexpected(locked);
    gave_up_.reset();
    return FolderLock(std::move(*opened));
  }

 private:
  explicit FolderLock(core::OwnFolder folder) : folder_(std::move(folder)) {}
  core::OwnFolder folder_;  // closing it releases the lock

  struct GaveUp {
    std::filesystem::path folder;
    std::chrono::steady_clock::time_point at;
  };
  static inline std::optional<GaveUp> gave_up_;  // guarded by config_write_lock
};

enum class Mode { edit_existing, new_only };

struct Outcome {
  bool written = false;
  std::optional<std::string> previous_id;
};

// Applies the caller's edit to the loaded document; may return a value that
// the entry point hands back (save_credentials' previous connector id).
using Edit = std::function<std::optional<std::string>(IniDocument&)>;

void drop_blank_device_token(IniDocument& doc) {
  const IniSection* v2 = doc.section(kV2);
  if (v2 == nullptr) return;
  bool present = false;
  for (const auto& [key, value] : v2->entries) {
    if (key != "device_token") continue;
    present = true;
    if (!detail::trim(value).empty()) return;
  }
  if (present) doc.remove(kV2, "device_token");
}

// A key the reader would not give back as written (a separator inside,
// blanks around it, or a start that reads as a comment or header).
bool key_reads_back(std::string_view key) {
  if (key.find_first_of("=:") != std::string_view::npos) return false;
  if (detail::trim(key) != key) return false;
  return key.empty() || (key.front() != '[' && key.front() != '#' && key.front() != ';');
}

std::optional<ConfigWarning> check_document(const IniDocument& doc) {
  for (const IniSection& section : doc.sections())
    for (const auto& [key, value] : section.entries)
      if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return warning::LineBreakInValue{key};
  // Written raw, such bytes would make every later read (and so every later
  // save) of the file fail.
  for (const IniSection& section : doc.sections())
    for (const auto& [key, value] : section.entries)
      if (!core::is_valid_utf8(key) || !core::is_valid_utf8(value)) return warning::NotUtf8{key};
  for (const IniSection& section : doc.sections())
    for (const auto& [key, value] : section.entries)
      if (!key_reads_back(key)) return warning::NotASetting{key};
  return std::nullopt;
}

std::expected<Outcome, ConfigWarning> save(const std::filesystem::path& path, Mode mode, const Edit& edit,
                                          const SaveOptions& save_options) {
  std::lock_guard lock(config_write_lock);

  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(warning::Read{ec});
  }
  const auto folder_lock = FolderLock::take(path.parent_path(), save_options);
  if (!folder_lock) return std::unexpected(warning::Read{folder_lock.error()});

  for (int attempt = 0;; ++attempt) {
    IniDocument doc;
    LineEnd line_end = LineEnd::crlf;
    std::optional<detail::FileSnapshot> old;
    if (auto snap = detail::read_snapshot(path)) {
      if (mode == Mode::new_only) return Outcome{};
      if (!core::is_valid_utf8(snap->bytes))
        return std::unexpected(warning::Read{make_error_code(ConfigErrc::not_utf8)});
      auto loaded = read_flattened_keys(snap->bytes);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      doc = std::move(*loaded);
      if (snap->bytes.find("\r\n") == std::string::npos) line_end = LineEnd::lf;
      old = std::move(*snap);
    } else if (snap.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(warning::Read{snap.error()});
    }

    Outcome outcome{true, edit(doc)};
    drop_blank_device_token(doc);
    if (auto bad = check_document(doc)) return std::unexpected(std::move(*bad));
    const std::string text = doc.write(line_end);
    // The reader refuses a longer file: written, it would lock every later
    // save (each reads the file first) and the next start out of it.
    if (text.size() > kMaxConfigBytes) return std::unexpected(warning::TooLong{text.size()});
    if (auto finding = lint_config_text(text)) return std::unexpected(std::move(*finding));

    bool changed_meanwhile = false;
    lw::core::AtomicWriteOptions options;
    options.before_rename = [&]() -> std::error_code {
      if (save_options.before_rename) save_options.before_rename();
      const auto now = detail::read_snapshot(path);
      const bool same = old ? (now && now->same_as(*old))
                            : (!now && now.error() == std::errc::no_such_file_or_directory);
      if (same) return {};
      changed_meanwhile = true;
      return make_error_code(ConfigErrc::changed_during_save);
    };
    const std::error_code ec =
        lw::core::write_file_atomic(path, lw::core::sibling_with_suffix(path, ".tmp-write"), text, options);
    if (!ec) return outcome;
    // Someone else wrote the file between our read and our rename: redo the
    // whole read-modify-write on their text once, so neither change is lost.
    if (changed_meanwhile && attempt == 0) continue;
    return std::unexpected(warning::Read{ec});
  }
}

std::optional<std::string_view> section_name(ConfigSection section) {
  if (section == ConfigSection::SectionV2) return kV2;
  return std::nullopt;
}

void apply_edits(IniDocument& doc, std::span<const ConfigEdit> edits) {
  for (const ConfigEdit& e : edits) {
    if (e.value) {
      doc.set(section_name(e.section), e.key, *e.value);
    } else {
      doc.remove(section_name(e.section), e.key);
    }
  }
}

}  // namespace

std::expected<void, ConfigWarning> update_config_file(const std::filesystem::path& path,
                                                      std::span<const ConfigEdit> edits,
                                                      const SaveOptions& options) {
  if (auto refused = check_edit_keys(edits)) return std::unexpected(std::move(*refused));
  if (edits.empty()) return {};
  auto result = save(path, Mode::edit_existing, [&](IniDocument& doc) -> std::optional<std::string> {
    apply_edits(doc, edits);
    return std::nullopt;
  }, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, ConfigWarning> set_top_level_setting(const std::filesystem::path& path, std::string_view key,
                                                         std::string_view value, const SaveOptions& options) {
  auto result = save(path, Mode::edit_existing, [&](IniDocument& doc) -> std::optional<std::string> {
    doc.set(std::nullopt, key, std::string(value));
    return std::nullopt;
  }, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, ConfigWarning> remove_top_level_setting(const std::filesystem::path& path, std::string_view key,
                                                            const SaveOptions& options) {
  auto result = save(path, Mode::edit_existing, [&](IniDocument& doc) -> std::optional<std::string> {
    doc.remove(std::nullopt, key);
    return std::nullopt;
  }, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, ConfigWarning> set_v2_settings(const std::filesystem::path& path,
                                                   std::span<const std::pair<std::string, std::string>> settings,
                                                   const SaveOptions& options) {
  if (settings.empty()) return {};
  auto result = save(path, Mode::edit_existing, [&](IniDocument& doc) -> std::optional<std::string> {
    for (const auto& [key, value] : settings) doc.set(kV2, key, value);
    return std::nullopt;
  }, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<std::optional<std::string>, ConfigWarning> save_credentials(
    const std::filesystem::path& path, std::string_view token, const std::optional<std::string>& connector_id,
    const SaveOptions& options) {
  auto result = save(path, Mode::edit_existing, [&](IniDocument& doc) -> std::optional<std::string> {
    doc.set(std::nullopt, "Token", std::string(token));
    if (!connector_id) return std::nullopt;
    const std::string_view new_id = detail::trim(*connector_id);
    if (new_id.empty() || doc.section(kV2) == nullptr) return std::nullopt;
    std::optional<std::string> previous;
    if (const auto stored = doc.get(kV2, "connector_id"); stored && !detail::trim(*stored).empty())
      previous = std::string(detail::trim(*stored));
    const auto device_token = doc.get(kV2, "device_token");
    if (!device_token || detail::trim(*device_token).empty() || !previous || *previous == new_id) return std::nullopt;
    doc.remove(kV2, "device_token");
    doc.set(kV2, "connector_id", std::string(new_id));
    return previous;
  }, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->previous_id);
}

std::expected<bool, ConfigWarning> write_new_config(const std::filesystem::path& path,
                                                    std::span<const ConfigEdit> edits,
                                                    const SaveOptions& options) {
  if (auto refused = check_edit_keys(edits)) return std::unexpected(std::move(*refused));
  auto result = save(path, Mode::new_only, [&](IniDocument& doc) -> std::optional<std::string> {
    apply_edits(doc, edits);
    return std::nullopt;
  }, options);
  if (!result) return std::unexpected(std::move(result.error()));
  return result->written;
}

}  // namespace lw::config
