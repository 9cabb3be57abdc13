#include "lw/core/memory.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>  // defines __GLIBC__ on glibc
#endif

namespace lw::core {

void configure_allocator() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparateBlockBytes));
#endif
}

bool release_free_memory() noexcept {
#if defined(__GLIBC__)
  // Pad 0: the top of each heap is given back too, not only whole free pages
  // inside it.
  return ::malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace lw::core
