#pragma once
// Sets a file's times for a test, on every target the program is built for.
// Where time_t has 32 bits (Debian's armhf) utimensat cannot name a time past
// January 2038; such a time goes through the kernel's 64-bit call, so a test
// can make the files a show computer may meet.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>

namespace lw::test_support {

// Sets the access and modification times of `path` to `seconds` and
// `nanoseconds` (0 to 999999999) since the epoch. False, with errno set,
// when the kernel refuses.
inline bool set_file_time(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds = 0) {
  if constexpr (sizeof(std::time_t) < sizeof(std::int64_t)) {
    if (seconds > std::numeric_limits<std::time_t>::max() || seconds < std::numeric_limits<std::time_t>::min()) {
#ifdef SYS_utimensat_time64
      struct {
        std::int64_t tv_sec;
        std::int64_t tv_nsec;
      } const wide[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
      return ::syscall(SYS_utimensat_time64, AT_FDCWD, path.c_str(), wide, 0) == 0;
#else
      errno = EOVERFLOW;
      return false;
#endif
    }
  }
  const timespec times[2] = {{static_cast<std::time_t>(seconds), static_cast<long>(nanoseconds)},
                             {static_cast<std::time_t>(seconds), static_cast<long>(nanoseconds)}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace lw::test_support
