/*
 * Runs the idle adapter's task on a local io_context that the test polls by hand, so each step
 * happens in a fixed order without threads or waits. The tests watch two things: whether the task
 * has finished and whether the sender it was given has been released. The last test replaces the
 * fake sender with a real channel and checks what its receiver sees.
 */
#include "lw/adapter/idle.hpp"

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/channel.hpp"
#include "lw/log/capture.hpp"

namespace lw::adapter {
namespace {

namespace asio = boost::asio;

// A stand-in sending handle: the channel is "open" while any copy lives.
struct FakeSender {
  // Shared ownership makes the release visible: a weak_ptr to the same object expires when the
  // last copy is destroyed.
  std::shared_ptr<int> channel;
};

// Runs every ready handler, also after the context ran out of work once.
void drain(asio::io_context& io) {
  for (;;) {
    // A context that ran out of work stays stopped, and poll() would then return 0 at once even
    // with new handlers queued.
    if (io.stopped()) io.restart();
    // One handler may post another, so only a poll that ran nothing ends the loop.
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

  // Moving the channel in leaves the test no owner of its own, so `open` expires only once the
  // adapter's side lets go.
  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", config::PlayerKind::Lor},
                                 FakeSender{std::move(channel)}, adapter_token);
  drain(io);
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(open.expired()) << "the sender must be held while the adapter runs";

  adapter_token.cancel();
  drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(open.expired()) << "the sender must be released when the adapter ends";
  // Cancelling a child token must not reach its parent.
  EXPECT_FALSE(root.is_cancelled());

  bool joined_ok = false;
  // join() has to be awaited, so a small coroutine does it; the completion handler rethrows, which
  // brings an exception out of drain() and fails the test.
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
  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", config::PlayerKind::Lor},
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
  // Cancelled before the spawn, so the task must notice the state it starts with and not only a
  // later change.
  token.cancel();
  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", config::PlayerKind::Lor},
                                 FakeSender{std::move(channel)}, token);
  drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(open.expired());
}


// With the real adapter event channel: the driver sees the channel's end once
// the idle adapter is stopped and no other sender is left.
TEST(IdleAdapter, DriverSeesChannelEndAfterStopAndLastSender) {
  asio::io_context io;
  auto [tx, rx] = core::Channel<AdapterEvent>::bounded(256);
  auto other_sender = tx;  // e.g. a second task of another adapter
  core::CancelToken token;
  auto task = spawn_idle_adapter(io.get_executor(), AdapterLabel{"lor", config::PlayerKind::Lor}, std::move(tx),
                                 token);

  bool received = false;
  // Starts empty as well, so `received` is what tells a finished recv() from one still waiting.
  std::optional<AdapterEvent> event;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        event = co_await rx.recv();
        received = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  drain(io);
  EXPECT_FALSE(received);

  token.cancel();
  drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(received) << "another sender still holds the channel open";

  { auto gone = std::move(other_sender); }
  // The block above destroyed the last sender, which lets the pending recv() complete with no
  // value.
  drain(io);
  EXPECT_TRUE(received);
  EXPECT_FALSE(event.has_value()) << "the idle adapter sends no event; the driver sees the end";
}

}  // namespace
}  // namespace lw::adapter
