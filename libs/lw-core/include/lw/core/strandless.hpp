#pragma once
// The strands tasks run on, and the executor under them.
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace lw::core {

// The strand a task runs on: straight on its io_context's executor. It fits
// in an any_io_executor's own storage, where a strand of an any_io_executor
// does not: every asynchronous operation of a task copies its executor to
// keep the context's work counted, and each such copy of the larger strand
// is a heap allocation of its own.
using TaskStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The io_context executor under `ex`, through any strands around it;
// nothing when `ex` belongs to no io_context.
std::optional<boost::asio::io_context::executor_type> io_executor_of(const boost::asio::any_io_executor& ex);

// A new strand on the io_context of `ex`, whatever strand `ex` is itself on:
// a task spawned from another task gets a strand of its own beside the
// other's, not one nested in it (which would run each of its handlers
// through both strands). Throws std::invalid_argument when `ex` belongs to
// no io_context.
TaskStrand make_task_strand(const boost::asio::any_io_executor& ex);

// The executor under `ex`'s strands (`ex` itself when it is no strand): for
// an I/O object whose completion handler only wakes its task, so that the
// completion runs where the reactor delivers it instead of queueing behind
// the task's strand first, and for work that belongs to no task.
boost::asio::any_io_executor strandless(const boost::asio::any_io_executor& ex);

}  // namespace lw::core
