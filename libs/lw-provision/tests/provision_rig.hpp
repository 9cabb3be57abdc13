#pragma once
// What the pairing and auto-provisioning tests share: virtual time, an
// io_context the test drives, a scripted HTTP client and a seeded random
// source, bundled as the runtime the code under test is given.
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "lw/core/random.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/provision/credentials.hpp"

namespace lw::provision::testing {

struct ProvisionRig {
  core::VirtualTime time;
  boost::asio::io_context io;
  std::shared_ptr<net::testing::FakeHttpClient> http = std::make_shared<net::testing::FakeHttpClient>(time);
  core::SeededRandom random{20261213};

  ProvisionRuntime runtime() {
    return ProvisionRuntime{.executor = io.get_executor(),
                            .time = &time,
                            .random = &random,
                            .make_client = [http = http]() -> std::expected<net::HttpClientPtr, std::string> {
                              return net::HttpClientPtr(http);
                            }};
  }

  // Runs whatever is ready, without moving the clocks.
  void settle() { time.advance(io, std::chrono::nanoseconds(0)); }
  void advance(std::chrono::nanoseconds d) { time.advance(io, std::chrono::duration_cast<core::SteadyClock::duration>(d)); }
};

}  // namespace lw::provision::testing
