#pragma once
// The idle adapter: stands in for a player without an integration (lor). It
// sends no event and logs nothing; it only holds the adapter event sender
// until the adapter's stop token is cancelled, so that the driver sees the
// channel end once the adapter is stopped and no other sender is left.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"

namespace lw::adapter {

// Waits until `token` is cancelled, then releases `sender` (closing the
// channel when it is the last sender) and `token`, and ends. Nothing else
// wakes it. `Sender` is the adapter event channel's sending handle; releasing
// it is all that is done with it.
//
// Cancellation: cancelling `token` ends it normally; aborting its task (the
// awaiting operation's cancellation slot) ends it with operation_aborted.
template <class Sender>
boost::asio::awaitable<void> run_idle_adapter(Sender sender, core::CancelToken token) {
  {
    core::CancelToken stop = std::move(token);
    Sender held = std::move(sender);
    co_await stop.cancelled();
  }  // sender and token go here, before the task is seen to end
}

// Spawns run_idle_adapter on its own strand of `executor`. The label is not
// used by the task.
template <class Sender>
core::Task<void> spawn_idle_adapter(boost::asio::any_io_executor executor, AdapterLabel label, Sender sender,
                                    core::CancelToken token) {
  { AdapterLabel released = std::move(label); }
  return core::spawn(std::move(executor), run_idle_adapter(std::move(sender), std::move(token)));
}

}  // namespace lw::adapter
