#include "lw/core/waiter.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include "lw/core/io_wake.hpp"
#include "lw/core/strandless.hpp"
#include "lw/core/timer_cancel.hpp"

namespace lw::core::detail {

namespace asio = boost::asio;

#ifndef NDEBUG
int& held_kit_locks() noexcept {
  thread_local int held = 0;
  return held;
}
#endif

namespace {

// A timer left set for a time no deadline has any more is moved to the next
// deadline when that lies beyond it by this share of the time left or more
// (see ParkingService::retime_soon).
constexpr int kRetimeShare = 8;

// Resumes a parked coroutine with the park's result. As a rule it never runs
// the coroutine inline: the resumption is deferred to the coroutine's own
// executor, so that a wake given from a thread of the same io_context (a
// channel send, the usual case) queues the resumption on that thread instead
// of waking a second thread for it. With `here` (a wake from an I/O
// completion handler, which has nothing of its own on the stack) it is
// dispatched instead: on a thread of the coroutine's context, with its strand
// free, the coroutine runs at once, sparing a pass through the context's
// queue (and the reactor poll that comes with it) for every datagram.
using Resume = std::move_only_function<void(boost::system::error_code, bool here)>;

// A parked coroutine's completion handler, checked where it runs and where
// it is destroyed (which destroys the coroutine when it never ran): both
// happen with no kit lock held.
template <class Handler>
class CheckedHandler {
 public:
  explicit CheckedHandler(Handler&& handler) : handler_(std::move(handler)) {}
  CheckedHandler(CheckedHandler&& other) noexcept
      : handler_(std::move(other.handler_)), owns_(std::exchange(other.owns_, false)) {}
  CheckedHandler(const CheckedHandler&) = delete;
  CheckedHandler& operator=(const CheckedHandler&) = delete;
  CheckedHandler& operator=(CheckedHandler&&) = delete;
  ~CheckedHandler() {
    if (owns_) assert_no_kit_lock();
  }

  void operator()(boost::system::error_code ec) {
    assert_no_kit_lock();
    std::move(handler_)(ec);
  }

 private:
  Handler handler_;
  bool owns_ = true;
};

// What a waiter's deadline is filed under: its time, then a sequence number
// that keeps keys unique.
using DeadlineKey = std::pair<SteadyTime, std::uint64_t>;

// Bumped as a ParkingService goes with its context: a thread's remembered
// service is used only while no service has gone since it was looked up.
std::atomic<std::uint64_t> parking_generation{0};

}  // namespace

// The parked waiters of one execution context and their deadlines. One asio
// timer serves every deadline: it is set for the earliest. A waiter woken
// before its deadline removes its entry; when the timer was set for that
// entry, it is looked at again once the woken coroutine has run and usually
// parked again (one look serves the whole pass): stopped when no deadline
// is left, set for the earliest left when that lies well beyond it.
// Otherwise it would wake the idle thread at a deadline nobody waits for
// any more: a reply that came before its time-out (the clock's probe round,
// an HTTP request) would cost a second wake-up of its own. On the context's
// shutdown, the coroutines still parked are destroyed with it, as they would
// be with any other pending operation.
class ParkingService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~ParkingService() override { parking_generation.fetch_add(1, std::memory_order_release); }
  ParkingService(const ParkingService&) = delete;
  ParkingService& operator=(const ParkingService&) = delete;

  // The service of `ex`'s context. A waiter is made for every select pass:
  // the last context's service is remembered per thread, since the registry
  // lookup takes the context's lock and walks its services.
  static ParkingService& of(const asio::any_io_executor& ex);

  // Files `waiter` as parked, with its deadline unless it is max().
  std::optional<DeadlineKey> park(Waiter* raw, const std::weak_ptr<Waiter>& waiter, SteadyTime deadline,
                                  const asio::any_io_executor& ex);
  // The waiter is no longer parked; its deadline goes with it. True when
  // the timer is set for a time at which no deadline is left: the caller
  // then calls retime_soon() once it has resumed its coroutine.
  bool unpark(Waiter* raw, const std::optional<DeadlineKey>& key) {
    std::lock_guard lock(mutex_);
    keep_spare(parked_.extract(raw), spare_parked_);
    if (!key) return false;
    keep_spare(deadlines_.extract(*key), spare_deadline_);
    return armed_ != SteadyTime::max() && !timer_matches_locked();
  }

  // Ends the timer's wait when no deadline is left (so that a context with
  // nothing else to do can run out of work), or sets it for the earliest
  // deadline left when that deadline lies beyond the time it is set for by
  // an eighth of the time left until then or more; unless a park has set it
  // right by the time this runs, after the coroutine just resumed, which
  // usually parks again with a deadline of its own. A timer set for a moment
  // just short of the next deadline is left to fire: a loop woken often (a
  // stream of packets) moves its deadline a little on every pass, and
  // re-setting the timer on each would cost more than the one empty pass it
  // saves; so it is re-set at most about eight times per span of its
  // deadline. A wait that ended well before its time costs no wake-up at
  // it: an idle thread woken for nothing (a probe round's reply deadline,
  // with the next poll due a few hundred milliseconds beyond it) pays far
  // more than the re-setting, which is one system call on a thread already
  // awake.
  void retime_soon(const asio::any_io_executor& ex) {
    asio::defer(strandless(ex), [this] {
      std::lock_guard lock(mutex_);
      if (armed_ == SteadyTime::max() || shut_down_ || timer_matches_locked()) return;
      // The reactor is set again too (cancel_timer_wait): it would wake the
      // thread at the time the timer was set for, with nothing due.
      if (deadlines_.empty()) {
        armed_ = SteadyTime::max();
        cancel_timer_wait(*timer_);
        return;
      }
      const SteadyTime earliest = deadlines_.begin()->first.first;
      if (earliest < armed_) {
        arm(earliest);
      } else if (earliest - armed_ >= (armed_ - SteadyClock::now()) / kRetimeShare) {
        cancel_timer_wait(*timer_);
        arm(earliest);
      }
    });
  }

  // The time the timer is set for (SteadyTime::max(): not set). For tests.
  SteadyTime timer_expiry() {
    std::lock_guard lock(mutex_);
    return armed_;
  }

  void shutdown() override;

 private:
  using Parked = std::unordered_map<Waiter*, std::weak_ptr<Waiter>>;
  using Deadlines = std::map<DeadlineKey, std::weak_ptr<Waiter>>;

  void arm(SteadyTime when);
  void on_timer(const boost::system::error_code& ec);
  // Whether the timer is set for the earliest deadline. With `mutex_` held.
  bool timer_matches_locked() const {
    return !deadlines_.empty() && deadlines_.begin()->first.first == armed_;
  }

  // A task that waits in a loop parks and unparks once per pass: the entry
  // a park leaves behind is kept (emptied, so that it holds no waiter's
  // memory) for the next park to reuse instead of allocating one. With
  // `mutex_` held.
  template <class Node>
  static void keep_spare(Node node, Node& spare) {
    if (node.empty() || !spare.empty()) return;
    node.mapped().reset();
    spare = std::move(node);
  }
  template <class Map, class Key>
  static void file(Map& map, typename Map::node_type& spare, const Key& key, const std::weak_ptr<Waiter>& waiter) {
    if (spare.empty()) {
      map.insert_or_assign(key, waiter);
      return;
    }
    spare.key() = key;
    spare.mapped() = waiter;
    auto filed = map.insert(std::move(spare));
    if (!filed.inserted) {
      filed.position->second = waiter;
      keep_spare(std::move(filed.node), spare);
    }
  }

  KitMutex mutex_;
  Parked parked_;
  Deadlines deadlines_;
  Parked::node_type spare_parked_;
  Deadlines::node_type spare_deadline_;
  std::uint64_t next_sequence_ = 0;
  std::optional<asio::steady_timer> timer_;
  SteadyTime armed_ = SteadyTime::max();  // the pending timer wait's expiry; max(): none
  bool firing_ = false;                   // on_timer is resuming due waiters: parks leave the timer alone
  bool shut_down_ = false;
};

asio::execution_context::id ParkingService::id;

ParkingService& ParkingService::of(const asio::any_io_executor& ex) {
  struct Remembered {
    asio::execution_context* context = nullptr;
    ParkingService* service = nullptr;
    std::uint64_t generation = 0;
  };
  thread_local Remembered remembered;
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  const std::uint64_t generation = parking_generation.load(std::memory_order_acquire);
  if (remembered.context == &context && remembered.generation == generation) return *remembered.service;
  ParkingService& service = asio::use_service<ParkingService>(context);
  remembered = Remembered{&context, &service, generation};
  return service;
}

// The coroutine parks by handing its completion handler to the waiter; a
// wake, the deadline or the awaiting operation's cancellation takes the
// handler back and resumes the coroutine, whichever comes first. Every touch
// of the handler holds `mutex_`.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  enum class State { waiting, woken, abandoned };

  explicit Waiter(const asio::any_io_executor& ex)
      : ex_(ex), service_(&ParkingService::of(ex)) {}

  // Marks the waiter woken; false when it was woken or abandoned before.
  // May be called under a primitive's lock: it resumes nothing.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::woken;
    return true;
  }

  // After claim(), with no kit lock held: resumes the coroutine if it is
  // parked. One that is not parked yet completes its park at once. `here`:
  // as Resume says.
  void deliver(bool here = false) { end_park(asio::error::operation_aborted, here); }

  bool wake() {
    if (!claim()) return false;
    deliver();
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
  // first; the handler gets success only for the deadline, and tells a wake
  // from a cancellation with settle().
  template <class Handler>
  void start_wait(SteadyTime deadline, Handler&& handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto resume_ex = asio::get_associated_executor(handler, ex_);
    using Checked = CheckedHandler<std::decay_t<Handler>>;
    Resume resume = [h = Checked(std::forward<Handler>(handler)), resume_ex](boost::system::error_code ec,
                                                                             bool here) mutable {
      // On an executor that is shut down (a strand of a context being
      // destroyed), defer and dispatch destroy the handler at once, here.
      auto resuming = [h = std::move(h), ec]() mutable { h(ec); };
      if (here) {
        asio::dispatch(resume_ex, std::move(resuming));
      } else {
        asio::defer(resume_ex, std::move(resuming));
      }
    };
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::waiting) {
        resume_ = std::move(resume);
        // The slot is assigned and emitted on the awaiting coroutine's
        // strand, where this initiation runs.
        if (slot.is_connected()) {
          slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto self = weak.lock()) self->end_park(asio::error::operation_aborted);
          });
        }
        deadline_key_ = service_->park(this, weak_from_this(), deadline, ex_);
        return;
      }
    }
    assert_no_kit_lock();
    resume(asio::error::operation_aborted, false);
  }

  // The park ends: `ec` is success at the deadline, operation_aborted on a
  // wake or a cancellation. Nothing happens when it has ended. `here`: as
  // Resume says.
  void end_park(boost::system::error_code ec, bool here = false) {
    Resume resume;
    std::optional<DeadlineKey> key;
    {
      std::lock_guard lock(mutex_);
      if (!resume_) return;
      resume = std::move(resume_);
      resume_ = nullptr;
      key = deadline_key_;
    }
    const bool retime = service_->unpark(this, key);
    assert_no_kit_lock();
    // The coroutine may run inside this call (`here`): the waiter stays, held
    // by whoever woke it.
    resume(ec, here);
    if (retime) service_->retime_soon(ex_);
  }

  // The context shuts down: the parked coroutine goes without resuming.
  Resume take_for_shutdown() {
    std::lock_guard lock(mutex_);
    Resume resume = std::move(resume_);
    resume_ = nullptr;
    return resume;
  }

 private:
  mutable KitMutex mutex_;
  State state_ = State::waiting;
  Resume resume_;  // set while parked
  std::optional<DeadlineKey> deadline_key_;
  asio::any_io_executor ex_;
  ParkingService* service_;
};

std::optional<DeadlineKey> ParkingService::park(Waiter* raw, const std::weak_ptr<Waiter>& waiter, SteadyTime deadline,
                                                const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return std::nullopt;
  file(parked_, spare_parked_, raw, waiter);
  if (deadline == SteadyTime::max()) return std::nullopt;
  const DeadlineKey key{deadline, next_sequence_++};
  file(deadlines_, spare_deadline_, key, waiter);
  if (!timer_) {
    // On the context itself rather than on the strand of the task that
    // happened to need it first.
    timer_.emplace(strandless(ex), SteadyTime::max());
  }
  // While due waiters are being resumed, the timer is set once they all
  // have parked again (on_timer), for the earliest of their deadlines.
  if (deadline < armed_ && !firing_) arm(deadline);
  return key;
}

// With `mutex_` held.
void ParkingService::arm(SteadyTime when) {
  armed_ = when;
  timer_->expires_at(when);  // a wait still pending for a later time ends, aborted
  timer_->async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
}

void ParkingService::on_timer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or shut down
  // Usually one waiter is due: no allocation for a few.
  boost::container::small_vector<std::weak_ptr<Waiter>, 4> due;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    armed_ = SteadyTime::max();
    const SteadyTime now = SteadyClock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
      due.push_back(std::move(deadlines_.begin()->second));
      keep_spare(deadlines_.extract(deadlines_.begin()), spare_deadline_);
    }
    firing_ = true;
  }
  // The timer's completion has nothing of its own on the stack: each due
  // coroutine runs inside it (Resume's `here`) rather than after another
  // pass through the context's queue, which costs an idle wake a poll of
  // the reactor.
  //
  // Each resumed task has usually parked again with a deadline of its own:
  // the timer is set once, for the earliest, rather than once per task (a
  // later task's earlier deadline would cancel the wait set for the one
  // before, and the cancelled wait's completion would cost another pass).
  // Also when a resumption throws, so that no deadline is left unarmed.
  struct ArmAfterwards {
    ParkingService* service;
    ~ArmAfterwards() {
      std::lock_guard lock(service->mutex_);
      service->firing_ = false;
      if (service->shut_down_ || service->deadlines_.empty()) return;
      const SteadyTime earliest = service->deadlines_.begin()->first.first;
      if (earliest < service->armed_) service->arm(earliest);
    }
  } arm_afterwards{this};
  for (const std::weak_ptr<Waiter>& weak : due) {
    if (auto waiter = weak.lock()) waiter->end_park({}, true);
  }
}

void ParkingService::shutdown() {
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    parked.swap(parked_);
    deadlines_.clear();
    spare_parked_ = {};
    spare_deadline_ = {};
  }
  timer_.reset();
  // Destroyed outside every lock: a coroutine's frames release what they
  // hold, other waiters among them, and their destructors take kit locks.
  assert_no_kit_lock();
  for (auto& [raw, weak] : parked) {
    if (auto waiter = weak.lock()) {
      Resume dropped = waiter->take_for_shutdown();
    }
  }
}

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

bool wake_from_completion(Waiter& waiter) {
  if (!waiter.claim()) return false;
  waiter.deliver(true);
  return true;
}

bool is_woken(const Waiter& waiter) { return waiter.woken(); }

SteadyTime parking_timer_expiry(const asio::any_io_executor& ex) { return ParkingService::of(ex).timer_expiry(); }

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
  const auto ended = [](const std::weak_ptr<Waiter>& w) {
    auto p = w.lock();
    return !p || !p->waiting();
  };
  // A task that selects in a loop adds a new waiter on every pass, and the
  // one it added on the pass before, ended by another source, is usually
  // the last in the list: dropped here, the list stays short and the ended
  // waiter's memory is freed at once (a weak reference keeps it), for the
  // next waiter to reuse while it is still in the caches.
  while (!waiters_.empty() && ended(waiters_.back())) waiters_.pop_back();
  if (waiters_.size() >= prune_at_) {
    std::erase_if(waiters_, ended);
    prune_at_ = std::max<std::size_t>(16, waiters_.size() * 2);
  }
  waiters_.push_back(waiter);
}

bool Wakes::claim(std::shared_ptr<Waiter> waiter) {
  if (!waiter->claim()) return false;
  if (!first_) {
    first_ = std::move(waiter);
  } else {
    more_.push_back(std::move(waiter));
  }
  return true;
}

void Wakes::run_all() {
  assert_no_kit_lock();
  // Taken out first: a resumption that destroys a coroutine may run
  // destructors that wake through other Wakes objects, never this one.
  std::shared_ptr<Waiter> first = std::move(first_);
  std::vector<std::shared_ptr<Waiter>> more = std::move(more_);
  more_.clear();
  first->deliver(here_);
  for (const std::shared_ptr<Waiter>& w : more) w->deliver(here_);
}

bool WaitList::wake_one(Wakes& wakes) {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> w = waiters_.front().lock();
    waiters_.pop_front();
    if (w && wakes.claim(std::move(w))) return true;
  }
  return false;
}

void WaitList::wake_all(Wakes& wakes) {
  for (auto& weak : waiters_) {
    if (auto w = weak.lock()) wakes.claim(std::move(w));
  }
  waiters_.clear();
}

}  // namespace lw::core::detail
