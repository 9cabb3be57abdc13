#pragma once
// Running a coroutine to its end on a test's io_context while its peers (a
// fake server on its own thread) answer in real time and its waits run on
// virtual time: the io_context runs for a few real milliseconds, then the
// virtual clocks step forward, until the coroutine has ended.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::test_support {

namespace detail {
template <class T>
struct Driven {
  std::optional<T> result;
  std::exception_ptr failure;
  bool ended = false;  // the completion has run
};

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> work, std::shared_ptr<Driven<T>> out) {
  out->result.emplace(co_await std::move(work));
}
}  // namespace detail

// The coroutine's result; throws what it threw, and std::runtime_error when
// it has not ended after `max_steps` steps of `step` virtual time.
template <class T>
T drive_virtual(boost::asio::io_context& io, core::VirtualTime& time, boost::asio::awaitable<T> work,
                std::chrono::milliseconds step = std::chrono::milliseconds(100), int max_steps = 40'000) {
  // Shared with the completion, not on this frame: a completion left queued
  // (the coroutine did not end in time) must not write into a frame that
  // has returned when a later call or test runs `io` again.
  auto state = std::make_shared<detail::Driven<T>>();
  boost::asio::co_spawn(io, detail::store_result(std::move(work), state), [state](std::exception_ptr e) {
    state->failure = e;
    state->ended = true;
  });
  for (int i = 0; i < max_steps && !state->result && !state->ended; ++i) {
    run_io_for(io, std::chrono::milliseconds(20));
    if (state->result || state->ended) break;
    time.advance(io, step);
  }
  // The result is stored a step before the coroutine ends: its completion
  // is a handler of its own, which the last slice of real time may have
  // left queued. It runs here, not in the caller's next use of `io`.
  if (state->result) (void)run_io_until(io, [&] { return state->ended; });
  // A job of the process's blocking pool that the coroutine started and
  // left running (a cancelled wait) may still hand over into `io`: the test
  // must not destroy `io` until the pool's threads have left it. Bounded,
  // in case an earlier test left a job running: that job is not this
  // coroutine's, so its hand-over cannot reach `io`, and going on without it
  // is safe.
  (void)core::default_blocking_pool().wait_idle(std::chrono::seconds(10));
  if (state->failure) std::rethrow_exception(state->failure);
  if (!state->result) throw std::runtime_error("the coroutine did not end");
  return std::move(*state->result);
}

// Whether the gaps between `instants` are `waits`, each within `slack`
// above: a real request in flight lets the virtual clock step on (a step per
// 20 ms of real time while the answer travels and the next request is sent),
// so drive such a test with a small step. Keep `slack` below the shortest
// wait, so that a wait twice too long still shows.
inline bool gaps_are(const std::vector<core::SteadyTime>& instants, const std::vector<std::chrono::milliseconds>& waits,
                     std::chrono::milliseconds slack = std::chrono::milliseconds(450)) {
  if (instants.size() != waits.size() + 1) return false;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto gap = instants[i + 1] - instants[i];
    if (gap < waits[i] || gap >= waits[i] + slack) return false;
  }
  return true;
}

}  // namespace lw::test_support
