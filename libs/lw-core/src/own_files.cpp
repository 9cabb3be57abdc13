/*
 * Resolves paths one name at a time from the root, holding an open descriptor for each folder
 * passed, and refuses to follow links found in folders that other users may write. A walk yields
 * the parent folder's descriptor, the last name and what was found there; opening, removing and
 * creating then act on that name relative to that descriptor, not on the path again. OwnFolder
 * keeps one folder open and takes only plain names in it. A strict form of the same walk backs the
 * checks on programs and their folders. The resolution mode and the step hook are process-wide and
 * swapped by scoped objects.
 */
#include "lw/core/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <iterator>
#include <thread>

#include "walk.hpp"

namespace lw::core {

// Setting -1 after the close makes a second call harmless; a negative value means nothing is held.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Root and the effective user are the only accepted owners. The sticky bit does not count: a
// folder of mode 1777 is open to others here, as is 0775, while 0755 is not.
bool others_may_write(const struct stat& st) noexcept {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The test of others_may_write put into words, with one more owner accepted when `also_owner` is
// given. The owner is judged before the mode, so a path that fails both reports the owner; nullopt
// means that neither failed.
std::optional<std::string> why_others_may_write(const std::filesystem::path& path, const struct stat& st,
                                                std::optional<unsigned> also_owner) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid() && (!also_owner || st.st_uid != *also_owner)) {
    std::string trusted = also_owner ? ", user " + std::to_string(*also_owner) : std::string();
    return path.string() + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
           std::to_string(::geteuid()) + ")" + trusted + " or root";
  }
  // Each octal digit is cut out on its own: 0100775 gives 7, 7 and 5, printed as 775. The file
  // type and the setuid, setgid and sticky bits are left out.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path.string() + " may be written by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
           std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + ")";
  return std::nullopt;
}

namespace detail {
namespace {

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;
// How often a name that changed between a look and an open is looked at
// again, and how often the kernel's resolution is asked again after a
// rename elsewhere made it give up (EAGAIN), before the walk gives up.
constexpr int kMaxRetries = 8;

std::string_view kind_words(int kind) {
  switch (kind) {
    case kDirectory: return "a directory";
    case kFifo: return "a FIFO";
    case kCharacterDevice: return "a character device";
    case kBlockDevice: return "a block device";
    case kSocket: return "a socket";
    case kSymbolicLink: return "a symbolic link";
    case kNothing: return "nothing";
    default: return "something that is not a regular file";
  }
}

// Turns a refusal value into words. The value packs a kind under kKindMask with separate flags for
// the place and for a link that was followed, so the flags must stay outside that mask.
class RefusalCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic write"; }
  std::string message(int value) const override {
    // kAtTemp is tested first and wins when kFolderPlace is set as well.
    const std::string place = (value & kAtTemp) != 0        ? "the temporary file"
                              : (value & kFolderPlace) != 0 ? "the folder"
                                                            : "the file";
    switch (value & kKindMask) {
      case kLinkInOpenFolder:
        if ((value & kOnTheWay) != 0)
          return "a symbolic link in a folder that other users may change is on the way to " + place +
                 "; not followed";
        return "a symbolic link in a folder that other users may change is where " + place + " should be; left alone";
      case kOtherNames:
        return "a file with other names (hard links) in a folder that other users may change is where " + place +
               " should be; left alone";
      default: break;
    }
    std::string text = (value & kThroughLink) != 0 ? "a symbolic link to " : "";
    text += kind_words(value & kKindMask);
    return text + " is where " + place + " should be; left alone";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    // Only a directory met without a link compares equal to errc::is_a_directory; one reached
    // through a link keeps its own condition, so callers can tell the two apart.
    if ((value & kKindMask) == kDirectory && (value & kThroughLink) == 0) return std::errc::is_a_directory;
    return {value, *this};
  }
};

// Read at each folder that others may write, so a change also takes effect in a walk already under
// way.
std::atomic<int> g_resolution{static_cast<int>(Resolution::kernel_beneath)};
// Points at a function owned by a ScopedWalkStepHook; that object must outlive each walk that may
// still call it.
std::atomic<std::function<void(std::string_view)>*> g_step_hook{nullptr};

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
constexpr bool kHasOpenat2 = true;
// RESOLVE_BENEATH makes the call fail when the path would leave the starting folder; the other two
// make it fail on a link instead of following it.
constexpr std::uint64_t kBeneathNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int openat2_call(int dir, const char* path, int flags, std::uint64_t resolve) {
  // Zeroed because the kernel rejects a nonzero mode when no file is to be created.
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Asks with the same resolve flags as the walk, so a system that has the call but refuses these
// flags also counts as lacking it.
bool probe_openat2() {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return false;
  // ENOSYS on a kernel before 5.6 and under qemu-user; EPERM where a seccomp
  // filter does not know the call.
  UniqueFd here(openat2_call(root.get(), ".", O_PATH | O_CLOEXEC, kBeneathNoLinks));
  return here.valid();
}
#else
constexpr bool kHasOpenat2 = false;
constexpr std::uint64_t kBeneathNoLinks = 0;
int openat2_call(int, const char*, int, std::uint64_t) {
  errno = ENOSYS;
  return -1;
}
bool probe_openat2() { return false; }
#endif

bool use_kernel() {
  return g_resolution.load() == static_cast<int>(Resolution::kernel_beneath) && kernel_resolves_beneath();
}

std::error_code error_of(int e) { return {e, std::system_category()}; }

// A path's names in order, "." and empty names left out.
std::deque<std::string> names_of(std::string_view text) {
  std::deque<std::string> names;
  // "/usr//lib/./x/" gives usr, lib, x. ".." is kept, since only the walk knows which folder it
  // leads back to; "/" gives an empty list.
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view name = text.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return names;
}

std::expected<std::string, std::error_code> read_link(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(last_error());
    // readlinkat cuts a long target without saying so, so a completely filled buffer may hold only
    // part of it. A target of exactly 256 bytes is therefore read again with 512.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The root already ends in a slash: "/" and "usr" give "/usr", not "//usr".
std::string joined(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// One walk. In strict mode (the check before a program is run) every folder
// on the way must be one that nobody else may write: the walk stops at the
// first other one with the reason.
class Walker {
 public:
  Walker(WalkOptions options, bool strict, std::optional<unsigned> also_owner = std::nullopt)
      : options_(options), strict_(strict), also_owner_(also_owner) {}

  // A relative path is first made absolute, so that each walk starts at the root and every folder
  // on the way is seen. Use a Walker for one run: through_link_ and reason_ are not cleared
  // between runs.
  std::expected<Walked, std::error_code> run(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path whole = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(ec);
    if (const std::error_code root = to_root()) return std::unexpected(root);
    return walk(names_of(whole.native()));
  }

  // Strict mode: why a folder on the way may not hold what runs.
  const std::optional<std::string>& reason() const { return reason_; }
  // The path of the folder the walk ended in, as walked (links resolved).
  const std::string& folder_walked() const { return folder_walked_; }

 private:
  // Adds what the walk knows, whether a link was followed and whether a folder was wanted, to the
  // bare kind, so the message fits the case.
  std::unexpected<std::error_code> refused(int kind) const {
    return std::unexpected(refusal((through_link_ ? kThroughLink : 0) | (options_.folder ? kFolderPlace : 0) | kind));
  }

  // Starts the stack afresh, both at the beginning and when a link has an absolute target.
  // through_link_ stays as it is, because in the second case the walk has just come from a link.
  std::error_code to_root() {
    stack_.clear();
    where_.clear();
    UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return last_error();
    return push(std::move(root), "/");
  }

  std::error_code push(UniqueFd folder, std::string where) {
    // The check reads the open descriptor, so the folder judged is the one the walk goes on from.
    // It comes before the push: in strict mode the stack holds only folders that passed, the root
    // included.
    if (strict_) {
      struct stat st {};
      if (::fstat(folder.get(), &st) != 0) return last_error();
      if (auto why = why_others_may_write(where, st, also_owner_)) {
        reason_ = std::move(why);
        return std::make_error_code(std::errc::permission_denied);
      }
    }
    stack_.push_back(std::move(folder));
    where_.push_back(std::move(where));
    return {};
  }

  // Moves the top descriptor out to the caller, so stack_ must not be used after this unless
  // to_root fills it again.
  Walked ended(std::string name, std::optional<struct stat> found, bool folder_open) {
    folder_walked_ = where_.back();
    return Walked{std::move(stack_.back()), std::move(name), found, folder_open, through_link_};
  }

  // `rest` holds the names still to go, and the top of stack_ is the folder in which the next one
  // is looked up. Each round takes one name and either enters a folder, steps back, puts a link's
  // target in its place or ends the walk.
  std::expected<Walked, std::error_code> walk(std::deque<std::string> rest) {
    int links = 0;
    int retries = 0;
    for (;;) {
      // Reached when the path had no names, as with "/", or when it ended in "..", as in "/a/..".
      // An ordinary last name returns further down.
      if (rest.empty()) return refused(kDirectory);  // the path ends at a folder
      std::string name = std::move(rest.front());
      rest.pop_front();
      const bool last = rest.empty();
      if (name == "..") {
        // Back to the folder the walk came from, held open; the root is
        // its own parent.
        if (stack_.size() > 1) {
          stack_.pop_back();
          where_.pop_back();
        }
        continue;
      }
      const int here = stack_.back().get();
      struct stat here_st {};
      if (::fstat(here, &here_st) != 0) return std::unexpected(last_error());
      // Judged afresh for each name: it decides whether a link here may be followed, and goes to
      // the caller as folder_open.
      const bool open_here = others_may_write(here_st);
      // Strict mode must check each folder on the way, which a single kernel call would skip.
      // `last` is excluded because beneath needs at least one name in `rest`. On nullopt the walk
      // goes on below with this same name.
      if (open_here && !last && !strict_ && use_kernel()) {
        if (auto done = beneath(here, name, rest)) return std::move(*done);
      }
      struct stat st {};
      if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        // A missing last name is an answer, not an error: `found` stays empty so that a caller may
        // create it. After a followed link the same case is refused below as a link to nothing.
        if (e == ENOENT && last && !through_link_) return ended(std::move(name), std::nullopt, open_here);
        if (through_link_ && (e == ENOENT || e == ENOTDIR)) return refused(kNothing);
        return std::unexpected(error_of(e));
      }
      if (S_ISLNK(st.st_mode)) {
        // With `keep` the link itself is the result, even in a folder others may write, since
        // nothing is followed. remove_own_file depends on this.
        if (last && options_.at_last == AtLastName::keep) return ended(std::move(name), st, open_here);
        // Anyone who may write this folder could have planted it.
        if (open_here) return refused(kLinkInOpenFolder | (last ? 0 : kOnTheWay));
        // Stops loops such as a link to itself: 40 links are followed, the 41st ends the walk.
        if (++links > kMaxLinks) return refused(kNothing);
        auto text = read_link(here, name);
        if (!text) return std::unexpected(text.error());
        // A relative target needs no such step: the top of the stack is already the folder that
        // holds the link.
        if (text->starts_with('/')) {
          if (const std::error_code root = to_root()) return std::unexpected(root);
        }
        std::deque<std::string> parts = names_of(*text);
        // A link to its own folder or to the root names a folder.
        if (parts.empty() && last) {
          through_link_ = true;
          return refused(kDirectory);
        }
        // The target's names go in front of what is left. For /a/l/x with l pointing to ../b,
        // `rest` turns from [x] into [.., b, x]; ".." then leaves /a, and the walk goes on to
        // /b/x.
        rest.insert(rest.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
        through_link_ = true;
        continue;
      }
      if (last) return ended(std::move(name), st, open_here);
      if (!S_ISDIR(st.st_mode)) {
        // After a link, a non-folder in the middle of the way is reported like a target that is
        // not there, as the ENOTDIR case above is.
        if (through_link_) return refused(kNothing);
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      }
      // O_NOFOLLOW and O_DIRECTORY make the open fail if a link or a file replaced the folder
      // after fstatat; the retry below then judges the new entry by the same rules.
      UniqueFd next(::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) {
        const int e = errno;
        // Something else took the name since it was looked at: look again.
        if ((e == ELOOP || e == ENOTDIR || e == ENOENT) && ++retries <= kMaxRetries) {
          rest.push_front(std::move(name));
          continue;
        }
        return std::unexpected(error_of(e));
      }
      if (const std::error_code pushed = push(std::move(next), joined(where_.back(), name)))
        return std::unexpected(pushed);
      // Runs after this folder is entered and before the next name is looked at. Folders passed
      // inside beneath do not call it.
      if (auto* hook = g_step_hook.load()) (*hook)(name);
    }
  }

  // The rest of the way from `here`, a folder others may write, in one call
  // to the kernel beneath it with no link followed. Gives the walk's answer
  // only where the steps would give the same; nullopt where they must look
  // (a link on the way, a way out of the folder, a link at the last name
  // that the rule may follow, anything missing).
  std::optional<std::expected<Walked, std::error_code>> beneath(int here, const std::string& name,
                                                                 const std::deque<std::string>& rest) {
    // The caller comes here only when names are left, so `rest` is not empty. A final ".." names
    // no entry of the parent, so the steps must deal with it.
    const std::string& final = rest.back();
    if (final == "..") return std::nullopt;
    std::string way = name;
    // Leaves the last name out: name a with rest [b, c] gives the way "a/b", and c is then looked
    // up in the folder opened there.
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) way += "/" + rest[i];
    int fd = -1;
    for (int tries = 0; tries < kMaxRetries; ++tries) {
      fd = openat2_call(here, way.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, kBeneathNoLinks);
      // EAGAIN: a rename somewhere during a ".." made the kernel give up
      // rather than risk leaving the folder.
      if (fd >= 0 || errno != EAGAIN) break;
    }
    // Also taken when every try ended in EAGAIN. No state of the walk was changed, so the steps
    // can start again from `here`.
    if (fd < 0) return std::nullopt;
    UniqueFd parent(fd);
    struct stat parent_st {};
    if (::fstat(parent.get(), &parent_st) != 0) return std::nullopt;
    // The folders between `here` and the parent need no such test: in the steps it matters only
    // for links, and this way had none.
    const bool open_parent = others_may_write(parent_st);
    struct stat st {};
    if (::fstatat(parent.get(), final.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // After an earlier link a missing name must become a refusal, and the steps know how to word
      // it.
      if (errno != ENOENT || through_link_) return std::nullopt;
      return Walked{std::move(parent), final, std::nullopt, open_parent, false};
    }
    if (S_ISLNK(st.st_mode) && options_.at_last == AtLastName::follow) {
      // Nobody else may write the parent, so the rule lets this link be followed; the steps do
      // that.
      if (!open_parent) return std::nullopt;
      return refused(kLinkInOpenFolder);
    }
    // folder_walked_ is not set on this route. Only the strict walk's caller reads it, and a
    // strict walk does not come here.
    return Walked{std::move(parent), final, st, open_parent, through_link_};
  }

  WalkOptions options_;
  bool strict_;
  std::optional<unsigned> also_owner_;
  // Once set it stays set, also for names that come after the link's target.
  bool through_link_ = false;
  // From the root down to the current folder. ".." never removes the root, so during a walk there
  // is a top to look names up in. where_ is pushed and popped together with it.
  std::vector<UniqueFd> stack_;
  std::vector<std::string> where_;  // each held folder's path, as walked
  // Set only when push turns a folder down, which tells that case from a permission error given by
  // the system.
  std::optional<std::string> reason_;
  std::string folder_walked_;
};

FileError file_error(std::error_code code) { return FileError{code, code.message()}; }

// Opens the regular file `name` in `dir` that `st` described (not followed).
std::expected<ReadOnlyFile, FileError> open_regular_in(int dir, const std::string& name, const struct stat& st,
                                                       bool open_folder, bool link_in_open_folder) {
  // The kind is settled before anything is opened, since merely opening a device or a FIFO can
  // have effects.
  if (S_ISLNK(st.st_mode))
    return std::unexpected(file_error(refusal(link_in_open_folder ? kLinkInOpenFolder : kSymbolicLink)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(file_error(error_of(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError{not_a_regular_file(), "not a regular file"});
  // Whoever may write the folder could have given a file from elsewhere a second name here, so a
  // link count above 1 is refused. In other folders hard links are accepted.
  if (open_folder && st.st_nlink > 1) return std::unexpected(file_error(refusal(kOtherNames)));
  // O_NONBLOCK keeps the open from waiting if a FIFO has taken the name, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_NOFOLLOW turns a new link into ELOOP.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::unexpected(file_error(refusal(open_folder ? kLinkInOpenFolder : kSymbolicLink)));
    return std::unexpected(file_error(last_error()));
  }
  // What was opened may have taken the name since it was looked at.
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return std::unexpected(file_error(last_error()));
  if (open_folder && S_ISREG(now.st_mode) && now.st_nlink > 1)
    return std::unexpected(file_error(refusal(kOtherNames)));
  // adopt takes over the descriptor, closes it on failure and refuses anything that is not a
  // regular file, so the kind needs no second test here.
  return ReadOnlyFile::adopt(fd.release());
}

// Accepts only a single entry of the folder itself. A slash or ".." would let the calls made
// relative to the descriptor reach outside it.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// Reads errno, so it must come right after the failed call, before a close or another call can
// change it.
std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code refusal(int value) {
  // One object for all refusals: error codes compare equal only when their categories are the same
  // object.
  static const RefusalCategory category;
  return {value, category};
}

int kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return kDirectory;
  if (S_ISFIFO(mode)) return kFifo;
  if (S_ISCHR(mode)) return kCharacterDevice;
  if (S_ISBLK(mode)) return kBlockDevice;
  if (S_ISSOCK(mode)) return kSocket;
  if (S_ISLNK(mode)) return kSymbolicLink;
  return kOtherKind;
}

std::expected<Walked, std::error_code> walk_to(const std::filesystem::path& path, WalkOptions options) {
  return Walker(options, false).run(path);
}

bool kernel_resolves_beneath() {
  // Probed once, on first use; the answer holds for the rest of the process.
  static const bool has = kHasOpenat2 && probe_openat2();
  return has;
}

// The old value is kept and put back by the destructor, so nested objects must end in the reverse
// order of their making.
ScopedResolution::ScopedResolution(Resolution resolution)
    : previous_(g_resolution.exchange(static_cast<int>(resolution))) {}
ScopedResolution::~ScopedResolution() { g_resolution.store(previous_); }

// Publishes the address of its own hook_, so the object must stay where it is while installed.
// Nesting follows the same rule as ScopedResolution.
ScopedWalkStepHook::ScopedWalkStepHook(std::function<void(std::string_view name)> hook)
    : hook_(std::move(hook)), previous_(g_step_hook.exchange(&hook_)) {}
ScopedWalkStepHook::~ScopedWalkStepHook() { g_step_hook.store(previous_); }

}  // namespace detail

const std::error_category& atomic_write_category() noexcept { return detail::refusal(1).category(); }

std::expected<ReadOnlyFile, FileError> open_own_file(const std::filesystem::path& path) {
  auto walked = detail::walk_to(path);
  if (!walked) return std::unexpected(detail::file_error(walked.error()));
  // The walk succeeds on a missing last name, so absence has to be turned into an error here.
  if (!walked->found) return std::unexpected(detail::file_error(detail::error_of(ENOENT)));
  return detail::open_regular_in(walked->folder.get(), walked->name, *walked->found, walked->folder_open,
                                 walked->folder_open);
}

std::error_code remove_own_file(const std::filesystem::path& path) {
  // `keep` makes a link at the last name the thing removed, not the file it points to.
  auto walked = detail::walk_to(path, {.at_last = detail::AtLastName::keep});
  if (!walked) return walked.error();
  if (!walked->found) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (S_ISDIR(walked->found->st_mode)) return std::make_error_code(std::errc::is_a_directory);
  // Without AT_REMOVEDIR a folder that took the name after the check makes the call fail instead
  // of being removed.
  if (::unlinkat(walked->folder.get(), walked->name.c_str(), 0) != 0) return detail::last_error();
  return {};
}

namespace {

// The folder at `path`, open; `create`: made first when nothing is there.
std::expected<UniqueFd, std::error_code> open_folder_at(const std::filesystem::path& path, bool create, unsigned mode) {
  std::error_code ec;
  const std::filesystem::path whole = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec);
  // The root has no last name, and the walk would refuse it as a directory, so it is opened
  // directly.
  if (whole.relative_path().empty()) {
    UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::unexpected(detail::last_error());
    return root;
  }
  auto walked = detail::walk_to(whole, {.folder = true});
  if (!walked) return std::unexpected(walked.error());
  const int dir = walked->folder.get();
  if (!walked->found) {
    if (!create) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    // EEXIST is accepted because another process may have made the folder in the meantime; the
    // open below decides whether the entry is a folder. The umask still narrows `mode`.
    if (::mkdirat(dir, walked->name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return std::unexpected(detail::last_error());
  } else if (!S_ISDIR(walked->found->st_mode)) {
    if (walked->through_link)
      return std::unexpected(detail::refusal(detail::kThroughLink | detail::kFolderPlace |
                                             detail::kind_of(walked->found->st_mode)));
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // Opened relative to the walked parent and without following a link, so an entry swapped in
  // after the look is not entered through a link.
  UniqueFd folder(::openat(dir, walked->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    // A link put there since it was looked at.
    if (errno == ELOOP && walked->folder_open)
      return std::unexpected(detail::refusal(detail::kLinkInOpenFolder | detail::kFolderPlace));
    return std::unexpected(detail::last_error());
  }
  return folder;
}

}  // namespace

std::expected<OwnFolder, std::error_code> OwnFolder::open(const std::filesystem::path& path) {
  return open_or_create_impl(path, false, 0);
}

std::expected<OwnFolder, std::error_code> OwnFolder::open_or_create(const std::filesystem::path& path, unsigned mode) {
  return open_or_create_impl(path, true, mode);
}

std::expected<OwnFolder, std::error_code> OwnFolder::open_or_create_impl(const std::filesystem::path& path,
                                                                          bool create, unsigned mode) {
  auto fd = open_folder_at(path, create, mode);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(detail::last_error());
  // Whether others may write is read once, from the open descriptor, and kept; open_file uses that
  // answer even if the mode changes later.
  return OwnFolder(std::move(*fd), path, core::others_may_write(st));
}

std::expected<std::vector<std::string>, std::error_code> OwnFolder::names() const {
  // closedir closes the descriptor it was given, so a copy is handed over and fd_ stays open.
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(detail::last_error());
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const std::error_code error = detail::last_error();
    ::close(copy);
    return std::unexpected(error);
  }
  // The copy shares the offset with the folder's own descriptor.
  ::rewinddir(dir);
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(detail::error_of(e));
  return out;
}

// Has three outcomes: an error, an empty optional when nothing has the name, or the entry's own
// data, with a link described and not followed.
std::expected<std::optional<struct stat>, std::error_code> OwnFolder::status(std::string_view name) const {
  if (!detail::plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat st {};
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(detail::last_error());
  }
  return std::optional<struct stat>(st);
}

std::expected<ReadOnlyFile, FileError> OwnFolder::open_file(std::string_view name) const {
  auto st = status(name);
  if (!st) return std::unexpected(detail::file_error(st.error()));
  // status reports a missing entry as success with an empty optional; here it becomes ENOENT.
  if (!*st) return std::unexpected(detail::file_error(detail::error_of(ENOENT)));
  return detail::open_regular_in(fd_.get(), std::string(name), **st, others_may_write_, others_may_write_);
}

std::error_code OwnFolder::remove(std::string_view name) const {
  if (!detail::plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return detail::last_error();
  return {};
}

// An existing file at `to` is replaced in one step. Both names are resolved in the same held
// folder, so neither can lie outside it.
std::error_code OwnFolder::rename(std::string_view from, std::string_view to) const {
  if (!detail::plain_name(from) || !detail::plain_name(to)) return std::make_error_code(std::errc::invalid_argument);
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0)
    return detail::last_error();
  return {};
}

// Gives a new, empty file under the name. An old file or link is unlinked first, not truncated, so
// the contents seen through its other hard links or by programs that have it open stay as they
// were. Entries of other kinds are refused.
std::expected<UniqueFd, std::error_code> OwnFolder::create_file(std::string_view name, unsigned mode) const {
  auto st = status(name);
  if (!st) return std::unexpected(st.error());
  const std::string file(name);
  if (*st) {
    if (!S_ISREG((*st)->st_mode) && !S_ISLNK((*st)->st_mode))
      return std::unexpected(detail::refusal(detail::kind_of((*st)->st_mode)));
    if (::unlinkat(fd_.get(), file.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(detail::last_error());
  }
  // O_EXCL makes this fail with EEXIST if something took the name after the unlink, so the
  // descriptor returned is always for a file created here.
  UniqueFd fd(::openat(fd_.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode & 07777)));
  if (!fd.valid()) return std::unexpected(detail::last_error());
  // The umask must not narrow what the caller asked for.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(detail::last_error());
  return fd;
}

// Makes created, renamed and removed names last through a crash. The contents of the files need
// their own fsync.
std::error_code OwnFolder::sync() const {
  if (::fsync(fd_.get()) != 0) return detail::last_error();
  return {};
}

// Tries at least once, even with a wait of zero, and asks `stop` only after a failed try. The lock
// belongs to the open folder and goes when its last descriptor is closed; it binds only programs
// that also use flock.
std::error_code OwnFolder::lock(std::chrono::milliseconds wait, const std::function<bool()>& stop) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + wait;
  std::chrono::milliseconds pause{2};
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return detail::last_error();
    if (stop && stop()) return std::make_error_code(std::errc::operation_canceled);
    const clock::time_point now = clock::now();
    if (now >= deadline) return std::make_error_code(std::errc::resource_unavailable_try_again);
    // flock has no time limit of its own: ask again, less often the longer
    // the holder keeps it.
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

namespace {

// The strict walk of check_runnable and check_program_folder: `folder` says
// which of the two the path must name.
std::expected<void, std::string> check_nobody_else_writes(const std::filesystem::path& path, bool folder,
                                                          std::optional<unsigned> also_owner) {
  // Made directly and not through walk_to, because the reason and the walked path are read from it
  // afterwards.
  detail::Walker walker({.folder = folder}, true, also_owner);
  auto walked = walker.run(path);
  if (!walked) {
    if (walker.reason()) return std::unexpected(*walker.reason());
    return std::unexpected(path.string() + ": " + walked.error().message());
  }
  if (!walked->found) return std::unexpected(path.string() + ": " + detail::error_of(ENOENT).message());
  // Names the place the links led to, so a message points at the real file and not at the link.
  const std::string place = detail::joined(walker.folder_walked(), walked->name);
  if (folder && !S_ISDIR(walked->found->st_mode)) return std::unexpected(place + " is not a folder");
  if (!folder && !S_ISREG(walked->found->st_mode)) return std::unexpected(place + " is not a regular file");
  // The strict walk judges the folders it enters but not the last entry, which is therefore
  // checked here.
  if (auto why = why_others_may_write(place, *walked->found, also_owner)) return std::unexpected(std::move(*why));
  return {};
}

}  // namespace

std::expected<void, std::string> check_runnable(const std::filesystem::path& program,
                                                std::optional<unsigned> also_owner) {
  return check_nobody_else_writes(program, false, also_owner);
}

std::expected<void, std::string> check_program_folder(const std::filesystem::path& folder,
                                                      std::optional<unsigned> also_owner) {
  return check_nobody_else_writes(folder, true, also_owner);
}

}  // namespace lw::core
