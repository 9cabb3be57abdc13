#include "lw/core/strandless.hpp"

#include <memory>
#include <stdexcept>

namespace lw::core {

namespace asio = boost::asio;

namespace {

using IoExecutor = asio::io_context::executor_type;
using TrackedIoExecutor = asio::io_context::basic_executor_type<std::allocator<void>, 4>;

// An any_io_executor keeps a target of up to this size in itself; a larger
// one is shared on the heap, and every copy with other properties (work
// tracking) allocates anew.
static_assert(sizeof(TaskStrand) <= sizeof(std::shared_ptr<void>) + sizeof(void*),
              "a task strand no longer fits in an any_io_executor");
static_assert(sizeof(asio::strand<TrackedIoExecutor>) <= sizeof(std::shared_ptr<void>) + sizeof(void*),
              "a work-tracking task strand no longer fits in an any_io_executor");

}  // namespace

std::optional<IoExecutor> io_executor_of(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  if (const auto* io = ex.target<TrackedIoExecutor>()) return asio::require(*io, asio::execution::outstanding_work.untracked);
  if (const auto* strand = ex.target<TaskStrand>()) return strand->get_inner_executor();
  // A task strand as Asio keeps it while an operation holds the context's
  // work (a completion handler's executor).
  if (const auto* strand = ex.target<asio::strand<TrackedIoExecutor>>()) {
    return asio::require(strand->get_inner_executor(), asio::execution::outstanding_work.untracked);
  }
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return io_executor_of(strand->get_inner_executor());
  }
  return std::nullopt;
}

TaskStrand make_task_strand(const asio::any_io_executor& ex) {
  const std::optional<IoExecutor> io = io_executor_of(ex);
  if (!io) throw std::invalid_argument("a task strand needs an executor of an io_context");
  return asio::make_strand(*io);
}

asio::any_io_executor strandless(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<TaskStrand>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<TrackedIoExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strandless(strand->get_inner_executor());
  }
  return ex;
}

}  // namespace lw::core
