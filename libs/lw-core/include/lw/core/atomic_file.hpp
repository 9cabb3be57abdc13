#pragma once
// The one writer for every persisted file: the new content is written whole
// into a sibling temp file, flushed to the device, renamed over the target,
// and the folder is flushed. A failed write leaves the old file untouched.
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace lw::core {

struct AtomicWriteOptions {
  // Called after the temp file is complete and just before the rename. A
  // non-zero error aborts the write (the temp file is removed, the target is
  // untouched) and is returned. Lets a caller check that nobody changed the
  // target since it was read.
  std::function<std::error_code()> before_rename;
  // Flush the temp file and the folder to the device. A cache that is
  // rewritten often and can be rebuilt may skip it: the rename still never
  // shows a half-written file to a reader.
  bool flush = true;
  // The permission bits of a target that does not exist yet. Files that
  // other programs (another user's scripts) must read may ask for 0644.
  unsigned new_file_mode = 0600;
};

// Writes `bytes` to `target` through `temp` (a sibling named by the caller).
// Only a regular file is replaced. The way to it is walked by the rule of
// lw/core/own_files.hpp: a symbolic link is followed, as editors do, only
// where it lies in a folder that nobody but this user and root may write
// (the file it leads to is replaced, through a temp file beside it named as
// `temp` is beside `target`, and the link stays); in a folder that anyone
// else may write (a state folder left open to all, FPP's configuration
// folder when the program runs as root) a link is never followed and the
// write is refused ("a symbolic link in a folder that other users may change
// is where the file should be; left alone"), so nobody who may write such a
// folder can make the program replace a file elsewhere. Every step after the
// target's folder is reached names files inside that open folder, so
// nothing swapped on the path meanwhile can lead the write away.
// A directory, FIFO, device, socket or dangling link in the target's place,
// a link to any of these, or anything but a regular file in the temp file's
// place is left alone and refused with an error of atomic_write_category()
// that says what is there ("a directory is where the file should be; left
// alone"); the caller names the path. A regular file at the temp file's
// name is removed and the temp file made afresh, never opened: it could be
// a hard link to another file.
// The temp file gets the target's permission bits, or new_file_mode (0600 by
// default: state files may hold credentials) when the target is new (or has
// other names in a folder others may write: another user's file linked in). It also
// gets the target's owner and group, or its folder's when the target is new,
// where the process may give it away (root); a process that may not keeps the
// group where it is a member of it, else the file becomes its own, and the
// write goes on either way. So a file that another user's program shares
// stays usable to it after a save by root. Blocking; call it from the
// blocking pool on the runtime (debug builds assert that the caller is not
// inside an IoThreadScope). Returns the first failing system call's error.
[[nodiscard]] std::error_code write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                  std::string_view bytes, const AtomicWriteOptions& options = {});

// The same for content made piece by piece, so that a large file need not be
// held whole in memory: `produce` hands every piece, in order, to the writer
// it is given, and returns the first error that writer returned (it stops
// there) or an error of its own. Any error leaves the target untouched.
using PieceWriter = std::function<std::error_code(std::string_view piece)>;
[[nodiscard]] std::error_code write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                  const std::function<std::error_code(const PieceWriter&)>& produce,
                                  const AtomicWriteOptions& options = {});

// The refusals of write_file_atomic and of lw/core/own_files.hpp: what is in
// the place of the file. A directory compares equal to
// std::errc::is_a_directory.
const std::error_category& atomic_write_category() noexcept;

// "config.ini" + ".tmp-write" -> "config.ini.tmp-write" (same folder).
std::filesystem::path sibling_with_suffix(const std::filesystem::path& target, std::string_view suffix);
// "hash_cache.json" with "tmp" -> "hash_cache.tmp"; with "json.tmp" -> "hash_cache.json.tmp".
std::filesystem::path sibling_with_extension(const std::filesystem::path& target, std::string_view extension);

}  // namespace lw::core
