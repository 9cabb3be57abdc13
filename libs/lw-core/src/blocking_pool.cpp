#include "lw/core/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

#include "lw/core/io_thread.hpp"
#include "lw/core/time.hpp"

namespace lw::core {

// The pool owns its threads. A thread that ends (its keep-alive passed, or
// the pool stops) moves its handle to `ended`; whoever takes the lock next
// joins those, and the destructor joins every one, so no thread outlives the
// pool and none is detached.
struct BlockingPool::State {
  detail::KitMutex mutex;
  std::condition_variable_any work_ready;
  std::condition_variable_any thread_ended;
  std::condition_variable_any became_idle;  // unfinished fell to 0
  std::deque<std::shared_ptr<detail::BlockingJob>> queue;
  std::size_t max_threads;
  std::chrono::steady_clock::duration keep_alive;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t unfinished = 0;  // queued or running
  bool stopping = false;
  std::list<std::thread> running;  // threads that have not ended
  std::list<std::thread> ended;    // ended, to be joined
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> state, std::list<std::thread>::iterator self);

// Joins the threads that have ended; with the lock held, which it releases
// for the joins (a thread in `ended` has nothing left to do but return).
void join_ended(BlockingPool::State& state, std::unique_lock<detail::KitMutex>& lock) {
  if (state.ended.empty()) return;
  std::list<std::thread> ended;
  ended.swap(state.ended);
  lock.unlock();
  for (std::thread& t : ended) t.join();
  lock.lock();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() {
  shutdown();
  std::unique_lock lock(state_->mutex);
  state_->thread_ended.wait(lock, [this] { return state_->threads == 0; });
  join_ended(*state_, lock);
}

bool BlockingPool::submit(std::shared_ptr<detail::BlockingJob> job) {
  std::unique_lock lock(state_->mutex);
  join_ended(*state_, lock);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  ++state_->unfinished;
  if (state_->idle == 0 && state_->threads < state_->max_threads) {
    ++state_->threads;
    auto self = state_->running.emplace(state_->running.end());
    *self = std::thread(worker, state_, self);
  } else {
    state_->work_ready.notify_one();
  }
  return true;
}

bool BlockingPool::shutdown(std::chrono::steady_clock::duration bound) {
  std::deque<std::shared_ptr<detail::BlockingJob>> abandoned;
  // The clock itself, not real_time(): the process's default pool is shut
  // down by its destructor at exit, after real_time()'s object may be gone.
  const SteadyTime deadline = SteadyClock::now() + bound;
  std::unique_lock lock(state_->mutex);
  if (!state_->stopping) {
    state_->stopping = true;
    abandoned.swap(state_->queue);
    state_->work_ready.notify_all();
  }
  lock.unlock();
  for (auto& job : abandoned) job->abandon();
  const std::size_t abandoned_count = abandoned.size();
  abandoned.clear();
  lock.lock();
  state_->unfinished -= abandoned_count;
  if (state_->unfinished == 0) state_->became_idle.notify_all();
  const bool all_ended = state_->thread_ended.wait_until(lock, deadline, [this] { return state_->threads == 0; });
  join_ended(*state_, lock);
  return all_ended;
}

bool BlockingPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->unfinished == 0;
}

bool BlockingPool::wait_idle(std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->became_idle.wait_for(lock, bound, [this] { return state_->unfinished == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(4);
  return pool;
}

namespace {

void worker(std::shared_ptr<BlockingPool::State> state, std::list<std::thread>::iterator self) {
  name_this_thread("lw-blocking");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      std::shared_ptr<detail::BlockingJob> job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      if (--state->unfinished == 0) state->became_idle.notify_all();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work_ready.wait_for(lock, state->keep_alive,
                                                  [&state] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (!woken) break;  // no work for keep_alive: the thread is not needed
  }
  --state->threads;
  // The handle moves to `ended` for a join; the iterator stays valid, since
  // lists splice without moving their elements.
  state->ended.splice(state->ended.end(), state->running, self);
  state->thread_ended.notify_all();
}

}  // namespace

}  // namespace lw::core
