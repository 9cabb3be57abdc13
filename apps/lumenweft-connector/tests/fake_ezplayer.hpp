#pragma once
// A fake EZPlayer on one port: the status WebSocket /ws (each connection
// takes the next scripted session: snapshots, pings, a kick) and the
// MultiSync settings POST, whose bodies are recorded and answered with the
// status the test sets.
#include <atomic>
#include <string>
#include <vector>

#include "lw/fakes/server.hpp"

namespace lw::app::test_rig {

class FakeEzplayer {
 public:
  static constexpr const char* kSettingsPath = "/api/ezp/playback-settings/sync/multisync";

  FakeEzplayer() {
    server_.handle("POST", kSettingsPath, [this](const fakes::Request&) {
      return fakes::Answer{.status = post_status_.load()};
    });
  }
  // The next status connection runs `steps` after the handshake, then serves.
  void session(std::vector<fakes::WsStep> steps) { server_.ws_script("/ws", fakes::WsScript{std::move(steps), {}}); }
  void push(std::string text) { server_.ws_push("/ws", fakes::ws::Text{std::move(text)}); }
  void post_status(unsigned status) { post_status_ = status; }

  std::vector<std::string> post_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : server_.requests()) {
      if (request.method == "POST" && request.path == kSettingsPath) bodies.push_back(request.body);
    }
    return bodies;
  }
  std::vector<std::string> post_content_types() const {
    std::vector<std::string> types;
    for (const auto& request : server_.requests()) {
      if (request.method == "POST") types.push_back(request.header("Content-Type").value_or(""));
    }
    return types;
  }
  // Text messages the connector sent on the status connections.
  std::vector<std::string> received() const {
    std::vector<std::string> texts;
    for (const auto& event : server_.ws_events()) {
      if (event.kind == fakes::WsEvent::Kind::text) texts.push_back(event.data);
    }
    return texts;
  }
  std::uint16_t port() const { return server_.port(); }
  fakes::Server& server() { return server_; }

 private:
  fakes::Server server_;
  std::atomic<unsigned> post_status_{200};
};

}  // namespace lw::app::test_rig
