#pragma once
// The mutex of the runtime kit's own primitives (channels, watches, notify,
// cancel tokens, task states, task scopes, virtual time, the blocking pool).
// Not for use by components.
//
// The kit's rule: no handler (a parked coroutine's resumption, a completion)
// is run, woken or destroyed while a kit lock is held. Destroying a handler
// can destroy a coroutine frame, and its destructors (a channel end, a watch
// receiver) take kit locks themselves, possibly the one held: the thread
// would wait on itself. So the kit collects under the lock what must happen
// (detail::Wakes), releases the lock, then acts.
//
// In builds with assertions a KitMutex counts, per thread, the kit locks the
// thread holds, and the places where the kit runs or destroys a handler
// assert that the count is zero (assert_no_kit_lock), so that a breach shows
// as an assertion in any test that reaches it, not as a rare hang. Release
// builds count nothing.
#include <cassert>
#include <mutex>

namespace lw::core::detail {

#ifndef NDEBUG
// The kit locks the calling thread holds.
int& held_kit_locks() noexcept;
#endif

inline void assert_no_kit_lock() noexcept {
#ifndef NDEBUG
  assert(held_kit_locks() == 0 && "a handler is run, woken or destroyed while a kit lock is held");
#endif
}

// A std::mutex that counts itself as held (see above). Usable with
// std::lock_guard, std::unique_lock and std::condition_variable_any.
class KitMutex {
 public:
  KitMutex() = default;
  KitMutex(const KitMutex&) = delete;
  KitMutex& operator=(const KitMutex&) = delete;

  void lock() {
    mutex_.lock();
#ifndef NDEBUG
    ++held_kit_locks();
#endif
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
#ifndef NDEBUG
    ++held_kit_locks();
#endif
    return true;
  }
  void unlock() {
#ifndef NDEBUG
    --held_kit_locks();
#endif
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

}  // namespace lw::core::detail
