#include "lw/core/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include "lw/core/time.hpp"

namespace lw::core {

// Threads are detached and share this state, so that shutdown can leave a
// thread stuck in a job behind without blocking on it.
struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<std::shared_ptr<detail::BlockingJob>> queue;
  std::size_t max_threads;
  std::chrono::steady_clock::duration keep_alive;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t unfinished = 0;  // queued or running
  bool stopping = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> state);

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::shared_ptr<detail::BlockingJob> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(job));
  ++state_->unfinished;
  if (state_->idle == 0 && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(worker, state_).detach();
  } else {
    state_->work_ready.notify_one();
  }
  return true;
}

bool BlockingPool::shutdown(std::chrono::steady_clock::duration bound) {
  std::deque<std::shared_ptr<detail::BlockingJob>> abandoned;
  const SteadyTime deadline = real_time().steady_now() + bound;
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
  return state_->thread_ended.wait_until(lock, deadline, [this] { return state_->threads == 0; });
}

bool BlockingPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->unfinished == 0;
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

void worker(std::shared_ptr<BlockingPool::State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      std::shared_ptr<detail::BlockingJob> job = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      --state->unfinished;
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
  state->thread_ended.notify_all();
}

}  // namespace

}  // namespace lw::core
