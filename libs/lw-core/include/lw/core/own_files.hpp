#pragma once
// The one way the program touches its own files (the configuration, the
// state folder's files, the plugin's files, the logs) wherever another user
// may write beside them: open, read, write (lw/core/atomic_file.hpp builds
// on it), list, remove, rename, lock and, before anything is run, the check
// of what would run.
//
// A path is walked from the root one name at a time, each folder held open
// by its descriptor, and the names are looked at, never handed to the kernel
// to follow:
// - a symbolic link is followed (wherever it leads, as editors do) only
//   where it lies in a folder that nobody but this user and root may write:
//   only they could have made it;
// - in a folder that anyone else may write (another user owns it, or its
//   group or others may write it) a link is never followed: the walk
//   refuses it, at the file as on the way to it, so that nobody who may
//   write such a folder can lead the program to a file elsewhere;
// - ".." goes back to the folder the walk came from, held open: never the
//   kernel's ".." of a folder that someone else may move meanwhile.
// From a folder that others may write, the rest of the way is resolved by
// the kernel in one call beneath that folder where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, Linux 5.6
// and later); where it cannot (an older kernel, qemu-user, a seccomp
// filter) or where that call meets something the rule must look at (a link,
// a way out), the walk goes on one name at a time with O_NOFOLLOW. Both
// give the same answer. The last name itself is only ever opened, created,
// renamed over or removed by calls that do not follow a link at it.
//
// Refusals are errors of atomic_write_category() whose text says what is
// there ("a symbolic link in a folder that other users may change is where
// the file should be; left alone"); the caller names the path. Blocking
// (a few system calls per name): call from the blocking pool on a runtime.
#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "lw/core/read_only_file.hpp"

namespace lw::core {

// A descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Whether someone other than this user and root may change what the folder
// (or file) described by `st` holds: another user owns it, or its group or
// others may write it. Links in such a folder are never followed.
[[nodiscard]] bool others_may_write(const struct stat& st) noexcept;
// The same as a sentence that names `path` ("/x may be written by other
// users (mode 777)", "/x belongs to user 65534, not to this user (0) or
// root"); nullopt when nobody else may. `also_owner`, when given, is a user
// trusted as root is (see check_runnable).
std::optional<std::string> why_others_may_write(const std::filesystem::path& path, const struct stat& st,
                                                std::optional<unsigned> also_owner = std::nullopt);

// Opens a file of the program's own for reading, by the rule above. Refused
// with an error of atomic_write_category(): a link where the rule follows
// none, and a file with other names (hard links) in a folder others may
// write (anyone may link another user's file there). A folder is
// is_a_directory, a FIFO, device or socket not_a_regular_file(), nothing
// there no_such_file_or_directory. The open never waits.
[[nodiscard]] std::expected<ReadOnlyFile, FileError> open_own_file(const std::filesystem::path& path);

// Removes the name at `path` in its folder: a link there is removed itself,
// never what it leads to, and a folder is refused (is_a_directory). The way
// to the name is walked by the rule. Nothing there: no_such_file_or_directory.
[[nodiscard]] std::error_code remove_own_file(const std::filesystem::path& path);

// A folder of the program's own, open, found by the rule above. Every name
// given to its operations is a plain name in it (no "/"); none of them
// follows a link at that name.
class OwnFolder {
 public:
  [[nodiscard]] static std::expected<OwnFolder, std::error_code> open(const std::filesystem::path& path);
  // As open, and when nothing is at `path` yet, makes the folder there with
  // `mode` (its parent must exist; a link there is not made into a folder).
  [[nodiscard]] static std::expected<OwnFolder, std::error_code> open_or_create(const std::filesystem::path& path,
                                                                              unsigned mode = 0700);

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }
  // Whether others may write it (see others_may_write): a link in it is
  // never followed, a file with other names in it never read.
  bool others_may_write() const { return others_may_write_; }

  // The names it holds now ("." and ".." left out), in no particular order.
  [[nodiscard]] std::expected<std::vector<std::string>, std::error_code> names() const;
  // What is at `name`, the link itself where one is; nullopt when nothing.
  [[nodiscard]] std::expected<std::optional<struct stat>, std::error_code> status(std::string_view name) const;
  // Opens the regular file `name` for reading. A link there is refused
  // (never followed), as is a file with other names where others may write
  // the folder. Errors as open_own_file.
  [[nodiscard]] std::expected<ReadOnlyFile, FileError> open_file(std::string_view name) const;
  // Removes `name` (a link itself, never a folder: is_a_directory).
  [[nodiscard]] std::error_code remove(std::string_view name) const;
  // Moves `from` over `to`, both in this folder.
  [[nodiscard]] std::error_code rename(std::string_view from, std::string_view to) const;
  // Makes `name` afresh for writing, with `mode` (the umask left out):
  // whatever regular file or link stood at the name is removed first, then
  // the file is created with O_EXCL, so that nothing planted at the name (a
  // hard link to another file, a link) is ever written through. Anything
  // else at the name is refused by what it is.
  [[nodiscard]] std::expected<UniqueFd, std::error_code> create_file(std::string_view name, unsigned mode) const;
  // Flushes the folder's entries to the device.
  [[nodiscard]] std::error_code sync() const;
  // Takes the advisory lock (flock, exclusive) on this folder, held until
  // the object goes. Waits at most `wait` for a holder to let go, asking
  // `stop` (when given) every poll (at most 100 ms apart) whether to give
  // up at once: resource_unavailable_try_again when the wait ran out,
  // operation_canceled when stopped.
  [[nodiscard]] std::error_code lock(std::chrono::milliseconds wait, const std::function<bool()>& stop = {});

 private:
  static std::expected<OwnFolder, std::error_code> open_or_create_impl(const std::filesystem::path& path,
                                                                      bool create, unsigned mode);
  OwnFolder(UniqueFd fd, std::filesystem::path path, bool open_to_others)
      : fd_(std::move(fd)), path_(std::move(path)), others_may_write_(open_to_others) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  bool others_may_write_ = false;
};

// Whether `program` may be run: the file and every folder on the way to it
// (from the root, and wherever a link on the way leads) belong to root or
// this user and nobody else may write them, so that nobody else could have
// put there what would run (the check of sudo's secure path and OpenSSH's
// StrictModes). The reason, naming the file or folder, when not.
// `also_owner` is one more user whose files and folders count as root's: on
// an FPP box the owner of FPP's media folder, whose plugins fppd already
// runs as root, so that user can run code as root with or without us.
[[nodiscard]] std::expected<void, std::string> check_runnable(const std::filesystem::path& program,
                                                              std::optional<unsigned> also_owner = std::nullopt);
// The same for a folder that programs are put in to be run (the plugin's
// folder): it and every folder on the way to it.
[[nodiscard]] std::expected<void, std::string> check_program_folder(const std::filesystem::path& folder,
                                                                    std::optional<unsigned> also_owner = std::nullopt);

namespace detail {

// How the walk resolves the way beneath a folder that others may write:
// the kernel's openat2 in one call where the kernel has it (the default), or
// one name at a time with a stack of held folders.
enum class Resolution { kernel_beneath, folder_stack };

// Whether this kernel has openat2 (asked once per process).
bool kernel_resolves_beneath();

// Makes every walk use `resolution` while it lives (the kernel's only where
// it has it), so that tests run both ways on one kernel. Process-wide: no
// walk may run on another thread while one is made or goes.
class ScopedResolution {
 public:
  explicit ScopedResolution(Resolution resolution);
  ~ScopedResolution();
  ScopedResolution(const ScopedResolution&) = delete;
  ScopedResolution& operator=(const ScopedResolution&) = delete;

 private:
  int previous_;
};

// Called by a walk that goes one name at a time after each folder it opens,
// with that folder's name, while it lives: a test moves folders between two
// steps. Process-wide, as ScopedResolution.
class ScopedWalkStepHook {
 public:
  explicit ScopedWalkStepHook(std::function<void(std::string_view name)> hook);
  ~ScopedWalkStepHook();
  ScopedWalkStepHook(const ScopedWalkStepHook&) = delete;
  ScopedWalkStepHook& operator=(const ScopedWalkStepHook&) = delete;

 private:
  std::function<void(std::string_view)> hook_;
  std::function<void(std::string_view)>* previous_;
};

}  // namespace detail

}  // namespace lw::core
