#pragma once
// The parking primitive under the runtime kit (channels, watches, notify,
// cancel tokens, task joins, select). Components reach the part a select
// source needs through select_source.hpp, which states its contract.
//
// A Waiter parks one coroutine until some thread wakes it. It is single-use:
// woken once, or abandoned when the awaiting operation is cancelled first.
// Primitives keep waiters in a WaitList (guarded by the primitive's own mutex)
// and follow one protocol: "poll or subscribe" under the lock (take what is
// ready, or add the waiter), then wait outside the lock, then poll again. A
// wake only says "look again", so a wake that races with a cancellation is
// never lost: wake_one() skips waiters that were abandoned.
//
// Wakes are given after the primitive's lock is released (kit_mutex.hpp):
// under the lock a WaitList only marks the waiters it wakes and collects them
// in a Wakes, declared before the lock so that it resumes them once the lock
// is gone:
//
//   Wakes wakes;                 // resumes what it holds after the unlock
//   std::lock_guard lock(mutex);
//   waiters.wake_all(wakes);
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/kit_mutex.hpp"
#include "lw/core/time.hpp"

namespace lw::core::detail {

class Waiter;

// A waiter whose wake-up resumes the awaiting coroutine through `ex`.
std::shared_ptr<Waiter> make_waiter(const boost::asio::any_io_executor& ex);

// Wakes the waiter. Thread-safe. False when it was woken or abandoned before.
// Resumes (or, when its executor is shut down, destroys) the parked
// coroutine: call it with no kit lock held.
bool wake(Waiter& waiter);

// Waiters marked woken under a lock, resumed when this object is destroyed
// (or run() is called) with no kit lock held. Single-threaded.
class Wakes {
 public:
  Wakes() = default;
  // `here`: the resumptions are dispatched, as wake_from_completion()
  // (io_wake.hpp) does, for a waker with nothing of its own held.
  explicit Wakes(bool here) : here_(here) {}
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() { run(); }

  // Marks `waiter` woken; false (nothing kept) when it was woken or
  // abandoned before. With the owning primitive's lock held.
  bool claim(std::shared_ptr<Waiter> waiter);
  // Resumes every claimed waiter that is parked; those not parked yet
  // complete their park at once when they get there.
  void run() {
    if (first_) run_all();
  }

 private:
  void run_all();
  bool here_ = false;
  std::shared_ptr<Waiter> first_;  // the usual single wake needs no allocation
  std::vector<std::shared_ptr<Waiter>> more_;
};

// Whether wake() succeeded on this waiter.
bool is_woken(const Waiter& waiter);

// Suspends until the waiter is woken (also when woken before the call): true.
// Cancellation: the awaiting operation's slot abandons the waiter and returns
// false, without an exception, unless the wake came first. For the loser of
// a race, whose cancellation is its normal end. Resumes on the awaiting
// coroutine's executor.
boost::asio::awaitable<bool> try_wait(std::shared_ptr<Waiter> waiter);

// As try_wait(), but a cancellation throws
// boost::system::system_error(operation_aborted).
boost::asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter);

enum class WaitEnd { woken, deadline, cancelled };

// As try_wait(), but also returns at `deadline` on `time`. A wake that landed
// counts as `woken` whatever else happened, so that it is not lost.
boost::asio::awaitable<WaitEnd> try_wait_until(std::shared_ptr<Waiter> waiter, TimeSource& time,
                                               SteadyTime deadline);

// As try_wait_until(), but a cancellation throws
// boost::system::system_error(operation_aborted). True when woken.
boost::asio::awaitable<bool> wait_until(std::shared_ptr<Waiter> waiter, TimeSource& time, SteadyTime deadline);

// The time the one timer behind the deadlines of `ex`'s context is set for;
// SteadyTime::max() when it is not set. For tests of the parking itself.
SteadyTime parking_timer_expiry(const boost::asio::any_io_executor& ex);

// A FIFO of parked waiters. Not thread-safe: the owner's mutex guards it.
// Holds waiters weakly: a waiter belongs to its coroutine frame, which the
// io_context may destroy without resuming it.
class WaitList {
 public:
  void add(const std::shared_ptr<Waiter>& waiter);
  // Claims the oldest waiter that is still waiting into `wakes`; false when
  // there is none.
  bool wake_one(Wakes& wakes);
  void wake_all(Wakes& wakes);

 private:
  std::deque<std::weak_ptr<Waiter>> waiters_;
  std::size_t prune_at_ = 16;
};

}  // namespace lw::core::detail
