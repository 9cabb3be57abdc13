#pragma once
// Saving the configuration file: every change goes through one locked
// read-modify-write. The file is read and loaded (with the flattened-key
// recovery), the edit applied, the result checked (no line break in a key or
// value, no longer than the reader takes: TooLong past kMaxConfigBytes,
// clean under the lint) and written whole into the sibling
// "<file>.tmp-write" (the old file's permission bits, owner and group, so
// that FPP's settings page, which shares the file as another user, can still
// use it after a save by root; 0600 and the folder's owner for a new file,
// since the file holds credentials), which is flushed and renamed over the
// file. The file keeps its line ends: CRLF when the old text holds one
// anywhere or the file is new, otherwise LF.
//
// Just before the rename the file is checked again: if another program (the
// FPP plugin's settings page writes the same file) changed it since it was
// read, the whole read-modify-write runs once more on the new text, so that
// neither change is lost; a second change in that window fails the save with
// `Read` (ConfigErrc::changed_during_save).
//
// The file and its folder are reached by the rule of lw/core/own_files.hpp:
// in a folder that other users may write (FPP's configuration folder, when
// the program runs as root) no link is followed, and a save of a link there
// is refused.
//
// Every failure is returned as a ConfigWarning and leaves the file
// byte-identical. All entry points block on file work and on the process-wide
// write lock; call them from a blocking context. Thread-safe.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lw/config/edit.hpp"
#include "lw/config/warning.hpp"

namespace lw::config {

struct SaveOptions {
  // Called once per attempt, after the new text is in the temp file and just
  // before the check that the file is unchanged; lets a test play the other
  // writer of the file. Runs under the write lock.
  std::function<void()> before_rename;
  // How long a save waits for another program's hold on the folder's save
  // lock (anyone who may open the folder may take it) before it gives up
  // with `Read` (ConfigErrc::folder_locked: "another program is changing the
  // settings file; try again"). A save that starts while an earlier one of
  // this process gave up on the same folder within this time does not wait.
  std::chrono::milliseconds lock_wait{3000};
  // Asked while the save waits for that lock (every 100 ms at most): true
  // ends the wait at once with `Read` (operation_canceled), so that a stop
  // never waits on another program's lock. Empty: never.
  std::function<bool()> stopping;
};

// Applies each edit in order (a value sets, none removes). Refuses keys that
// are not plain settings (NotASetting) before touching anything; an empty
// list returns at once without any file access.
[[nodiscard]] std::expected<void, ConfigWarning> update_config_file(const std::filesystem::path& path,
                                                      std::span<const ConfigEdit> edits,
                                                      const SaveOptions& options = {});

[[nodiscard]] std::expected<void, ConfigWarning> set_top_level_setting(const std::filesystem::path& path, std::string_view key,
                                                         std::string_view value, const SaveOptions& options = {});

[[nodiscard]] std::expected<void, ConfigWarning> remove_top_level_setting(const std::filesystem::path& path, std::string_view key,
                                                            const SaveOptions& options = {});

// Sets each (key, value) in [v2], in order; an empty list returns at once.
[[nodiscard]] std::expected<void, ConfigWarning> set_v2_settings(const std::filesystem::path& path,
                                                   std::span<const std::pair<std::string, std::string>> settings,
                                                   const SaveOptions& options = {});

// Sets the top-level Token. When `connector_id` (trimmed) is not blank and
// [v2] holds a non-blank device_token minted for a different, non-blank
// connector_id, the device token is removed, connector_id set to the new id
// and the previous id (trimmed) returned, so the caller provisions afresh.
[[nodiscard]] std::expected<std::optional<std::string>, ConfigWarning> save_credentials(
    const std::filesystem::path& path, std::string_view token, const std::optional<std::string>& connector_id,
    const SaveOptions& options = {});

// First run only: writes the edits into a new file (CRLF). Returns false and
// leaves the file untouched when it already exists, even empty.
[[nodiscard]] std::expected<bool, ConfigWarning> write_new_config(const std::filesystem::path& path,
                                                    std::span<const ConfigEdit> edits,
                                                    const SaveOptions& options = {});

}  // namespace lw::config
