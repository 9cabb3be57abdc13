#include "lw/core/waiter.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lw::core::detail {

namespace asio = boost::asio;

// The coroutine parks on a timer that never expires by itself (or, for a
// wait with a deadline on the real clock, expires at that deadline); a wake
// is a cancel of that timer. Parking on an asio timer gives per-operation
// cancellation, the hand-off to the awaiting executor and outstanding-work
// accounting for free. Timers are not thread-safe, so every touch of it (the
// wait's initiation and the wake's cancel) holds `mutex`.
class Waiter {
 public:
  enum class State { waiting, woken, abandoned };

  explicit Waiter(const asio::any_io_executor& ex) : timer_(ex, SteadyTime::max()) {}

  bool wake() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::woken;
    timer_.cancel();
    return true;
  }

  bool woken() const {
    std::lock_guard lock(mutex_);
    return state_ == State::woken;
  }

  bool waiting() const {
    std::lock_guard lock(mutex_);
    return state_ == State::waiting;
  }

  // After the park ended: true when woken, otherwise marks it abandoned so
  // that a later wake goes to someone else.
  bool settle() {
    std::lock_guard lock(mutex_);
    if (state_ == State::woken) return true;
    state_ = State::abandoned;
    return false;
  }

  // Parks until a wake, the awaiting operation's cancellation or `deadline`
  // (SteadyTime::max(): none) on the real steady clock, whichever comes
  // first; the handler tells them apart only with settle().
  template <class Handler>
  void start_wait(SteadyTime deadline, Handler&& handler) {
    std::lock_guard lock(mutex_);
    timer_.expires_at(deadline);
    timer_.async_wait(std::forward<Handler>(handler));
    if (state_ != State::waiting) timer_.cancel();
  }

 private:
  mutable std::mutex mutex_;
  State state_ = State::waiting;
  asio::steady_timer timer_;
};

namespace {

struct InitiateWait {
  std::shared_ptr<Waiter> waiter;
  SteadyTime deadline;
  template <class Handler>
  void operator()(Handler&& handler) const {
    waiter->start_wait(deadline, std::forward<Handler>(handler));
  }
};

// Success: the deadline passed; operation_aborted: a wake or a cancellation.
asio::awaitable<boost::system::error_code> park(std::shared_ptr<Waiter> waiter,
                                                SteadyTime deadline = SteadyTime::max()) {
  auto token = asio::as_tuple(asio::use_awaitable);
  InitiateWait initiate{waiter, deadline};
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
  co_return ec;
}

}  // namespace

std::shared_ptr<Waiter> make_waiter(const asio::any_io_executor& ex) { return std::make_shared<Waiter>(ex); }

bool wake(Waiter& waiter) { return waiter.wake(); }

bool is_woken(const Waiter& waiter) { return waiter.woken(); }

asio::awaitable<bool> try_wait(std::shared_ptr<Waiter> waiter) {
  auto parked = park(waiter);
  co_await std::move(parked);
  co_return waiter->settle();
}

asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter) {
  auto waiting = try_wait(std::move(waiter));
  if (!co_await std::move(waiting)) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<WaitEnd> try_wait_until(std::shared_ptr<Waiter> waiter, TimeSource& time, SteadyTime deadline) {
  if (&time == &real_time()) {
    // The waiter's own timer expires at the deadline: one timer and no race,
    // so a wake that beats the deadline (the usual end of a select pass)
    // cancels no second wait.
    auto parked = park(waiter, deadline);
    const boost::system::error_code ec = co_await std::move(parked);
    if (waiter->settle()) co_return WaitEnd::woken;
    co_return ec == asio::error::operation_aborted ? WaitEnd::cancelled : WaitEnd::deadline;
  }
  // Neither branch throws when it loses: the park and the sleep both end
  // normally when cancelled.
  using namespace asio::experimental::awaitable_operators;
  auto parked = park(waiter);
  auto slept = time.try_sleep_until(deadline);
  co_await (std::move(parked) || std::move(slept));
  // Whichever branch won, a wake that landed counts, so it is not lost.
  if (waiter->settle()) co_return WaitEnd::woken;
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none ? WaitEnd::cancelled : WaitEnd::deadline;
}

asio::awaitable<bool> wait_until(std::shared_ptr<Waiter> waiter, TimeSource& time, SteadyTime deadline) {
  auto waiting = try_wait_until(std::move(waiter), time, deadline);
  const WaitEnd end = co_await std::move(waiting);
  if (end == WaitEnd::cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return end == WaitEnd::woken;
}

void WaitList::add(const std::shared_ptr<Waiter>& waiter) {
  if (waiters_.size() >= prune_at_) {
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) {
      auto p = w.lock();
      return !p || !p->waiting();
    });
    prune_at_ = std::max<std::size_t>(16, waiters_.size() * 2);
  }
  waiters_.push_back(waiter);
}

bool WaitList::wake_one() {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = waiters_.front().lock();
    waiters_.pop_front();
    if (w && w->wake()) return true;
  }
  return false;
}

void WaitList::wake_all() {
  std::deque<std::weak_ptr<Waiter>> all;
  all.swap(waiters_);
  for (auto& weak : all) {
    if (auto w = weak.lock()) w->wake();
  }
}

}  // namespace lw::core::detail
