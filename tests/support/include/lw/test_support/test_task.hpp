#pragma once
// A task a test starts and owns. Tests start coroutines as the program does,
// through lw::core::spawn, never with asio::detached, which drops what
// escapes them: this handle keeps the task, and when the handle goes, a task
// that ended by an exception fails the test with the exception's message. A
// task still waiting then (a server's loop, a wait the test shows never
// ends) runs on until its runtime goes; one that ended with its runtime is
// no failure.
//
//   test_support::TestTask reader(io, read_all(channel));       // a coroutine
//   test_support::TestTask server(io, [&]() -> asio::awaitable<void> { ... });
//   ... run io until the condition ...
//   EXPECT_TRUE(reader.finished());
//
// A callable is kept in the task's own frame while it runs, so its captures
// outlive the statement that started it.
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"

namespace lw::test_support {

class TestTask {
 public:
  TestTask() = default;
  // `where`: an io_context or an executor.
  template <class Where>
  TestTask(Where&& where, boost::asio::awaitable<void> body)
      : task_(core::spawn(std::forward<Where>(where), std::move(body))) {}
  template <class Where, class Body>
    requires std::invocable<Body&> && std::same_as<std::invoke_result_t<Body&>, boost::asio::awaitable<void>>
  TestTask(Where&& where, Body body) : task_(core::spawn(std::forward<Where>(where), call(std::move(body)))) {}

  TestTask(TestTask&&) noexcept = default;
  TestTask& operator=(TestTask&& other) noexcept {
    expect_no_exception();
    task_ = std::move(other.task_);
    return *this;
  }
  ~TestTask() { expect_no_exception(); }

  bool finished() const { return task_.valid() && task_.is_finished(); }
  const core::Task<void>& task() const { return task_; }

 private:
  template <class Body>
  static boost::asio::awaitable<void> call(Body body) {
    auto running = body();
    co_await std::move(running);
  }

  void expect_no_exception() const {
    if (!finished()) return;
    const auto result = task_.take_result();
    if (result || !result.error().exception()) return;
    try {
      std::rethrow_exception(result.error().exception());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a test's task ended by an exception: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "a test's task ended by an exception";
    }
  }

  core::Task<void> task_;
};

// A started coroutine: the slot its result lands in (read through * and ->)
// and its task, owned until this goes.
template <class T>
struct Started {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  TestTask task;

  std::optional<T>& operator*() const { return *result; }
  std::optional<T>* operator->() const { return result.get(); }
};

}  // namespace lw::test_support
