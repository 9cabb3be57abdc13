#pragma once
// A tree of cancellation tokens. A default-constructed token is a new root;
// child() makes a token that is cancelled with its parent (and cancelling a
// child leaves the parent alone). Copies are handles to the same token.
//
// Thread-safe: cancel and query from any thread. Cancelling a cancelled
// token changes nothing, so several callers may race to cancel one run.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace lw::core {

namespace detail {
class Waiter;
}

class CancelToken {
 public:
  CancelToken();

  // A new token cancelled whenever this one is; already cancelled when this
  // one is.
  CancelToken child() const;

  // Cancels this token and every descendant, and wakes every cancelled()
  // waiter. Idempotent. The whole subtree reads cancelled before any waiter
  // is woken: a task woken by this cancel (or by the end of a task it
  // stopped) finds every token of the subtree cancelled, never a descendant
  // not cancelled yet. The waiters are woken once the tokens' locks are
  // released, each resumed on its own executor, never inside this call.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once when it already is).
  // Cancellation: the awaiting operation's slot ends it with
  // operation_aborted (thrown). Resumes on the awaiting coroutine's executor.
  boost::asio::awaitable<void> cancelled() const;

  // For select: true when cancelled, otherwise registers `waiter`.
  bool poll_cancelled(const std::shared_ptr<detail::Waiter>& waiter) const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> wait_cancelled(CancelToken self);
  std::shared_ptr<State> state_;
};

}  // namespace lw::core
