#pragma once
// Running the client's coroutines in tests: on a real io_context against a
// fake fppd on loopback, or on virtual time against the scripted HTTP client.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/test_support/test_task.hpp"

namespace lw::fpp::testing {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<T>* out) {
  T value = co_await std::move(body);
  out->emplace(std::move(value));
}

// Runs `body` on `io` (real time) until it completes, at most 20 s.
template <class T>
T run_real(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> out;
  auto stored = store_result(std::move(body), &out);
  auto done = asio::co_spawn(io, std::move(stored), asio::use_future);
  io.restart();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up)
    io.run_for(std::chrono::milliseconds(5));
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the operation did not end within 20 s");
  done.get();
  return std::move(*out);
}

template <class T>
asio::awaitable<void> store_shared(asio::awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
  T value = co_await std::move(body);
  out->emplace(std::move(value));
}

using test_support::Started;

// Starts `body` on `io` and runs what is ready; the result stays empty while
// the body waits (it goes on with later advances of virtual time).
template <class T>
Started<T> start_virtual(asio::io_context& io, asio::awaitable<T> body) {
  Started<T> started;
  auto stored = store_shared(std::move(body), started.result);
  started.task = test_support::TestTask(io, std::move(stored));
  io.restart();
  io.poll();
  return started;
}

template <class T>
std::optional<T> run_virtual(asio::io_context& io, core::VirtualTime& time, asio::awaitable<T> body,
                             core::SteadyClock::duration span) {
  auto out = start_virtual(io, std::move(body));
  time.advance(io, span);
  io.poll();
  return *out;
}

}  // namespace lw::fpp::testing
