#include "lw/net/resolve.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lookups the test answers by hand, in the order they were started.
struct ScriptedLookups {
  struct Pending {
    std::string host;
    std::function<void(AddressesResult)> done;
  };
  std::deque<Pending> pending;
  bool network_changes = false;  // what the next look at the network says

  HostLookups::Options options(core::TimeSource& time) {
    HostLookups::Options o;
    o.time = &time;
    o.start_lookup = [this](asio::any_io_executor, std::string host, std::function<void(AddressesResult)> done) {
      pending.push_back({std::move(host), std::move(done)});
    };
    o.network_changed = [this] { return std::exchange(network_changes, false); };
    return o;
  }
  void answer(AddressesResult result) {
    ASSERT_FALSE(pending.empty());
    Pending next = std::move(pending.front());
    pending.pop_front();
    next.done(std::move(result));
  }
};

Addresses one_address(const char* text) { return Addresses(1, asio::ip::make_address(text)); }

class ResolveTest : public ::testing::Test {
 protected:
  // A resolve running as a task of its own; its answer once it has one.
  struct Running {
    core::Task<AddressesResult> task;
    std::optional<AddressesResult> answer() {
      if (!task.is_finished()) return std::nullopt;
      return core::value_or_rethrow(task.take_result());
    }
  };
  Running resolve(std::string host) {
    Running r{core::spawn(io, lookups.resolve(std::move(host)))};
    io.restart();
    io.poll();  // runs it until it answers or waits
    return r;
  }
  AddressesResult resolved(std::string host) {
    Running r = resolve(std::move(host));
    EXPECT_TRUE(test_support::run_io_until(io, [&] { return r.task.is_finished(); }));
    return *r.answer();
  }

  asio::io_context io;
  core::VirtualTime time;
  ScriptedLookups script;
  HostLookups lookups{script.options(time)};
};

TEST_F(ResolveTest, AnIpLiteralIsTakenAsItStandsWithoutALookup) {
  EXPECT_EQ(resolved("127.0.0.3"), one_address("127.0.0.3"));
  EXPECT_EQ(resolved("::1"), one_address("::1"));
  EXPECT_TRUE(script.pending.empty());
  EXPECT_EQ(lookups.lookups_started(), 0u);
}

TEST_F(ResolveTest, CallersOfANameBeingLookedUpWaitForThatLookup) {
  Running first = resolve("sync.example");
  Running second = resolve("sync.example");
  ASSERT_EQ(script.pending.size(), 1u) << "one lookup for both";
  EXPECT_FALSE(first.answer());
  script.answer(one_address("192.0.2.7"));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return first.task.is_finished() && second.task.is_finished(); }));
  EXPECT_EQ(*first.answer(), one_address("192.0.2.7"));
  EXPECT_EQ(*second.answer(), one_address("192.0.2.7"));
  EXPECT_EQ(lookups.lookups_started(), 1u);
}

struct HoldCase {
  const char* name;
  AddressesResult answer;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
class ResolveHoldTest : public ResolveTest, public ::testing::WithParamInterface<HoldCase> {};

// A box that cannot reach its service retries every few seconds: the same
// answer is given from memory for the hold, then looked up again.
TEST_P(ResolveHoldTest, AnAnswerIsKeptForItsHold) {
  Running first = resolve("sync.example");
  script.answer(GetParam().answer);
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return first.task.is_finished(); }));
  EXPECT_EQ(*first.answer(), GetParam().answer);

  time.advance(io, 29s);
  EXPECT_EQ(resolved("sync.example"), GetParam().answer);
  EXPECT_TRUE(script.pending.empty()) << "no lookup within the hold";

  time.advance(io, 1s);
  Running again = resolve("sync.example");
  EXPECT_EQ(script.pending.size(), 1u) << "looked up again once the hold is over";
  script.answer(one_address("192.0.2.9"));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return again.task.is_finished(); }));
  EXPECT_EQ(*again.answer(), one_address("192.0.2.9"));
}

INSTANTIATE_TEST_SUITE_P(Resolve, ResolveHoldTest,
                         ::testing::Values(HoldCase{"Failure", std::unexpected(std::string("Host not found"))},
                                           HoldCase{"Addresses", one_address("192.0.2.7")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolveTest, ANetworkChangeForgetsWhatWasKept) {
  Running first = resolve("sync.example");
  script.answer(std::unexpected(std::string("Temporary failure in name resolution")));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return first.task.is_finished(); }));
  EXPECT_FALSE(resolved("sync.example").has_value());
  EXPECT_TRUE(script.pending.empty());

  script.network_changes = true;  // an address or a route came
  Running after = resolve("sync.example");
  ASSERT_EQ(script.pending.size(), 1u);
  script.answer(one_address("192.0.2.7"));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return after.task.is_finished(); }));
  EXPECT_EQ(*after.answer(), one_address("192.0.2.7"));
}

// A connect that gives up (its time limit) leaves its lookup running: the
// next connect waits for that one instead of queueing another behind it.
TEST_F(ResolveTest, ALookupOutlivesTheCallerThatStartedIt) {
  Running first = resolve("sync.example");
  first.task.abort();
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return first.task.is_finished(); }));
  Running second = resolve("sync.example");
  EXPECT_EQ(script.pending.size(), 1u) << "still the first lookup";
  script.answer(one_address("192.0.2.7"));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return second.task.is_finished(); }));
  EXPECT_EQ(*second.answer(), one_address("192.0.2.7"));
  EXPECT_EQ(lookups.lookups_started(), 1u);
}

TEST_F(ResolveTest, ALookupThatCanNoLongerAnswerIsStartedAfresh) {
  Running waiting = resolve("sync.example");
  ASSERT_EQ(script.pending.size(), 1u);
  script.pending.clear();  // its `done` goes uncalled
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return script.pending.size() == 1; }));
  EXPECT_EQ(lookups.lookups_started(), 2u);
  script.answer(one_address("192.0.2.7"));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return waiting.task.is_finished(); }));
  EXPECT_EQ(*waiting.answer(), one_address("192.0.2.7"));
}

}  // namespace
}  // namespace lw::net
