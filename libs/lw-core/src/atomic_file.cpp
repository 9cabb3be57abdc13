#include "lw/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>  // renameat2
#include <deque>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lw/core/io_thread.hpp"
#include "lw/core/private_folder.hpp"

namespace lw::core {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// What stands where a file should be: the value of a refusal is the kind,
// plus kThroughLink when a symbolic link leads to it, plus kAtTemp when it is
// in the temp file's place.
enum PlaceKind : int {
  kDirectory = 1,
  kFifo,
  kCharacterDevice,
  kBlockDevice,
  kSocket,
  kSymbolicLink,
  kNothing,  // a link that leads nowhere
  kOtherKind,
  kLeavesFolder,  // a link out of a folder that other users may change
};
constexpr int kThroughLink = 0x10;
constexpr int kAtTemp = 0x20;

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

class AtomicWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "atomic write"; }
  std::string message(int value) const override {
    std::string text;
    if ((value & 0x0f) == kLeavesFolder)
      return "a symbolic link leading out of a folder that other users may change is where the file should be; "
             "left alone";
    if ((value & kThroughLink) != 0) text = "a symbolic link to ";
    text += kind_words(value & 0x0f);
    text += (value & kAtTemp) != 0 ? " is where the temporary file should be; left alone"
                                   : " is where the file should be; left alone";
    return text;
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    if ((value & 0x0f) == kDirectory && (value & kThroughLink) == 0) return std::errc::is_a_directory;
    return {value, *this};
  }
};

int kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return kDirectory;
  if (S_ISFIFO(mode)) return kFifo;
  if (S_ISCHR(mode)) return kCharacterDevice;
  if (S_ISBLK(mode)) return kBlockDevice;
  if (S_ISSOCK(mode)) return kSocket;
  if (S_ISLNK(mode)) return kSymbolicLink;
  return kOtherKind;
}

std::error_code refusal(int value) { return {value, atomic_write_category()}; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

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
  Fd folder;
  std::string name;
  std::string temp;
  std::optional<struct stat> existing;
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

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;

// A link's text as path components, in order ("" for a leading "/").
std::vector<std::string> components_of(std::string_view text) {
  std::vector<std::string> parts;
  if (text.starts_with('/')) parts.emplace_back();
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

std::expected<std::string, std::error_code> read_link(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Finds the file to replace from the target's folder by descriptors, one
// name at a time, never letting the kernel follow a link by itself. A link
// is followed as editors do, wherever it leads, while it lies in a folder
// private to this user (only the user could have made it). A link found in
// a folder that other users may change was maybe planted: from there on the
// walk must stay inside that folder, and a link that leads out of it (an
// absolute one, or ".." above it) is refused, so that nobody who may write
// a shared folder can make the program replace a file elsewhere.
std::expected<Place, std::error_code> find_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& temp) {
  const std::filesystem::path folder = target.parent_path();
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(last_error());
  const std::string target_name = target.filename().string();
  const std::string temp_name = temp.filename().string();
  if (target_name.empty() || target_name == "." || target_name == "..")
    return std::unexpected(refusal(kDirectory));
  std::deque<std::string> rest{target_name};
  int links = 0;
  bool through_link = false;
  bool confined = false;
  int depth = 0;  // below the folder the walk is confined to
  const auto refused = [&through_link](int kind) {
    return std::unexpected(refusal((through_link ? kThroughLink : 0) | kind));
  };
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (name.empty()) {  // an absolute link
      if (confined) return refused(kLeavesFolder);
      dir = Fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return std::unexpected(last_error());
      if (last) return refused(kDirectory);
      continue;
    }
    if (name == "..") {
      if (confined && depth == 0) return refused(kLeavesFolder);
      dir = Fd(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return std::unexpected(last_error());
      if (confined) --depth;
      if (last) return refused(kDirectory);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last && !through_link) return Place{std::move(dir), name, temp_name, std::nullopt};
      if (through_link && (errno == ENOENT || errno == ENOTDIR)) return refused(kNothing);
      return std::unexpected(last_error());
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return refused(kNothing);
      struct stat here {};
      if (::fstat(dir.get(), &here) != 0) return std::unexpected(last_error());
      if (!confined && why_not_private(folder, here)) {
        confined = true;
        depth = 0;
      }
      const auto text = read_link(dir.get(), name);
      if (!text) return std::unexpected(text.error());
      std::vector<std::string> parts = components_of(*text);
      if (parts.empty()) parts.emplace_back(".");  // a link to "." or "/"... is its folder
      rest.insert(rest.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
      through_link = true;
      continue;
    }
    if (last) {
      if (!S_ISREG(st.st_mode)) return refused(kind_of(st.st_mode));
      std::string temp_here = through_link ? temp_beside(name, target_name, temp_name) : temp_name;
      return Place{std::move(dir), name, std::move(temp_here), st};
    }
    if (!S_ISDIR(st.st_mode)) {
      if (through_link) return refused(kNothing);
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    dir = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(last_error());
    if (confined) ++depth;
  }
  // Only a link whose text ends in its folder ("." or a trailing "/") gets here.
  return refused(kDirectory);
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

const std::error_category& atomic_write_category() noexcept {
  static const AtomicWriteCategory category;
  return category;
}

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
  if (place->existing) {
    mode = place->existing->st_mode & 07777;
    owner = FileOwner{place->existing->st_uid, place->existing->st_gid};
  } else if (::fstat(dir, &st) == 0) {
    owner = FileOwner{st.st_uid, st.st_gid};
  }

  std::error_code ec;
  {
    // Made here and now (O_EXCL): whatever stands at the name after the
    // clearing above fails the write rather than receive it.
    Fd fd(::openat(dir, place->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return last_error();
    // The owner first: a change of owner clears set-id bits, which the mode
    // then restores.
    if (owner) ec = give_to(fd.get(), *owner);
    // The umask must not widen or narrow what the target had.
    if (!ec && ::fchmod(fd.get(), mode) != 0) ec = last_error();
    if (!ec) ec = produce([&fd](std::string_view piece) { return write_all(fd.get(), piece); });
    if (!ec && options.flush && ::fsync(fd.get()) != 0) ec = last_error();
    if (const std::error_code close_ec = fd.close(); !ec) ec = close_ec;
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
