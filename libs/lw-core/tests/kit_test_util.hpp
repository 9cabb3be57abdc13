#pragma once
// Helpers shared by the runtime kit's tests.
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace lw::core::testing {

// How a co_spawned coroutine ended, without dropping its exception.
struct Outcome {
  bool finished = false;
  std::exception_ptr error;
};

inline auto record(Outcome& out) {
  return [&out](std::exception_ptr e) {
    out.finished = true;
    out.error = e;
  };
}

// Runs every ready handler, also after the context ran out of work once.
inline void drain(boost::asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

// Spawns `op`, lets it reach its wait, cancels it (terminal) and runs what
// that made ready: how it ended.
template <class T>
Outcome cancel_while_waiting(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  boost::asio::cancellation_signal signal;
  Outcome out;
  boost::asio::co_spawn(io, std::move(op), boost::asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(boost::asio::cancellation_type::terminal);
  drain(io);
  return out;
}

inline bool is_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace lw::core::testing
