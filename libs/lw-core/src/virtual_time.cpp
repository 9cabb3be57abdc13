#include "lw/core/virtual_time.hpp"

#include "lw/core/waiter.hpp"

#include <cstdint>
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lw::core {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A sleeper parks on a Waiter; advance() wakes it with the clocks standing at
// its deadline. The sleeper list is ordered by (deadline, start order).
struct VirtualTime::Impl {
  using Key = std::pair<SteadyTime, std::uint64_t>;

  struct Sleeper {
    Sleeper(std::weak_ptr<Impl> owner, const asio::any_io_executor& ex)
        : owner(std::move(owner)), waiter(detail::make_waiter(ex)) {}
    ~Sleeper() {
      if (auto impl = owner.lock()) {
        std::lock_guard lock(impl->mutex);
        impl->sleepers.erase(key);
      }
    }
    std::weak_ptr<Impl> owner;
    Key key{};
    std::shared_ptr<detail::Waiter> waiter;
  };

  mutable detail::KitMutex mutex;
  WallTime wall;
  SteadyTime steady;
  std::uint64_t next_seq = 0;
  // Weak: a sleeper belongs to its coroutine frame, which the io_context may
  // destroy without resuming it.
  std::map<Key, std::weak_ptr<Sleeper>> sleepers;

  void move_to(SteadyTime when) {  // with mutex held
    if (when > steady) {
      wall = saturating_add(wall, saturating_between(when, steady));
      steady = when;
    }
  }
};

namespace {

void poll_until_idle(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

}  // namespace

WallTime VirtualTime::default_wall_start() {
  return WallTime(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::January / 1));
}

SteadyTime VirtualTime::default_steady_start() { return SteadyTime(std::chrono::hours(1000)); }

VirtualTime::VirtualTime(WallTime wall_start, SteadyTime steady_start) : impl_(std::make_shared<Impl>()) {
  impl_->wall = wall_start;
  impl_->steady = steady_start;
}

VirtualTime::~VirtualTime() = default;

WallTime VirtualTime::wall_now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wall;
}

SteadyTime VirtualTime::steady_now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->steady;
}

void VirtualTime::set_wall(WallTime wall) {
  std::lock_guard lock(impl_->mutex);
  impl_->wall = wall;
}

std::size_t VirtualTime::sleepers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sleepers.size();
}

std::optional<SteadyTime> VirtualTime::next_deadline() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->sleepers.empty()) return std::nullopt;
  return impl_->sleepers.begin()->first.first;
}

asio::awaitable<bool> VirtualTime::try_sleep_until(SteadyTime deadline) {
  std::shared_ptr<Impl> impl = impl_;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Impl::Sleeper>(impl, ex);
  bool due = false;
  {
    std::lock_guard lock(impl->mutex);
    if (deadline <= impl->steady) {
      due = true;
    } else {
      sleeper->key = {deadline, impl->next_seq++};
      impl->sleepers.emplace(sleeper->key, sleeper);
    }
  }
  if (due) {
    co_await asio::post(ex, asio::use_awaitable);
    co_return true;
  }
  auto waiting = detail::try_wait(sleeper->waiter);
  co_return co_await std::move(waiting);
}

void VirtualTime::advance(asio::io_context& io, SteadyClock::duration d) {
  SteadyTime target;
  {
    std::lock_guard lock(impl_->mutex);
    // The virtual clock stops one tick short of kNever, so that a sleep
    // until "never" stays asleep however far a test advances.
    target = std::min(saturating_add(impl_->steady, d), kNever - SteadyClock::duration(1));
  }
  poll_until_idle(io);
  for (;;) {
    std::shared_ptr<Impl::Sleeper> woken;
    {
      std::lock_guard lock(impl_->mutex);
      auto first = impl_->sleepers.begin();
      if (first == impl_->sleepers.end() || first->first.first > target) break;
      impl_->move_to(first->first.first);
      woken = first->second.lock();
      impl_->sleepers.erase(first);
    }
    // `woken` is released outside the lock: the last reference runs the
    // sleeper's destructor, which takes the lock itself.
    if (woken) {
      detail::wake(*woken->waiter);
      woken.reset();
      poll_until_idle(io);
    }
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->move_to(target);
  }
  poll_until_idle(io);
}

}  // namespace lw::core
