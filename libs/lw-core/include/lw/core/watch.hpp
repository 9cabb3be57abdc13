#pragma once
// A watched value: one sender publishes, any number of receivers see the
// newest value and wait for changes. Every publication bumps a version; each
// receiver remembers the version it has seen.
//
//   auto [tx, rx] = Watch<Config>::make(initial);
//   tx.send(next);                              // any thread
//   while (co_await rx.changed()) apply(rx.get());
//
// changed() reports a version the receiver has not seen before it reports
// that the sender is gone, so the last value sent is never missed.
//
// Thread-safe: the sender and receivers may be used from any thread,
// including threads outside the runtime. A receiver object itself is used by
// one task at a time (copies are independent receivers).
// Awaiting operations resume on the awaiting coroutine's executor.
// Cancellation: a cancelled changed() (operation_aborted, thrown) marks
// nothing as seen.
//
// The sender can wait for its last receiver to go (receivers_gone(), or
// on_receivers_gone in a select): a publisher that has nobody left to
// publish to ends then, without looking at the count from time to time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/core/waiter.hpp"

namespace lw::core {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable KitMutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
  WaitList gone_waiters;  // the sender, waiting for the last receiver to go
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver(WatchReceiver&& other) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    detail::Wakes wakes;  // given after the unlock
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) state_->gone_waiters.wake_all(wakes);
  }

  // A copy of the newest value; marks nothing as seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Calls f(const T&) under the lock and returns its result: for reading a
  // part of a large value. Keep f short; it must not touch this watch.
  template <class F>
  auto borrow(F&& f) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<F>(f)(std::as_const(state_->value));
  }

  // A copy of the newest value, which now counts as seen.
  T get_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // A version this receiver has not seen exists (also after closure).
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // Waits for a version this receiver has not seen and marks it seen: true.
  // False once the sender is gone and nothing unseen is left. This receiver
  // object must outlive the wait.
  boost::asio::awaitable<bool> changed() { return wait_changed(this); }

  // For select: true/false as changed(), or nullopt after registering
  // `waiter`.
  std::optional<bool> poll_changed(const std::shared_ptr<detail::Waiter>& waiter) {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive) return false;
    if (waiter) state_->waiters.add(waiter);
    return std::nullopt;
  }

 private:
  static boost::asio::awaitable<bool> wait_changed(WatchReceiver* self) {
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
      std::optional<bool> result = self->poll_changed(waiter);
      if (result) co_return *result;
      co_await detail::wait(waiter);
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value (also when no receiver exists) and wakes every waiter.
  void send(T value) {
    std::optional<T> old;  // destroyed outside the lock
    detail::Wakes wakes;   // given after the unlock
    std::lock_guard lock(state_->mutex);
    old.emplace(std::exchange(state_->value, std::move(value)));
    ++state_->version;
    state_->waiters.wake_all(wakes);
  }

  // Calls f(T&) under the lock; when it returns true the change is published
  // (version bumped, waiters woken), otherwise receivers see nothing new.
  // Returns what f returned. f must not touch this watch.
  template <class F>
  bool send_if_modified(F&& f) {
    detail::Wakes wakes;  // given after the unlock
    std::lock_guard lock(state_->mutex);
    const bool modified = std::forward<F>(f)(state_->value);
    if (modified) {
      ++state_->version;
      state_->waiters.wake_all(wakes);
    }
    return modified;
  }

  // Calls f(T&) under the lock and always publishes.
  template <class F>
  void send_modify(F&& f) {
    send_if_modified([&f](T& value) {
      std::forward<F>(f)(value);
      return true;
    });
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  template <class F>
  auto borrow(F&& f) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<F>(f)(std::as_const(state_->value));
  }

  // A new receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Waits until no receiver is left (at once when none is). A receiver made
  // later (subscribe()) does not undo a wait that has returned. This sender
  // must outlive the wait.
  boost::asio::awaitable<void> receivers_gone() const { return wait_receivers_gone(this); }

  // For select: true when no receiver is left, otherwise false after
  // registering `waiter`, which the last receiver's release wakes.
  bool poll_receivers_gone(const std::shared_ptr<detail::Waiter>& waiter) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return true;
    if (waiter) state_->gone_waiters.add(waiter);
    return false;
  }

 private:
  void close() {
    if (!state_) return;
    detail::Wakes wakes;  // given after the unlock
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all(wakes);
  }

  static boost::asio::awaitable<void> wait_receivers_gone(const WatchSender* self) {
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
      if (self->poll_receivers_gone(waiter)) co_return;
      co_await detail::wait(waiter);
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;

  // The initial value counts as seen by the first receiver.
  static Watch make(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return Watch{WatchSender<T>(state), WatchReceiver<T>(state, 0)};
  }
};

}  // namespace lw::core
