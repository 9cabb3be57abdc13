// The io_context an asynchronous request completes on may be destroyed as soon
// as the awaiting coroutine has its result, or even while the request is
// still running; neither may leave the request's thread touching it.
#include "lw/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client_test_util.hpp"
#include "lw/fakes/server.hpp"

namespace lw::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using test::get;

// Signals when the last copy of the request (and so its callbacks) is gone.
struct Released {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
};

struct ReleaseOnDestruction {
  std::shared_ptr<Released> released;
  ~ReleaseOnDestruction() {
    std::lock_guard lock(released->mutex);
    released->done = true;
    released->cv.notify_all();
  }
};

TEST(HttpClientAsyncLifetime, IoContextDestroyedRightAfterTheResult) {
  lw::fakes::Server server;
  server.when_empty("GET", "/r", lw::fakes::WhenEmpty::repeat_last);
  server.script("GET", "/r", {.body = "r"});
  auto client = http_client_builder().no_proxy().timeout(5s).build();
  ASSERT_TRUE(client) << client.error().message;

  constexpr int kRounds = 150;
  int ok = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::optional<HttpResult> got;
    {
      auto io = std::make_unique<asio::io_context>();
      asio::co_spawn(
          *io,
          [&]() -> asio::awaitable<void> {
            HttpRequest request = get(server.url("/r"));
            asio::awaitable<HttpResult> sending = (*client)->async_send(std::move(request));
            got = co_await std::move(sending);
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      // Only as far as the coroutine's end; the io_context goes right after.
      while (!got && io->run_one() > 0) {
      }
    }
    if (got && *got && (*got)->body == "r") ++ok;
  }
  EXPECT_EQ(ok, kRounds);
}

TEST(HttpClientAsyncLifetime, IoContextDestroyedWhileTheRequestRuns) {
  lw::fakes::Server server;
  server.script("GET", "/hang", {.hang = true});
  // The time-out only bounds the test should the request not be stopped.
  auto client = http_client_builder().no_proxy().timeout(3s).build();
  ASSERT_TRUE(client) << client.error().message;

  auto released = std::make_shared<Released>();
  bool resumed = false;
  std::chrono::steady_clock::duration destroying{};
  {
    auto io = std::make_unique<asio::io_context>();
    HttpRequest request = get(server.url("/hang"));
    request.on_progress = [guard = std::make_shared<ReleaseOnDestruction>(released)](const HttpProgress&) {};
    asio::co_spawn(
        *io,
        [&, request = std::move(request)]() mutable -> asio::awaitable<void> {
          asio::awaitable<HttpResult> sending = (*client)->async_send(std::move(request));
          HttpResult result = co_await std::move(sending);
          resumed = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io->poll();
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    const auto started = std::chrono::steady_clock::now();
    io.reset();
    destroying = std::chrono::steady_clock::now() - started;
  }
  // The request was stopped while its io_context went away, not left hanging.
  EXPECT_TRUE(released->wait_for(1s));
  EXPECT_LT(destroying, 1s);
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace lw::net
