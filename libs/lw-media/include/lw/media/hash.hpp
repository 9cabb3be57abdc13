#pragma once
// SHA-256 of a whole file, read in 256 KiB blocks, cancellable between blocks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <variant>

namespace lw::media {

struct Hashed {
  std::string hex;  // 64 lowercase hex digits
  std::uint64_t bytes = 0;
};
struct HashFailed {
  std::error_code error;
};
struct HashCancelled {};
using HashResult = std::variant<Hashed, HashFailed, HashCancelled>;

using CancelCheck = std::function<bool()>;

inline constexpr std::size_t kHashBlockBytes = 262144;

// Asks `cancel` (when given) before the first read and before every further
// read. Anything but a regular file (a FIFO, a device) fails at once with
// "not a regular file" instead of blocking or reading forever. Blocking: run
// it off the runtime's worker threads. Thread-safe: each calling thread reads
// into a buffer of its own (kHashBlockBytes), made at its first call and
// kept until the thread ends.
HashResult sha256_file(const std::filesystem::path& path, const CancelCheck& cancel);

}  // namespace lw::media
