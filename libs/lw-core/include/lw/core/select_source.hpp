#pragma once
// Writing a select source of one's own: what select (select.hpp) asks of a
// source, and the parking primitive it hands to the source's poll().
//
//   struct DatagramSource {
//     using result_type = Received;
//     Reader* reader;
//     std::optional<Received> poll(const std::shared_ptr<core::Waiter>& w) { return reader->poll(w); }
//   };
//
// A source is a small copyable value (it points at the object it watches,
// which outlives the select) with:
// - `result_type`, what its branch returns;
// - `std::optional<result_type> poll(const std::shared_ptr<Waiter>& waiter)`:
//   takes the result and returns it when ready; otherwise keeps `waiter` (a
//   weak reference is enough) so that it can wake it once it may be ready,
//   and returns nullopt. poll() runs on the selecting coroutine's strand,
//   never blocks and never suspends. A result is taken only inside poll()
//   when it returns it: what is ready but not returned stays for the next
//   pass, so select never loses it. A wake only says "poll again"; a
//   spurious one costs a pass, a lost one hangs the select: register the
//   waiter before the last check that nothing is ready, under the same lock
//   as the producer's check of whom to wake;
// - optionally `std::optional<Deadline> deadline() const`: the time at
//   which poll() becomes ready by itself, on a TimeSource that every
//   deadline source of the select shares; select sleeps no longer.
// Each pass gives the sources a new waiter; one that is woken or abandoned
// stays so, and waking it again does nothing.
//
// Waking: the producer calls wake(*waiter) (thread-safe; false when it was
// woken or abandoned before) with no lock of its own held and no kit lock
// (kit_mutex.hpp): the wake may resume, or destroy, the selecting
// coroutine. Under a lock, collect the waiters to wake and wake them after
// the unlock.
//
// wake_from_completion(*waiter) is the same wake for a source fed by an I/O
// object (a socket's receive): called from that operation's completion
// handler, on a thread of the selecting coroutine's io_context, it resumes
// the coroutine inside the call (no pass through the context's queue, which
// on a packet path costs more than the packet's own work). Only from such a
// handler, with nothing of the caller's on the stack that the coroutine
// could meet again, no lock held, and a std::shared_ptr to the waiter kept
// for the call; anywhere else, wake().
//
// A loop of one's own over sources (where select's one-branch result does
// not fit) follows select's protocol: a new make_waiter(executor) per pass,
// poll every source with it, and when none is ready co_await wait(waiter),
// which returns once it is woken (at once when it was woken before) and
// throws operation_aborted when the awaiting operation is cancelled first.
#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include "lw/core/io_wake.hpp"
#include "lw/core/time.hpp"
#include "lw/core/waiter.hpp"

namespace lw::core {

// The parking handle select gives to its sources; opaque to them.
using Waiter = detail::Waiter;

// A point in time on a time source, for deadline().
using Deadline = std::pair<TimeSource*, SteadyTime>;

template <class S>
concept SelectSource = requires(S source, const std::shared_ptr<Waiter>& waiter) {
  typename S::result_type;
  { source.poll(waiter) } -> std::same_as<std::optional<typename S::result_type>>;
};

// The source's deadline(), or none for a source without one (for a source
// that wraps another).
template <class S>
std::optional<Deadline> deadline_of(const S& source) {
  if constexpr (requires { source.deadline(); }) {
    return source.deadline();
  } else {
    return std::nullopt;
  }
}

using detail::make_waiter;
using detail::wait;
using detail::wake;
using detail::wake_from_completion;

}  // namespace lw::core
