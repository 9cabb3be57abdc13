#include "lw/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>  // renameat2
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "lw/core/io_thread.hpp"
#include "walk.hpp"

namespace lw::core {
namespace {

using detail::kAtTemp;
using detail::kDirectory;
using detail::kind_of;
using detail::last_error;
using detail::refusal;

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Where the write goes: the folder that holds the regular file to replace
// (the caller's target, or the file a symbolic link there leads to), held
// open, so that every later step names the file inside it and nothing on
// the path to it, swapped meanwhile, can lead the write elsewhere.
struct Place {
  UniqueFd folder;
  std::string name;
  std::string temp;
  std::optional<struct stat> existing;
  bool folder_open = false;  // others may write the folder
};

// Moves the complete temp file over the target. Without a flush the two names
// are exchanged where the file system can: a plain rename over an existing
// file makes ext4 (auto_da_alloc) start writing the new file out at once and
// the old one's release then waits for it, which costs a file that is
// rewritten every few seconds a device wait on every save. The old content,
// now under the temp name, is removed.
std::error_code move_into_place(const Place& place, bool flush) {
  const int dir = place.folder.get();
  if (!flush && ::renameat2(dir, place.temp.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) == 0) {
    // What was exchanged out was checked to be a regular file; one put there
    // since (a directory, say) goes back where it was, untouched.
    struct stat st {};
    if (::fstatat(dir, place.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      // The write is refused below whatever this swap back gives: its own
      // failure would only leave the stranger at the temporary's name.
      (void)::renameat2(dir, place.temp.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE);
      return refusal(kind_of(st.st_mode));
    }
    ::unlinkat(dir, place.temp.c_str(), 0);
    return {};
  }
  // No target yet (ENOENT), or no exchange on this file system: a rename does it.
  if (::renameat(dir, place.temp.c_str(), dir, place.name.c_str()) != 0) return last_error();
  return {};
}

// Who owns the file once it is in place: the target's owner and group when
// it exists, else those of its folder. A file another program shares (FPP's
// settings page, running as another user, edits the configuration) must stay
// readable and writable to it after a save by root.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Gives the temp file `owner` where the process may. A process that may not
// give a file away (not root) still keeps the group when it is a member of
// it; otherwise the file stays the process's own, which the old file's
// permission bits then govern: a save is never refused for it.
std::error_code give_to(int fd, FileOwner owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (st.st_uid == owner.uid && st.st_gid == owner.gid) return {};
  if (::fchown(fd, owner.uid, owner.gid) == 0) return {};
  if (errno != EPERM) return last_error();
  if (st.st_gid != owner.gid) (void)::fchown(fd, static_cast<uid_t>(-1), owner.gid);
  return {};
}

// The temp file's name beside the file `resolved` that is to it what
// `temp` is to `target`: "a.json" / "a.json.tmp" gives "<resolved>.tmp";
// "a.json" / "a.tmp" gives "<resolved stem>.tmp".
std::string temp_beside(const std::string& resolved, const std::string& target, const std::string& temp) {
  if (temp.starts_with(target) && temp.size() > target.size()) return resolved + temp.substr(target.size());
  std::filesystem::path result = resolved;
  result.replace_extension(std::filesystem::path(temp).extension());
  if (result == resolved) result += ".tmp";
  return result.string();
}

// Finds the file to replace by the rule of lw/core/own_files.hpp: a link is
// followed as editors do only where it lies in a folder that nobody but this
// user and root may write; in any other folder it is refused.
std::expected<Place, std::error_code> find_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& temp) {
  const std::string target_name = target.filename().string();
  const std::string temp_name = temp.filename().string();
  if (target_name.empty() || target_name == "." || target_name == "..") return std::unexpected(refusal(kDirectory));
  auto walked = detail::walk_to(target);
  if (!walked) return std::unexpected(walked.error());
  if (walked->found && !S_ISREG(walked->found->st_mode))
    return std::unexpected(refusal((walked->through_link ? detail::kThroughLink : 0) | kind_of(walked->found->st_mode)));
  std::string temp_here =
      walked->through_link ? temp_beside(walked->name, target_name, temp_name) : temp_name;
  return Place{std::move(walked->folder), std::move(walked->name), std::move(temp_here), walked->found,
               walked->folder_open};
}

// A stale temp file is removed, so that the temp is made anew: one left in
// a folder others may write could be a hard link to another file, which an
// open with truncation would empty and fill. Anything but a regular file
// there is not ours.
std::error_code clear_temp_place(const Place& place) {
  struct stat st {};
  if (::fstatat(place.folder.get(), place.temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? std::error_code{} : last_error();
  if (!S_ISREG(st.st_mode)) return refusal(kAtTemp | kind_of(st.st_mode));
  if (::unlinkat(place.folder.get(), place.temp.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  return {};
}

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                  std::string_view bytes, const AtomicWriteOptions& options) {
  return write_file_atomic(target, temp, [bytes](const PieceWriter& write) { return write(bytes); }, options);
}

std::error_code write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                  const std::function<std::error_code(const PieceWriter&)>& produce,
                                  const AtomicWriteOptions& options) {
  // Two flushes to the device can take a second: never on a runtime thread.
  assert(!on_io_thread() && "write_file_atomic on an io thread; run it on the blocking pool");
  assert(temp.parent_path() == target.parent_path() && "the temp file is a sibling of the target");
  const auto place = find_place(target, temp);
  if (!place) return place.error();
  const int dir = place->folder.get();
  if (const std::error_code temp_ec = clear_temp_place(*place)) return temp_ec;
  // Owner and mode come only from a regular file: a device's 0666 must never
  // become a state file's mode.
  mode_t mode = static_cast<mode_t>(options.new_file_mode & 07777);
  std::optional<FileOwner> owner;
  struct stat st {};
  // A file with other names in a folder that others may write may be
  // another user's file linked in: its mode and owner are not this file's.
  const bool ours = place->existing && !(place->folder_open && place->existing->st_nlink > 1);
  if (ours) {
    mode = place->existing->st_mode & 07777;
    owner = FileOwner{place->existing->st_uid, place->existing->st_gid};
  } else if (::fstat(dir, &st) == 0) {
    owner = FileOwner{st.st_uid, st.st_gid};
  }

  std::error_code ec;
  {
    // Made here and now (O_EXCL): whatever stands at the name after the
    // clearing above fails the write rather than receive it.
    UniqueFd fd(::openat(dir, place->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return last_error();
    // The owner first: a change of owner clears set-id bits, which the mode
    // then restores.
    if (owner) ec = give_to(fd.get(), *owner);
    // The umask must not widen or narrow what the target had.
    if (!ec && ::fchmod(fd.get(), mode) != 0) ec = last_error();
    if (!ec) ec = produce([&fd](std::string_view piece) { return write_all(fd.get(), piece); });
    if (!ec && options.flush && ::fsync(fd.get()) != 0) ec = last_error();
    if (::close(fd.release()) != 0 && !ec) ec = last_error();
  }
  if (!ec && options.before_rename) ec = options.before_rename();
  if (!ec) ec = move_into_place(*place, options.flush);
  if (ec) {
    ::unlinkat(dir, place->temp.c_str(), 0);
    return ec;
  }
  // The rename is durable only once the folder entry is flushed; the new
  // content is in place either way, so a failure here is not reported.
  if (options.flush) (void)::fsync(dir);
  return {};
}

std::filesystem::path sibling_with_suffix(const std::filesystem::path& target, std::string_view suffix) {
  std::filesystem::path result = target;
  result += std::string(suffix);
  return result;
}

std::filesystem::path sibling_with_extension(const std::filesystem::path& target, std::string_view extension) {
  std::filesystem::path result = target;
  result.replace_extension(std::string(extension));
  return result;
}

}  // namespace lw::core
