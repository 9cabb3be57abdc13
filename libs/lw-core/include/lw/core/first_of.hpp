#pragma once
// Racing two operations when the loser may be abandoned: the first to END
// decides, the other is cancelled (terminal) and awaited before first_of
// returns.
//
//   auto work = calibrate(engine, reason);
//   auto watch = watch_config_swap(...);
//   auto r = co_await first_of<"calibrated", "swapped">(std::move(work), std::move(watch));
//   if (r.is<"swapped">()) ...; else use(r.get<"calibrated">());
//
// Both branches are named, in order, and the result is read by those names
// (branches.hpp), as a select's is.
//
// Unlike Asio's `a || b`, which waits for the first branch that ends without
// an exception, an exception ends the race at once and is rethrown here: a
// failing operation cannot hide behind one that never ends. The loser's
// result, if it had one, is dropped; use select for the kit's own sources,
// whose results must not be lost. A void result reads as std::monostate.
// Resumes on the awaiting coroutine's executor. Cancellation of the awaiting
// operation cancels both branches (operation_aborted, thrown).
//
// To race a stop token or a time limit, pass the select source instead of
// the awaitable (select.hpp: first_of<"done", "stop">(op, on_cancelled(token)),
// first_of<"done", "expired">(op, on_sleep(time, d))): the losing wait then ends without an
// exception, where an awaitable loser is unwound by one.
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lw/core/branches.hpp"

namespace lw::core {

namespace detail {

template <class T>
using FirstOfValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// How one branch ended. A struct, not a bare variant: Asio's `||` flattens
// variant operands into its own result.
template <class T>
struct BranchEnd {
  std::variant<FirstOfValue<T>, std::exception_ptr> outcome;
};

template <class T>
boost::asio::awaitable<BranchEnd<T>> branch_end(boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return BranchEnd<T>{std::variant<std::monostate, std::exception_ptr>(std::in_place_index<0>)};
    } else {
      T value = co_await std::move(op);
      co_return BranchEnd<T>{std::variant<T, std::exception_ptr>(std::in_place_index<0>, std::move(value))};
    }
  } catch (...) {
    co_return BranchEnd<T>{std::variant<FirstOfValue<T>, std::exception_ptr>(std::in_place_index<1>,
                                                                             std::current_exception())};
  }
}

}  // namespace detail

template <BranchName First, BranchName Second, class A, class B>
boost::asio::awaitable<Selected<BranchNames<First, Second>, detail::FirstOfValue<A>, detail::FirstOfValue<B>>> first_of(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  static_assert(BranchNames<First, Second>::unique(), "the two branches of a first_of share a name");
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = Selected<BranchNames<First, Second>, detail::FirstOfValue<A>, detail::FirstOfValue<B>>;
  auto left = detail::branch_end(std::move(a));
  auto right = detail::branch_end(std::move(b));
  auto both = std::move(left) || std::move(right);
  std::variant<detail::BranchEnd<A>, detail::BranchEnd<B>> ended = co_await std::move(both);
  if (ended.index() == 0) {
    auto& outcome = std::get<0>(ended).outcome;
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    co_return Result(std::in_place_index<0>, std::move(std::get<0>(outcome)));
  }
  auto& outcome = std::get<1>(ended).outcome;
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return Result(std::in_place_index<1>, std::move(std::get<0>(outcome)));
}

}  // namespace lw::core
