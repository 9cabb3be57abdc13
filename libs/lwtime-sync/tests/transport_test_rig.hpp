#pragma once
// What the transport tests share: a real io_context on the test thread that
// runs the transport under test (and a QUIC fake made on it), one coroutine
// at a time run to its end, and the roots that trust the fakes' test CA.
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/fakes/certs.hpp"

namespace lw::timesync::peers {

class TransportRig : public ::testing::Test {
 protected:
  // Runs `body` on `io` until it completes. A connected transport keeps a
  // read pending, so io.run() alone would not return.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto f = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_for(std::chrono::milliseconds(5));
    return f.get();
  }

  static std::string test_ca_pem() { return fakes::pem_text(fakes::test_ca_file()); }

  boost::asio::io_context io;
};

}  // namespace lw::timesync::peers
