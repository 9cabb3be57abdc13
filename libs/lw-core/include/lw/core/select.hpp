#pragma once
// Waiting on several sources at once, without losing anything.
//
//   auto r = co_await select<"stop", "report", "tick">(on_cancelled(token), on_recv(rx), on_tick(interval));
//   if (r.is<"stop">()) co_return;
//   if (r.is<"report">()) handle(r.get<"report">());
//
// Every branch is named, in the order of the sources, and the result is read
// by those names: is<"name">() tells which branch completed, get<"name">()
// is its source's result (a reference into the result; a compile error for
// a name not given). Each pass polls the sources in turn from a random
// starting branch (so no source starves the others) and returns the first
// that is ready. A source's result is taken only when
// its branch is returned: the other sources keep what they hold (a buffered
// item, an unseen watch version, a permit, a due tick) for the next call.
// This is why select works on the kit's own sources rather than racing
// arbitrary operations (where the loser's already completed result would be
// lost): give a socket or other I/O a reader task feeding a Channel and
// select on the channel.
//
// Sources hold pointers to the objects they watch; those must outlive the
// select. Deadline sources (on_deadline, on_sleep, on_tick) in one select
// must share one TimeSource. A source of one's own: select_source.hpp.
// Resumes on the awaiting coroutine's executor. Cancellation: a cancelled
// select (operation_aborted, thrown) takes nothing from any source.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lw/core/branches.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/interval.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/select_source.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/core/waiter.hpp"
#include "lw/core/watch.hpp"

namespace lw::core {

// The kit's own sources (SelectSource, select_source.hpp).

template <class T>
struct RecvSource {
  using result_type = std::optional<T>;  // nullopt: every sender gone, drained
  Receiver<T>* receiver;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) { return receiver->poll_recv(w); }
};

template <class T>
struct SendSource {
  using result_type = SendResult;  // sent or closed
  Sender<T>* sender;
  std::optional<T> item;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) { return sender->poll_send(item, w); }
};

template <class T>
struct ChangedSource {
  using result_type = bool;  // as WatchReceiver::changed()
  WatchReceiver<T>* receiver;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) { return receiver->poll_changed(w); }
};

template <class T>
struct ReceiversGoneSource {
  using result_type = std::monostate;  // no receiver of the watch is left
  const WatchSender<T>* sender;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) {
    if (sender->poll_receivers_gone(w)) return result_type{};
    return std::nullopt;
  }
};

struct CancelledSource {
  using result_type = std::monostate;
  CancelToken token;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) {
    if (token.poll_cancelled(w)) return result_type{};
    return std::nullopt;
  }
};

struct NotifiedSource {
  using result_type = std::monostate;
  const Notify* notify;
  std::optional<std::uint64_t> generation{};
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) {
    if (notify->poll_notified(generation, w)) return result_type{};
    return std::nullopt;
  }
};

struct DeadlineSource {
  using result_type = std::monostate;
  TimeSource* time;
  SteadyTime when;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>&) {
    if (time->steady_now() >= when) return result_type{};
    return std::nullopt;
  }
  std::optional<Deadline> deadline() const { return Deadline{time, when}; }
};

struct TickSource {
  using result_type = SteadyTime;  // when the tick fired
  Interval* interval;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>&) { return interval->poll_tick(); }
  std::optional<Deadline> deadline() const { return Deadline{&interval->time(), interval->next_due()}; }
};

template <class T>
struct JoinSource {
  using result_type = std::expected<T, TaskFailure>;
  Task<T> task;
  std::optional<result_type> poll(const std::shared_ptr<detail::Waiter>& w) {
    if (task.poll_done(w)) return task.take_result();
    return std::nullopt;
  }
};

template <class T>
RecvSource<T> on_recv(Receiver<T>& receiver) {
  return {&receiver};
}
template <class T>
SendSource<T> on_send(Sender<T>& sender, T item) {
  return {&sender, std::move(item)};
}
template <class T>
ChangedSource<T> on_changed(WatchReceiver<T>& receiver) {
  return {&receiver};
}
template <class T>
ReceiversGoneSource<T> on_receivers_gone(const WatchSender<T>& sender) {
  return {&sender};
}
inline CancelledSource on_cancelled(const CancelToken& token) { return {token}; }
inline NotifiedSource on_notified(const Notify& notify) { return {&notify}; }
inline DeadlineSource on_deadline(TimeSource& time, SteadyTime when) { return {&time, when}; }
inline DeadlineSource on_sleep(TimeSource& time, SteadyClock::duration d) { return {&time, saturating_add(time.steady_now(), d)}; }
inline TickSource on_tick(Interval& interval) { return {&interval}; }
template <class T>
JoinSource<T> on_join(const Task<T>& task) {
  return {task};
}

namespace detail {

// Uniform in [0, n), from a per-thread generator seeded once.
std::size_t random_branch(std::size_t n);

template <class Result, class Tuple, std::size_t... I>
bool poll_branch(std::size_t branch, Tuple& sources, const std::shared_ptr<Waiter>& waiter,
                 std::optional<Result>& out, std::index_sequence<I...>) {
  bool ready = false;
  auto try_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
    if (J != branch) return;
    auto r = std::get<J>(sources).poll(waiter);
    if (r) {
      out.emplace(std::in_place_index<J>, std::move(*r));
      ready = true;
    }
  };
  (try_one(std::integral_constant<std::size_t, I>{}), ...);
  return ready;
}

template <class Tuple, std::size_t... I>
std::optional<Deadline> earliest_deadline(const Tuple& sources, std::index_sequence<I...>) {
  std::optional<Deadline> earliest;
  auto consider = [&](std::optional<Deadline> d) {
    if (d && (!earliest || d->second < earliest->second)) earliest = d;
  };
  (consider(deadline_of(std::get<I>(sources))), ...);
  return earliest;
}

// `start` < N: that fixed starting branch on every pass; otherwise random.
// Nothing when the awaiting operation was cancelled: returned, not thrown,
// since a pass that loses a race is cancelled as its normal end.
template <class Result, class... S>
boost::asio::awaitable<std::optional<Result>> try_select_loop(std::size_t start, std::tuple<S...> sources) {
  constexpr std::size_t n = sizeof...(S);
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> waiter = make_waiter(ex);
    const std::size_t first = start < n ? start : random_branch(n);
    std::optional<Result> out;
    for (std::size_t k = 0; k < n; ++k) {
      if (poll_branch<Result>((first + k) % n, sources, waiter, out, std::index_sequence_for<S...>{})) break;
    }
    if (out) co_return out;
    std::optional<Deadline> deadline = earliest_deadline(sources, std::index_sequence_for<S...>{});
    if (deadline) {
      auto waiting = try_wait_until(waiter, *deadline->first, deadline->second);
      if (co_await std::move(waiting) == WaitEnd::cancelled) co_return std::nullopt;
    } else {
      auto waiting = try_wait(waiter);
      if (!co_await std::move(waiting)) co_return std::nullopt;
    }
  }
}

template <class Result, class... S>
boost::asio::awaitable<Result> select_loop(std::size_t start, std::tuple<S...> sources) {
  auto selecting = try_select_loop<Result>(start, std::move(sources));
  auto selected = co_await std::move(selecting);
  if (!selected) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*selected);
}

}  // namespace detail

// Waits until one source is ready; random starting branch on every pass.
// One name per source, in the same order.
template <BranchName... Names, class... S>
boost::asio::awaitable<Selected<BranchNames<Names...>, typename S::result_type...>> select(S... sources) {
  static_assert(sizeof...(S) > 0);
  static_assert(sizeof...(Names) == sizeof...(S), "name every branch: select<\"stop\", \"item\">(...)");
  static_assert(BranchNames<Names...>::unique(), "two branches of one select share a name");
  using Result = Selected<BranchNames<Names...>, typename S::result_type...>;
  return detail::select_loop<Result>(sizeof...(S), std::tuple<S...>(std::move(sources)...));
}

// As select, but always starting at branch `start` (tests, strict priority).
template <BranchName... Names, class... S>
boost::asio::awaitable<Selected<BranchNames<Names...>, typename S::result_type...>> select_from(std::size_t start,
                                                                                              S... sources) {
  static_assert(sizeof...(S) > 0);
  static_assert(sizeof...(Names) == sizeof...(S), "name every branch: select_from<\"stop\", \"item\">(...)");
  static_assert(BranchNames<Names...>::unique(), "two branches of one select share a name");
  using Result = Selected<BranchNames<Names...>, typename S::result_type...>;
  return detail::select_loop<Result>(start % sizeof...(S), std::tuple<S...>(std::move(sources)...));
}

// first_of (first_of.hpp) with a source as the second branch:
//
//   auto raced = first_of<"read", "stop">(std::move(reading), on_cancelled(stop));
//   auto raced = first_of<"answer", "expired">(std::move(sending), on_sleep(time, limit));
//
// The same race as with an awaitable branch (stop.cancelled(),
// time.sleep_for(limit)), but when the operation ends first the source's
// wait is cancelled without an exception: a time limit or a stop token that
// loses, the usual case, costs no unwinding. Cancellation of the awaiting
// operation still throws operation_aborted. As with any first_of, a result
// the losing branch took is dropped: use sources that take nothing when
// they are ready (on_cancelled, on_sleep, on_deadline, on_notified).
template <BranchName First, BranchName Second, class A, SelectSource S>
boost::asio::awaitable<Selected<BranchNames<First, Second>, detail::FirstOfValue<A>, typename S::result_type>>
first_of(boost::asio::awaitable<A> a, S source) {
  static_assert(BranchNames<First, Second>::unique(), "the two branches of a first_of share a name");
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = Selected<BranchNames<First, Second>, detail::FirstOfValue<A>, typename S::result_type>;
  auto left = detail::branch_end(std::move(a));
  auto right = detail::try_select_loop<std::variant<typename S::result_type>>(0, std::tuple<S>(std::move(source)));
  auto both = std::move(left) || std::move(right);
  auto ended = co_await std::move(both);
  if (ended.index() == 0) {
    auto& outcome = std::get<0>(ended).outcome;
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    co_return Result(std::in_place_index<0>, std::move(std::get<0>(outcome)));
  }
  auto& selected = std::get<1>(ended);
  // Empty only when the source's wait was cancelled before the operation
  // ended: the awaiting operation itself was cancelled.
  if (!selected) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return Result(std::in_place_index<1>, std::move(std::get<0>(*selected)));
}

}  // namespace lw::core
