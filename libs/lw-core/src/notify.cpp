#include "lw/core/notify.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "lw/core/waiter.hpp"

namespace lw::core {

namespace asio = boost::asio;

// `handed` counts notifications given to woken waiters that have not taken
// them yet: whoever polls first takes one, so a waiter cancelled after its
// wake-up passes its notification on instead of losing it.
struct Notify::State {
  detail::KitMutex mutex;
  bool permit = false;
  std::uint64_t handed = 0;
  std::uint64_t generation = 0;
  detail::WaitList waiters;

  bool poll(std::optional<std::uint64_t>& seen_generation, const std::shared_ptr<detail::Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (seen_generation && *seen_generation != generation) return true;
    if (handed > 0) {
      --handed;
      return true;
    }
    if (permit) {
      permit = false;
      return true;
    }
    if (!seen_generation) seen_generation = generation;
    if (waiter) waiters.add(waiter);
    return false;
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  detail::Wakes wakes;  // given after the unlock
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.wake_one(wakes)) {
    ++state_->handed;
  } else {
    state_->permit = true;
  }
}

void Notify::notify_waiters() const {
  detail::Wakes wakes;  // given after the unlock
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->waiters.wake_all(wakes);
}

bool Notify::poll_notified(std::optional<std::uint64_t>& generation,
                           const std::shared_ptr<detail::Waiter>& waiter) const {
  return state_->poll(generation, waiter);
}

asio::awaitable<void> Notify::notified() const { return wait_notified(state_); }

asio::awaitable<void> Notify::wait_notified(std::shared_ptr<State> state) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<std::uint64_t> generation;
  for (;;) {
    std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
    if (state->poll(generation, waiter)) co_return;
    co_await detail::wait(waiter);
  }
}

}  // namespace lw::core
