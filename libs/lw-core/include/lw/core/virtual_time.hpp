#pragma once
// Virtual time for tests: clocks that move only when the test says so, and
// sleepers that wake when the test advances past their deadlines. Timing rules
// (back-off, deadlines, ticks, long waits) are tested without sleeping:
//
//   VirtualTime time;
//   auto task = spawn(io, component.run(time, ...));
//   time.advance(io, 30s);          // every sleep that ends within 30 s runs
//
// Thread-safe: the clocks may be read and sleeps started from any thread.
#include <cstddef>
#include <memory>
#include <optional>

#include "lw/core/time.hpp"

namespace boost::asio {
class io_context;
}

namespace lw::core {

class VirtualTime final : public TimeSource {
 public:
  // 2026-01-01T00:00:00Z.
  static WallTime default_wall_start();
  // A fixed point well away from the clock's epoch, so that code subtracting
  // durations from "now" never sees a negative time point.
  static SteadyTime default_steady_start();

  explicit VirtualTime(WallTime wall_start = default_wall_start(),
                       SteadyTime steady_start = default_steady_start());
  ~VirtualTime() override;
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  WallTime wall_now() const override;
  SteadyTime steady_now() const override;

  // Suspends until advance() moves the steady clock to `deadline` or past it.
  // A deadline already reached completes at once (after one trip through the
  // executor, as a real timer would). Cancellation: the awaiting operation's
  // cancellation slot ends the sleep with false, as TimeSource says.
  // Resumes on the awaiting coroutine's executor.
  boost::asio::awaitable<bool> try_sleep_until(SteadyTime deadline) override;

  // Moves both clocks forward by `d`. Sleepers whose deadlines fall inside are
  // woken one at a time in deadline order (ties in the order they started
  // sleeping), with the clocks standing at that sleeper's deadline; after each
  // wake-up `io` is polled until no handler is ready, so sleeps started by the
  // woken code that also end inside `d` run too. Call it from a thread that is
  // not running `io` (normally the test's own thread, with `io` run by nobody
  // else).
  void advance(boost::asio::io_context& io, SteadyClock::duration d);

  // A step of the wall clock only (an NTP correction, a user changing the
  // date): the steady clock and the sleepers do not move.
  void set_wall(WallTime wall);

  // How many sleeps are waiting for their deadline.
  std::size_t sleepers() const;
  // The earliest deadline a sleep waits for; nullopt when none waits. Lets a
  // test move the clock only to where the code under test waits on it.
  std::optional<SteadyTime> next_deadline() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::core
