#pragma once
// What the tests of whole runs share: a run of the connector thread's loop on
// a thread of its own, requests to its page over loopback HTTP, and the
// service addresses pointed at loopback so that a run never reaches a real
// host.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lw/app/run.hpp"
#include "lw/config/config.hpp"
#include "lw/net/http_client.hpp"
#include "lw/wire/parse.hpp"

namespace lw::app::test_rig {

// A loopback address where nothing listens (binding port 1 needs privileges
// no test has): a request there fails at once.
inline constexpr std::string_view kNowhere = "http://127.0.0.1:1";

// Every service address of the configuration at `base` (a loopback fake,
// or kNowhere).
inline void point_services_at(config::ConnectorConfig& conf, std::string_view base) {
  conf.site_url = std::string(base);
  conf.bootstrap_url = std::string(base);
  conf.support_url = std::string(base) + "/support-upload";
  conf.fpp_api_url = std::string(base) + "/api";
}

// One run of the connector thread's loop on a thread of its own.
class RunThread {
 public:
  RunThread(const config::ConnectorConfig& conf, const std::filesystem::path& path, TrayStatusHandle tray,
            RunEnvironment env)
      : config_(conf), path_(path), tray_(std::move(tray)), env_(std::move(env)), thread_([this] {
          const RunInputs inputs{config_, path_, filter_, buffer_, tray_, detected_};
          outcome_ = run_connector_blocking(inputs, env_);
        }) {}
  ~RunThread() {
    if (thread_.joinable()) thread_.join();
  }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  RunOutcome join() {
    thread_.join();
    return *outcome_;
  }

 private:
  config::ConnectorConfig config_;
  std::filesystem::path path_;
  TrayStatusHandle tray_;
  RunEnvironment env_;
  log::LogFilterHandle filter_;
  log::LogBuffer buffer_{log::LogBuffer::default_capacity};
  std::vector<config::PlayerKind> detected_{config::PlayerKind::Xschedule, config::PlayerKind::Lor};
  std::optional<RunOutcome> outcome_;
  std::thread thread_;
};

inline net::HttpResponse request(const std::string& method, std::uint16_t port, const std::string& path,
                                 std::string body = {}) {
  auto client = net::build_http_client(std::chrono::seconds(10));
  EXPECT_TRUE(client.has_value());
  net::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
  }
  auto result = (*client)->send(req);
  EXPECT_TRUE(result.has_value()) << method << " " << path << ": " << result.error().message;
  return result ? *result : net::HttpResponse{};
}

inline wire::Value json_of(const std::string& text) {
  auto parsed = wire::parse(text, wire::ParseLimits{1 << 20, 1 << 16});
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : wire::Value();
}

}  // namespace lw::app::test_rig
