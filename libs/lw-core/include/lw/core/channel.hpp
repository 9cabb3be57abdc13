#pragma once
// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = Channel<Report>::bounded(8);
//   co_await tx.send(report);                 // waits while full
//   if (tx.try_send(report) == SendResult::full) ++dropped;
//   while (auto report = co_await rx.recv()) handle(*report);
//
// Senders are counted: copying a Sender adds one, destroying one removes it.
// Once the last sender is gone the receiver still gets everything that was
// sent, then recv() returns nullopt. When the receiver is destroyed (or
// close()d) the channel is closed for senders: try_send and send report
// `closed`, and an item not sent is dropped.
//
// Thread-safe: senders and the receiver may live on any strand or thread.
// Awaiting operations resume on the awaiting coroutine's executor.
// Cancellation: a cancelled send or recv (operation_aborted, thrown) has sent
// or taken nothing.
#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/core/waiter.hpp"

namespace lw::core {

enum class SendResult { sent, full, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  KitMutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool open = true;  // the receiver takes items
  WaitList receiver_waiters;
  WaitList sender_waiters;

  // With the item taken, or nullopt after registering `waiter`; `full` only
  // when `waiter` is null. `here`: the receiver's wake is dispatched (Wakes).
  std::optional<SendResult> poll_send(std::optional<T>& value, const std::shared_ptr<Waiter>& waiter,
                                      bool here = false) {
    Wakes wakes(here);  // given after the unlock
    std::lock_guard lock(mutex);
    if (!open) return SendResult::closed;
    if (capacity != 0 && items.size() >= capacity) {
      if (!waiter) return SendResult::full;
      sender_waiters.add(waiter);
      return std::nullopt;
    }
    items.push_back(std::move(*value));
    value.reset();
    receiver_waiters.wake_one(wakes);
    return SendResult::sent;
  }

  // An item; an empty inner optional once every sender is gone and the
  // queue is drained; nullopt after registering `waiter`.
  std::optional<std::optional<T>> poll_recv(const std::shared_ptr<Waiter>& waiter) {
    Wakes wakes;  // given after the unlock
    std::lock_guard lock(mutex);
    if (!items.empty()) {
      std::optional<std::optional<T>> out(std::in_place, std::move(items.front()));
      items.pop_front();
      sender_waiters.wake_one(wakes);
      return out;
    }
    if (senders == 0) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
    if (waiter) receiver_waiters.add(waiter);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop_sender(); }

  // Never waits: `sent`, `full` (bounded and at capacity) or `closed`.
  // The item is dropped when it is not sent.
  SendResult try_send(T value) {
    std::optional<T> item(std::move(value));
    return *state_->poll_send(item, nullptr);
  }

  // Waits while the channel is full: `sent` or `closed`.
  boost::asio::awaitable<SendResult> send(T value) { return send_to(state_, std::move(value)); }

  // The receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->open;
  }

  // Items buffered now, not yet received.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // For select.
  std::optional<SendResult> poll_send(std::optional<T>& value, const std::shared_ptr<detail::Waiter>& waiter) {
    return state_->poll_send(value, waiter);
  }

  // As try_send, but the item stays in `value` when the channel is full, and
  // a receiver parked on a thread of its context, with its strand free, takes
  // it inside this call instead of after a pass through the context's queue.
  // Only for a task's own loop that holds nothing (no lock, nothing on the
  // stack the receiver could meet again), on a hot path where that pass is
  // a cost: a hand-over per received datagram.
  SendResult send_here(std::optional<T>& value) { return *state_->poll_send(value, nullptr, true); }

 private:
  static boost::asio::awaitable<SendResult> send_to(std::shared_ptr<detail::ChannelState<T>> state, T value) {
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::optional<T> item(std::move(value));
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
      std::optional<SendResult> result = state->poll_send(item, waiter);
      if (result) co_return *result;
      co_await detail::wait(waiter);
    }
  }

  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop_sender() {
    if (!state_) return;
    detail::Wakes wakes;  // given after the unlock
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.wake_all(wakes);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shut(); }

  // The next item; nullopt once every sender is gone and all that was sent
  // has been received.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_from(state_); }

  // The next item if one is buffered. Does not tell empty from finished;
  // is_finished() does.
  std::optional<T> try_recv() {
    auto r = state_->poll_recv(nullptr);
    if (r && *r) return std::move(*r);
    return std::nullopt;
  }

  // Every sender is gone and the buffer is drained.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    detail::Wakes wakes;  // given after the unlock
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    state_->sender_waiters.wake_all(wakes);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // For select.
  std::optional<std::optional<T>> poll_recv(const std::shared_ptr<detail::Waiter>& waiter) {
    return state_->poll_recv(waiter);
  }

 private:
  static boost::asio::awaitable<std::optional<T>> recv_from(std::shared_ptr<detail::ChannelState<T>> state) {
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
      std::optional<std::optional<T>> result = state->poll_recv(waiter);
      if (result) co_return std::move(*result);
      co_await detail::wait(waiter);
    }
  }

  void shut() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    detail::Wakes wakes;    // given after the unlock
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    dropped.swap(state_->items);
    state_->sender_waiters.wake_all(wakes);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;

  // At most `capacity` (> 0) items buffered.
  static Channel bounded(std::size_t capacity) {
    assert(capacity > 0);
    return make(capacity);
  }
  static Channel unbounded() { return make(0); }

 private:
  static Channel make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return Channel{Sender<T>(state), Receiver<T>(state)};
  }
};

}  // namespace lw::core
