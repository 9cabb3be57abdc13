#pragma once
// The executor under a task's strand.
#include <boost/asio/any_io_executor.hpp>

namespace lw::core {

// The executor under `ex`'s strand (`ex` itself when it is no strand): for an
// I/O object whose completion handler only wakes its task, so that the
// completion runs where the reactor delivers it instead of queueing behind
// the task's strand first, and for work that belongs to no task.
boost::asio::any_io_executor strandless(const boost::asio::any_io_executor& ex);

}  // namespace lw::core
