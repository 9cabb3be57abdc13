#pragma once
// What the pairing and auto-provisioning tests share: virtual time, an
// io_context the test drives, a scripted HTTP client and a seeded random
// source, bundled as the runtime the code under test is given; and the
// credential saver that records what it is asked to save.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/random.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/provision/credentials.hpp"

namespace lw::provision::testing {

struct ProvisionRig {
  core::VirtualTime time;
  boost::asio::io_context io;
  core::BlockingPool pool{1};  // goes before the runtime its jobs post into
  std::shared_ptr<net::testing::FakeHttpClient> http = std::make_shared<net::testing::FakeHttpClient>(time);
  core::SeededRandom random{20261213};

  ProvisionRuntime runtime() {
    return ProvisionRuntime{.executor = io.get_executor(),
                            .time = &time,
                            .random = &random,
                            .make_client = [http = http]() -> std::expected<net::HttpClientPtr, std::string> {
                              return net::HttpClientPtr(http);
                            },
                            .blocking = &pool};
  }

  // Runs whatever is ready, without moving the clocks, until nothing is
  // left to do: also the saves on the pool (real threads) and what their
  // results wake.
  void settle() {
    for (;;) {
      time.advance(io, core::SteadyClock::duration::zero());
      if (pool.idle()) {
        if (io.restart(), io.poll() == 0) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Moves virtual time on, then settles.
  void advance(std::chrono::nanoseconds d) {
    time.advance(io, std::chrono::duration_cast<core::SteadyClock::duration>(d));
    settle();
  }
};

// The rig with a cancel token for the task under test and a saver that
// records each (token, display id) it is given, or fails with `save_error`
// when that is set. The owner calls stop() first thing in its destructor,
// while whatever the task reads is still alive.
struct SavingRig : ProvisionRig {
  core::CancelToken cancel;
  std::vector<std::pair<std::string, std::string>> saved;
  std::optional<std::string> save_error;

  CredentialSaver recording_saver() {
    return [this](std::string_view token, std::string_view display) -> std::expected<void, std::string> {
      if (save_error) return std::unexpected(*save_error);
      saved.emplace_back(token, display);
      return {};
    };
  }
  // Cancels the task and runs what that wakes.
  void stop() {
    cancel.cancel();
    settle();
  }
};

}  // namespace lw::provision::testing
