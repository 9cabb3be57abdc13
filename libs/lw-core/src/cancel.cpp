#include "lw/core/cancel.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lw/core/waiter.hpp"

namespace lw::core {

namespace asio = boost::asio;

// Parents hold their children weakly: a child token that nobody holds any
// more needs no cancelling.
struct CancelToken::State {
  detail::KitMutex mutex;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  detail::WaitList waiters;

  // Marks the whole subtree (collecting its waiters) before waking any:
  // the ordering cancel()'s contract promises.
  void cancel() {
    detail::Wakes wakes;  // given once every lock is released
    mark(wakes);
  }

  void mark(detail::Wakes& wakes) {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      to_cancel.swap(children);
      waiters.wake_all(wakes);
    }
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->mark(wakes);
    }
  }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancelToken CancelToken::child() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return CancelToken(std::move(child));
}

void CancelToken::cancel() const { state_->cancel(); }

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancelToken::poll_cancelled(const std::shared_ptr<detail::Waiter>& waiter) const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return true;
  if (waiter) state_->waiters.add(waiter);
  return false;
}

asio::awaitable<void> CancelToken::cancelled() const { return wait_cancelled(*this); }

// A static coroutine taking the token by value, so that the awaitable does
// not depend on the token object it was made from.
asio::awaitable<void> CancelToken::wait_cancelled(CancelToken self) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
    if (self.poll_cancelled(waiter)) co_return;
    co_await detail::wait(waiter);
  }
}

}  // namespace lw::core
