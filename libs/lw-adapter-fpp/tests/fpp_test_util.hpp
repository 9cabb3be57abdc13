#pragma once
// Driving an io_context from a test while the blocking pool and the file
// watcher's thread answer from threads of their own, and reading what the
// adapter sent.
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/adapter/events.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::fpp_adapter::test {

using test_support::run_io_for;
using test_support::run_io_until;

// What every test of an adapter task needs: a runtime driven by the test,
// virtual time, a blocking pool, the adapter event channel and a stop
// token. The task is stopped and awaited when the test ends.
class AdapterTaskTest : public ::testing::Test {
 protected:
  AdapterTaskTest() : channel_(core::Channel<adapter::AdapterEvent>::bounded(256)) {}
  ~AdapterTaskTest() override {
    stop_.cancel();
    channel_.receiver.close();
    if (task_) run_until([&] { return task_->is_finished(); });
    pool_.shutdown();
  }
  template <class F>
  bool run_until(F done) {
    return run_io_until(io_, done);
  }
  void stop_and_join() {
    stop_.cancel();
    ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  }

  log::ScopedCapture capture_;
  boost::asio::io_context io_;
  core::VirtualTime time_;
  core::BlockingPool pool_{2};
  core::Channel<adapter::AdapterEvent> channel_;
  core::CancelToken stop_;
  std::optional<core::Task<void>> task_;
};

// The sequence names of the Queued events waiting in `events`; any other
// event is named "<other>".
inline std::vector<std::string> queued_names(core::Receiver<adapter::AdapterEvent>& events) {
  std::vector<std::string> names;
  while (auto event = events.try_recv()) {
    if (const auto* queued = std::get_if<adapter::Queued>(&*event)) {
      EXPECT_FALSE(queued->note.has_value());
      EXPECT_FALSE(queued->position.has_value());
      if (queued->sequences.size() != 1) names.push_back("<not one name>");
      for (const auto& name : queued->sequences) names.push_back(name);
    } else {
      names.push_back("<other>");
    }
  }
  return names;
}

inline void append_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

}  // namespace lw::fpp_adapter::test
