#pragma once
// Driving an io_context from a test while the blocking pool and the file
// watcher's thread answer from threads of their own, and reading what the
// adapter sent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/channel.hpp"

namespace lw::fpp_adapter::test {

// Runs `io` until `done` holds, waiting (at most 10 s of real time) for other
// threads' results. False when `done` never held.
template <class F>
bool run_io_until(boost::asio::io_context& io, F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `io` for `d` of real time: lets other threads' notifications arrive.
inline void run_io_for(boost::asio::io_context& io, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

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
