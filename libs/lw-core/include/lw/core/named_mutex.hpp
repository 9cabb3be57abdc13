#pragma once
// A mutex with a name that a failure can be told by. When a holder unwinds by
// exception, the protected state may be half-changed: the mutex is poisoned,
// and the next lock ends the process with "<name>: poisoned" on standard
// error (exit status 101), rather than let anyone read broken state.
//
// Never hold a NamedMutex across a co_await, and never wake a task under it
// (a channel send, a watch publication, a notify or cancel): collect under
// the lock, act after it.
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace lw::core {

class NamedMutex {
 public:
  explicit NamedMutex(std::string_view name) : name_(name) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  class Guard {
   public:
    explicit Guard(NamedMutex& m);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    NamedMutex& m_;
    int exceptions_at_lock_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }
  std::string_view name() const noexcept { return name_; }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  [[noreturn]] void die() const;

  std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

// State that is only reachable under its NamedMutex.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(std::string_view name, Args&&... args) : mutex_(name), value_(std::forward<Args>(args)...) {}

  // Runs fn(T&) under the lock and returns its result.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    auto guard = mutex_.lock();
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    auto guard = mutex_.lock();
    return std::forward<Fn>(fn)(std::as_const(value_));
  }

 private:
  mutable NamedMutex mutex_;
  T value_;
};

}  // namespace lw::core
