#pragma once
// Waking a parked select from the completion handler of an I/O object (a
// socket's receive), for a select source built on such an object.
// Components use it as core::wake_from_completion (select_source.hpp).
#include "lw/core/waiter.hpp"

namespace lw::core::detail {

// As wake(), but the parked coroutine is dispatched rather than deferred to
// its executor: on a thread of its io_context, with its strand free, it runs
// inside this call, before it returns. Call it only from an I/O completion
// handler running on the reactor's thread (nothing else of the caller's on
// the stack that the coroutine could meet again), with no lock held, and
// holding a std::shared_ptr to `waiter` for the call. False when it was woken
// or abandoned before.
bool wake_from_completion(Waiter& waiter);

}  // namespace lw::core::detail
