#pragma once
// The clock service on loopback for the clock benchmarks: a fake sync
// endpoint whose clock runs `kTrueOffset` ahead of the wall clock, and a fake
// client-configuration service naming it, with the envelope already in the
// cache file so the first race goes straight to the endpoint. Nothing leaves
// 127.0.0.0/8: the compiled endpoints are moved to loopback hosts as well.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lw/clock/time_base.hpp"
#include "lw/core/time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/timesync/start.hpp"
#include "sync_endpoint_fake.hpp"

namespace lw::timesync::bench {

inline constexpr std::chrono::milliseconds kTrueOffset{250};

struct Loopback {
  Loopback()
      : sync({.tls = lw::fakes::Tls::none, .when_empty = lw::fakes::WhenEmpty::repeat_last}),
        service({.tls = lw::fakes::Tls::none, .when_empty = lw::fakes::WhenEmpty::repeat_last}),
        folder(std::filesystem::temp_directory_path() / ("lw-sync-bench-" + std::to_string(::getpid()))) {
    sync.ws_script("/sync", {.steps = {}, .on_message = lw::timesync::peers::sync_endpoint(kTrueOffset)});
    const std::string envelope =
        R"({"v":1,"ttl_s":3600,"sync":{"endpoints":[{"id":"loop","ws":")" + sync.ws_url("/sync") + R"("}]}})";
    service.script("GET", "/v1/client-config", {.body = envelope});
    std::filesystem::create_directories(folder);
    source = {service.url("/v1/client-config"), folder / "client-config.json"};
    std::ofstream(source.cache_path, std::ios::binary | std::ios::trunc)
        << R"({"fetched_at_unix_ms":0,"envelope":)" << envelope << "}";
  }
  ~Loopback() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  StartOptions options() const {
    StartOptions o;
    // "fly" and "anycast" on port 443 of 127.0.0.2 and 127.0.0.1.
    o.hosts = {"127.0.0.1", "127.0.0.3", "127.0.0.2"};
    o.refresh.build_client = [](lw::net::HttpClientBuilder& b) { return b.no_proxy().build(); };
    return o;
  }

  lw::fakes::Server sync;
  lw::fakes::Server service;
  std::filesystem::path folder;
  ClientConfigSource source;
};

inline std::int64_t wall_ns() { return lw::clock::wall_ns_since_epoch(lw::core::real_time().wall_now()); }

}  // namespace lw::timesync::bench
