#include "openssl_roots.hpp"

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "lw/core/blocking_pool.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/test_task.hpp"

namespace lw::net::detail {
namespace {

namespace asio = boost::asio;

using AnchorsResult = std::expected<RootStore, std::string>;

// Holds a pool's thread until released; lets it go however the test ends,
// before the pool joins it (declared after the pool).
struct PoolHold {
  std::promise<void> promise;
  std::shared_future<void> released = promise.get_future().share();
  bool done = false;
  void release() {
    if (!std::exchange(done, true)) promise.set_value();
  }
  ~PoolHold() { release(); }
};

// Occupies `pool`'s one thread until `released` is ready.
asio::awaitable<void> occupy(core::BlockingPool& pool, std::shared_future<void> released, std::atomic<bool>& busy) {
  auto job = [released, &busy] {
    busy = true;
    released.wait();
  };
  auto holding = pool.run(std::move(job));
  (void)co_await std::move(holding);  // ends when the test releases it
}

// The first read of the built-in roots (the whole bundle, tens of
// milliseconds) happens on the blocking pool: while it is held back (the
// pool's one thread busy), the runtime goes on answering a request on a
// loopback socket, as it would the page; the read then hands the store over,
// and later reads take it at once, without the pool.
TEST(TrustAnchors, TheFirstReadOfTheBuiltInRootsLeavesTheRuntimeFree) {
  asio::io_context io;
  core::BlockingPool pool(1);  // after the io_context: joined before it goes
  BuiltinRoots roots;          // a cell of its own: this is its first read
  PoolHold first_hold;
  std::atomic<bool> pool_busy = false;
  test_support::TestTask occupying(io, occupy(pool, first_hold.released, pool_busy));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return pool_busy.load(); }));

  std::optional<AnchorsResult> anchors;
  test_support::TestTask reading(io, [&]() -> asio::awaitable<void> {
    auto read = trust_anchors(std::nullopt, pool, roots);
    anchors = co_await std::move(read);
  });

  // A request answered on the same runtime meanwhile.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string answered;
  test_support::TestTask serving(io, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 3> request{};
    co_await asio::async_read(peer, asio::buffer(request), asio::use_awaitable);
    const std::string reply = "ok:" + std::string(request.data(), request.size());
    co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
  });
  test_support::TestTask asking(io, [&]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    const std::string request = "GET";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    std::array<char, 6> reply{};
    co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
    answered.assign(reply.data(), reply.size());
  });
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return !answered.empty(); }));
  EXPECT_EQ(answered, "ok:GET");
  EXPECT_FALSE(anchors.has_value()) << "the read waits for the pool";
  EXPECT_EQ(roots.if_read(), nullptr);

  first_hold.release();
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return anchors.has_value(); }));
  ASSERT_TRUE(anchors->has_value()) << anchors->error();
  EXPECT_GT(root_count(anchors->value().get()), 20u) << "the whole public bundle";
  ASSERT_NE(roots.if_read(), nullptr);
  EXPECT_EQ(roots.if_read()->get(), anchors->value().get());

  // Read once: handed over at once, while the pool's thread is busy again.
  PoolHold second_hold;
  pool_busy = false;
  test_support::TestTask occupying_again(io, occupy(pool, second_hold.released, pool_busy));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return pool_busy.load(); }));
  std::optional<AnchorsResult> again;
  test_support::TestTask reading_again(io, [&]() -> asio::awaitable<void> {
    auto read = trust_anchors(std::nullopt, pool, roots);
    again = co_await std::move(read);
  });
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return again.has_value(); }));
  second_hold.release();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(again->value().get(), anchors->value().get());
}

// A caller's own roots (a test's CA) are read where they are asked for.
TEST(TrustAnchors, OwnRootsAreReadAsTheyStand) {
  asio::io_context io;
  core::BlockingPool pool(1);
  BuiltinRoots roots;
  std::optional<AnchorsResult> anchors;
  test_support::TestTask reading(io, [&]() -> asio::awaitable<void> {
    auto read = trust_anchors(fakes::pem_text(fakes::test_ca_file()), pool, roots);
    anchors = co_await std::move(read);
  });
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return anchors.has_value(); }));
  ASSERT_TRUE(anchors->has_value()) << anchors->error();
  EXPECT_EQ(root_count(anchors->value().get()), 1u);
  EXPECT_EQ(roots.if_read(), nullptr) << "the built-in roots are not read for it";
  EXPECT_EQ(pool.threads(), 0u) << "no job for the pool";
}

}  // namespace
}  // namespace lw::net::detail
