#pragma once
// Cancelling a timer's wait without a wake-up left behind at its expiry.
#include <cstddef>

#include <boost/asio/steady_timer.hpp>

namespace lw::core {

// Cancels `timer`'s pending waits, as timer.cancel() does, and returns how
// many it ended. Asio's reactor keeps its timer descriptor set for the
// earliest wait it had: a cancelled wait that was the earliest would still
// wake an idle thread at its expiry, with nothing due. When a wait was
// ended, the reactor is made to set its descriptor again for the earliest
// wait left: a timer on a queue of its own, set far ahead, is scheduled and
// cancelled at once. That sets the descriptor for a time ahead (a time in
// the past costs the kernel an immediate expiry and the reactor a pass).
// Call it from the thread that runs the timer's context, as any use of the
// timer.
std::size_t cancel_timer_wait(boost::asio::steady_timer& timer);

}  // namespace lw::core
