#include "lw/adapter/idle.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/log/capture.hpp"

namespace lw::adapter {
namespace {

namespace asio = boost::asio;

// A stand-in sending handle: the channel is "open" while any copy lives.
struct FakeSender {
  std::shared_ptr<int> channel;
};

// Runs every ready handler, also after the context ran out of work once.
void drain(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

TEST(IdleAdapter, HoldsTheSenderUntilCancelledThenEnds) {
  asio::io_context io;
  log::ScopedCapture capture;
  auto channel = std::make_shared<int>(0);
  std::weak_ptr<int> open = channel;
  core::CancelToken root;
  core::CancelToken adapter_token = root.child();

  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", PlayerKind::lor},
                                 FakeSender{std::move(channel)}, adapter_token);
  drain(io);
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(open.expired()) << "the sender must be held while the adapter runs";

  adapter_token.cancel();
  drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(open.expired()) << "the sender must be released when the adapter ends";
  EXPECT_FALSE(root.is_cancelled());

  bool joined_ok = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { joined_ok = (co_await task.join()).has_value(); },
                 [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  drain(io);
  EXPECT_TRUE(joined_ok);
  EXPECT_TRUE(capture.records().empty()) << "the idle adapter logs nothing";
}

TEST(IdleAdapter, EndsWhenTheRootTokenIsCancelled) {
  asio::io_context io;
  auto channel = std::make_shared<int>(0);
  std::weak_ptr<int> open = channel;
  core::CancelToken root;
  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", PlayerKind::lor},
                                 FakeSender{std::move(channel)}, root.child());
  drain(io);
  root.cancel();
  drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(open.expired());
}

TEST(IdleAdapter, AlreadyCancelledTokenEndsAtOnce) {
  asio::io_context io;
  auto channel = std::make_shared<int>(0);
  std::weak_ptr<int> open = channel;
  core::CancelToken token;
  token.cancel();
  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", PlayerKind::lor},
                                 FakeSender{std::move(channel)}, token);
  drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(open.expired());
}

}  // namespace
}  // namespace lw::adapter
