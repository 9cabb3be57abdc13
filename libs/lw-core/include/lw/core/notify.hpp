#pragma once
// Wakes a waiting task, or leaves one permit for the next wait.
//
// notify_one() wakes one task waiting in notified(); when none waits it
// stores a permit (at most one: several notifications with nobody waiting
// make one), which the next notified() takes at once. notify_waiters() wakes
// every task waiting at that moment and stores nothing.
//
// Thread-safe: notify from any thread. Copies are handles to one Notify.
// notified() resumes on the awaiting coroutine's executor. Cancellation: a
// cancelled notified() (operation_aborted, thrown) consumes nothing; a
// notification meant for it is left for the next waiter.
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace lw::core {

namespace detail {
class Waiter;
}

class Notify {
 public:
  Notify();

  void notify_one() const;
  void notify_waiters() const;
  boost::asio::awaitable<void> notified() const;

  // For select: true when notified, otherwise registers `waiter`.
  // `generation` is the caller's memory of notify_waiters() rounds: empty on
  // the first poll of one wait, kept across the polls of that wait.
  bool poll_notified(std::optional<std::uint64_t>& generation, const std::shared_ptr<detail::Waiter>& waiter) const;

 private:
  struct State;
  static boost::asio::awaitable<void> wait_notified(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lw::core
