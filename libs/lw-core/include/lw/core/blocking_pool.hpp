#pragma once
// Runs blocking work (file system scans, hashing, a synchronous library
// call) on threads of its own, off the runtime's threads.
//
//   BlockingPool pool;
//   auto job = [path] { return hash_file(path); };
//   auto hashing = pool.run(std::move(job));
//   std::expected<std::string, TaskFailure> digest = co_await std::move(hashing);
//   if (!digest) { log it once, or digest.error().rethrow(); }
//
// (A named callable, not a lambda written inside the co_await: GCC 12
// destroys twice a capturing lambda that is a temporary in a co_await.)
//
// The awaiting coroutine resumes on its own executor with the job's result,
// or with how the job failed as a value: TaskFailure::threw with the job's
// exception, or TaskFailure::cancelled when the job never ran (queued at
// shutdown, or run() after shutdown). Nothing the job throws reaches the
// caller as an exception. A job that ends after its awaiting coroutine is
// gone (cancelled, or destroyed with its runtime) drops its result and posts
// nothing.
//
// The awaiting coroutine's io_context must outlive every hand-over into it.
// The coroutine does not go on past its co_await until the job's thread has
// left the post that resumed it, so once every coroutine that awaited a job
// has ended, the io_context may go at once. A job still running when the
// io_context goes may be handing over just then: so the owner of an
// io_context that it destroys while jobs may still run for it ends the pools
// whose jobs post into it first: shutdown() or the destructor (a pool
// declared after the io_context goes before it), or wait_idle() for a pool
// that outlives it (the process's pool).
//
// Cancellation: cancelling the awaiting operation itself throws
// operation_aborted in the awaiter, as any other wait of a coroutine being
// torn down does; it cannot stop a job that already runs, whose result is
// dropped.
//
// Thread-safe.
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/core/task.hpp"
#include "lw/core/waiter.hpp"

namespace lw::core {

namespace detail {

// One queued call: the pool runs it or abandons it; the awaiting frame closes
// it when it ends, after which nothing is delivered.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  virtual void abandon() = 0;
};

template <class R>
class BlockingCall final : public BlockingJob {
 public:
  using Result = std::expected<R, TaskFailure>;

  template <class F>
  BlockingCall(F&& f, const std::shared_ptr<Waiter>& waiter) : f_(std::forward<F>(f)), waiter_(waiter) {}

  void run() override {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        deliver(Result());
      } else {
        deliver(Result(f_()));
      }
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Delivered once the catch has ended: inside it, this thread holds the
    // exception too, and the awaiter, woken at once, may be done with it
    // before the catch ends; the exception would then be destroyed here,
    // after the awaiter read it, ordered only by the C++ runtime's own
    // reference count, which the thread sanitizer cannot see.
    deliver(std::unexpected(TaskFailure::threw(std::move(failure))));
  }

  void abandon() override { deliver(std::unexpected(TaskFailure::cancelled())); }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  // By the resumed awaiter. Waits until the job's thread has left its
  // hand-over: it resumes the awaiter by posting to the awaiter's executor
  // and is still inside that post (asio signals its wake-up after releasing
  // its queue) when the awaiter runs. Once the awaiter has taken the result,
  // nothing of the hand-over touches the awaiter's io_context any more, so
  // the io_context may go as soon as the awaiter ends. The wait is the tail
  // of a post: a few microseconds at most.
  Result take() {
    handed_over_.wait(false, std::memory_order_acquire);
    std::lock_guard lock(mutex_);
    assert(result_);
    return std::move(*result_);
  }

 private:
  void deliver(Result result) {
    {
      Wakes wakes;  // given after the unlock
      std::lock_guard lock(mutex_);
      if (!open_ || result_) return;
      result_.emplace(std::move(result));
      if (auto waiter = waiter_.lock()) wakes.claim(std::move(waiter));
    }
    handed_over_.store(true, std::memory_order_release);
    handed_over_.notify_one();
  }

  std::move_only_function<R()> f_;
  KitMutex mutex_;
  bool open_ = true;
  std::weak_ptr<Waiter> waiter_;
  std::optional<Result> result_;  // set once: the job's delivery
  std::atomic<bool> handed_over_{false};  // the delivering thread has left deliver()'s hand-over
};

template <class R>
struct CloseOnExit {
  std::shared_ptr<BlockingCall<R>> call;
  ~CloseOnExit() { call->close(); }
};

}  // namespace detail

class BlockingPool {
 public:
  // How long a thread with nothing to do waits for work before it ends: a
  // burst of jobs (a media scan) leaves no idle threads behind for the rest
  // of the run, while jobs that follow each other closely reuse one.
  static constexpr std::chrono::seconds kDefaultKeepAlive{10};

  // Up to `max_threads` threads, started when work arrives and ended after
  // `keep_alive` without work.
  explicit BlockingPool(std::size_t max_threads = 16,
                        std::chrono::steady_clock::duration keep_alive = kDefaultKeepAlive);
  // shutdown(3 s) unless done before.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The job's result, or how it failed (see the top of this file).
  template <class F>
  [[nodiscard]] boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailure>> run(F f) {
    return run_on(this, std::move(f));
  }

  // Takes no more work, abandons queued jobs, and waits up to `bound` for the
  // running ones. True when every pool thread ended in time; threads still
  // busy then run on until their job ends, and the destructor joins them.
  // The pool owns its threads: the destructor waits for every running job
  // (jobs are file work and library calls that end; a wait that may last
  // for ever, such as a child process's, does not belong here).
  bool shutdown(std::chrono::steady_clock::duration bound = std::chrono::seconds(3));

  // No job queued or running: every job taken so far has delivered its
  // result (or been abandoned), so its awaiter's resumption is posted.
  bool idle() const;

  // Waits up to `bound` until idle(); true when it is.
  bool wait_idle(std::chrono::steady_clock::duration bound) const;

  // How many threads the pool has now (busy or waiting for work).
  std::size_t threads() const;

  struct State;  // shared with the pool's threads; defined in the source

 private:
  // False when the pool is shut down (the job is not taken).
  bool submit(std::shared_ptr<detail::BlockingJob> job);

  template <class F>
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, TaskFailure>> run_on(
      BlockingPool* pool, F f) {
    using R = std::invoke_result_t<F&>;
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<detail::Waiter> waiter = detail::make_waiter(ex);
    auto call = std::make_shared<detail::BlockingCall<R>>(std::move(f), waiter);
    detail::CloseOnExit<R> closer{call};
    if (!pool->submit(call)) co_return std::unexpected(TaskFailure::cancelled());
    co_await detail::wait(waiter);
    co_return call->take();
  }

  std::shared_ptr<State> state_;
};

// The process's pool for short file work (a cache write, a configuration
// read), used where the caller passes none. Made on first use; shut down (3 s
// bound) at exit.
BlockingPool& default_blocking_pool();

}  // namespace lw::core
