#include "lw/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>  // renameat2
#include <cstdlib>   // realpath
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lw/core/io_thread.hpp"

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
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

std::error_code sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return last_error();
  if (::fsync(dir.get()) != 0) return last_error();
  return {};
}

// Moves the complete temp file over the target. Without a flush the two names
// are exchanged where the file system can: a plain rename over an existing
// file makes ext4 (auto_da_alloc) start writing the new file out at once and
// the old one's release then waits for it, which costs a file that is
// rewritten every few seconds a device wait on every save. The old content,
// now under the temp name, is removed.
std::error_code move_into_place(const std::filesystem::path& temp, const std::filesystem::path& target,
                                bool flush) {
  if (!flush && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // What was exchanged out was checked to be a regular file; one put there
    // since (a directory, say) goes back where it was, untouched.
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // The write is refused below whatever this swap back gives: its own
      // failure would only leave the stranger at the temporary's name.
      (void)::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
      return refusal(kind_of(st.st_mode));
    }
    ::unlink(temp.c_str());
    return {};
  }
  // No target yet (ENOENT), or no exchange on this file system: a rename does it.
  if (::rename(temp.c_str(), target.c_str()) != 0) return last_error();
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

// Where the write goes: the regular file to replace (the caller's target, or
// the file a symbolic link there leads to) with its temp file, and that
// file's status when it exists.
struct Place {
  std::filesystem::path target;
  std::filesystem::path temp;
  std::optional<struct stat> existing;
};

// The temp file beside `resolved` that is to it what `temp` is to `target`:
// "a.json" / "a.json.tmp" gives "<resolved>.tmp"; "a.json" / "a.tmp" gives
// "<resolved stem>.tmp".
std::filesystem::path temp_beside(const std::filesystem::path& resolved, const std::filesystem::path& target,
                                  const std::filesystem::path& temp) {
  const std::string target_name = target.filename().string();
  const std::string temp_name = temp.filename().string();
  std::filesystem::path result = resolved;
  if (temp_name.starts_with(target_name) && temp_name.size() > target_name.size()) {
    result += temp_name.substr(target_name.size());
  } else {
    result.replace_extension(temp.extension());
    if (result == resolved) result += ".tmp";
  }
  return result;
}

std::expected<Place, std::error_code> find_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& temp) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Place{target, temp, std::nullopt};
    return std::unexpected(last_error());
  }
  if (S_ISREG(st.st_mode)) return Place{target, temp, st};
  if (!S_ISLNK(st.st_mode)) return std::unexpected(refusal(kind_of(st.st_mode)));
  struct stat leads_to {};
  if (::stat(target.c_str(), &leads_to) != 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(refusal(kThroughLink | kNothing));
    return std::unexpected(last_error());
  }
  if (!S_ISREG(leads_to.st_mode)) return std::unexpected(refusal(kThroughLink | kind_of(leads_to.st_mode)));
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(target.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  const std::filesystem::path file(resolved.get());
  return Place{file, temp_beside(file, target, temp), leads_to};
}

// A stale temp file is overwritten; anything else there is not ours.
std::error_code check_temp_place(const std::filesystem::path& temp) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return errno == ENOENT ? std::error_code{} : last_error();
  if (S_ISREG(st.st_mode)) return {};
  return refusal(kAtTemp | kind_of(st.st_mode));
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
  const auto place = find_place(target, temp);
  if (!place) return place.error();
  const std::filesystem::path& temp_path = place->temp;
  if (const std::error_code temp_ec = check_temp_place(temp_path)) return temp_ec;
  // Owner and mode come only from a regular file: a device's 0666 must never
  // become a state file's mode.
  mode_t mode = static_cast<mode_t>(options.new_file_mode & 07777);
  std::optional<FileOwner> owner;
  struct stat st {};
  if (place->existing) {
    mode = place->existing->st_mode & 07777;
    owner = FileOwner{place->existing->st_uid, place->existing->st_gid};
  } else if (const std::filesystem::path folder = place->target.parent_path();
             ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0) {
    owner = FileOwner{st.st_uid, st.st_gid};
  }

  std::error_code ec;
  {
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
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
  if (!ec) ec = move_into_place(temp_path, place->target, options.flush);
  if (ec) {
    ::unlink(temp_path.c_str());
    return ec;
  }
  // The rename is durable only once the folder entry is flushed; the new
  // content is in place either way, so a failure here is not reported.
  if (options.flush) (void)sync_folder(place->target.parent_path());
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
