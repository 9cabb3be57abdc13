#pragma once
// Giving memory back to the system after a burst of allocations.
//
// The C library keeps what a program frees for its next allocations. After
// reading one large input (a frame of a megabyte parses into tens of
// megabytes of small values), that memory stays with the process for good
// unless it is handed back: its resident size would stay at the burst's
// peak. The caller that knows a large input has just been let go calls
// release_free_memory() once, off the runtime's threads (it walks the
// allocator's free lists and may take a few milliseconds on a large heap).
#include <cstddef>

namespace lw::core {

// Blocks of this size or more are mapped on their own and unmapped as soon as
// they are freed (glibc's M_MMAP_THRESHOLD, held fixed).
inline constexpr std::size_t kSeparateBlockBytes = std::size_t{128} << 10;

// Sets the allocator up for a long-running program that mostly waits; call
// once at the start of main, before any thread starts (glibc; nothing
// elsewhere):
// - one arena: glibc gives each thread that allocates an arena of its own,
//   up to eight per core; the program allocates little, and what one thread
//   allocates another often frees (a scan's lists are made on a pool thread
//   and let go by the catalogue), so a second arena only kept freed memory
//   resident beside the first (a first scan of 50000 files peaked 1-2 MiB
//   higher with two);
// - kSeparateBlockBytes held as the mapping threshold. glibc otherwise raises
//   it by itself to the size of the largest mapped block freed (up to 32
//   MiB), and its trim threshold to twice that: after one inbound frame of a
//   megabyte, the next frames' buffers and parses come from the heap, whose
//   freed memory stays resident (measured: RSS +11 MB after one 0.8 MiB
//   frame, +14 MB after 20, and never given back).
void configure_allocator() noexcept;

// Hands the allocator's free memory (of every thread's arena) back to the
// system where the allocator can (glibc's malloc_trim); does nothing
// elsewhere. Thread-safe. Returns true when some memory was given back.
bool release_free_memory() noexcept;

}  // namespace lw::core
