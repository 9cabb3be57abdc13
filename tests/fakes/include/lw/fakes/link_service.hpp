#pragma once
// A fake of the service the connector's link talks to, on a fakes::Server on
// 127.0.0.1: the credential exchange (POST /device/authority-token) and the
// session WebSocket at /source/{display_id}.
//
//   lw::fakes::LinkService service;
//   service.exchange({.token = "s1"});          // one scripted bundle
//   service.accept();                           // the next upgrade is accepted
//   ... the link connects ...
//   service.wait_for_frames([](auto& f) { return f.size() >= 3; }, 2s);
//   service.send_text(R"({"type":"source_disconnect",...})");
//
// Each upgrade is checked for "Authorization: Bearer {token}" against the
// tokens the exchange handed out (and any added with allow_token); a wrong
// one is refused with 401 without taking a scripted plan. Frames the link
// sends are recorded with the instant of `now` (the test's clock) at which the
// service's application handled them (a plan may keep it busy while its
// WebSocket library reads on). Every member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lw/fakes/server.hpp"

namespace lw::fakes {

// One exchange answer.
struct ExchangeAnswer {
  enum class Kind { bundle, status, bad_body, stall };
  Kind kind = Kind::bundle;
  // bundle: the session token, identity and lifetime.
  std::string token = "session-token";
  std::string display_id = "d1";
  std::string connector_id = "c1";
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> owner_email;
  std::optional<std::string> display_name;
  unsigned status = 200;  // status: the HTTP status (410, 500, ...)
};

// How the fake answers the link's keepalive text {"type":"ping","schema":1}.
// auto_response: the service's platform answers it with the pong text by
// itself, as an auto-response, without the application (which never sees
// it, so it is not recorded, and a busy application does not delay it).
enum class KeepaliveMode { text_pong, binary, control_pong, silent, auto_response };

// What the next session upgrade meets.
struct SessionPlan {
  enum class Kind { accept, refuse, stall };
  Kind kind = Kind::accept;
  unsigned status = 401;  // refuse: 401, 403, 500, ...
  KeepaliveMode keepalive = KeepaliveMode::text_pong;
  // accept: steps run right after the handshake (e.g. ws::Stall to stop
  // reading, ws::Drop, ws::Close), before the connection serves.
  std::vector<WsStep> steps;
  // accept: asked about each frame read while serving; see WsAbort.
  WsAbortRule abort_rule;
  // accept: the application is busy this long after the connection opens
  // (its library reads on and answers pings); the TCP connection is reset
  // this long after it opened. See WsScript.
  std::chrono::milliseconds app_busy{0};
  std::optional<std::chrono::microseconds> reset_after;
};

// A frame the link sent, as the service's application handled it.
struct LinkFrame {
  std::size_t session = 0;  // 1, 2, ... in the order the fake accepted the sessions
  bool binary = false;
  std::string data;
  std::string type;  // the "type" member of a JSON text, empty when none
  std::chrono::steady_clock::time_point at;
};

class LinkService {
 public:
  struct Options {
    Tls tls = Tls::none;
    std::string display_id = "d1";
    // The clock frame times are read from (a VirtualTime's steady_now in
    // tests on virtual time); empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  LinkService();
  explicit LinkService(Options options);
  ~LinkService();
  LinkService(const LinkService&) = delete;
  LinkService& operator=(const LinkService&) = delete;

  Server& server();
  std::uint16_t server_port() const;
  // The base the link is configured with: "http://127.0.0.1:{port}".
  std::string authority_url() const;
  // The session endpoint: "ws://127.0.0.1:{port}/source/{display_id}".
  std::string session_url() const;
  std::string session_path() const;
  // "ws://127.0.0.1:{port}": the authority URL of a static credential.
  std::string session_base() const;

  // Exchange answers in order; once they run out the last one repeats (a
  // default bundle when none was scripted).
  void exchange(ExchangeAnswer answer);
  std::size_t exchange_calls() const;
  // The device tokens the exchange received, in order.
  std::vector<std::string> exchanged_device_tokens() const;

  // Session plans in order; once they run out every upgrade is accepted with
  // `default_plan`.
  void plan(SessionPlan plan);
  void accept(KeepaliveMode keepalive = KeepaliveMode::text_pong) { plan(SessionPlan{.keepalive = keepalive}); }
  void refuse(unsigned status) { plan(SessionPlan{.kind = SessionPlan::Kind::refuse, .status = status}); }
  void set_default_plan(SessionPlan plan);
  // A bearer accepted besides the exchanged tokens (static credentials).
  void allow_token(std::string token);
  std::size_t upgrade_calls() const;
  std::size_t sessions_accepted() const;

  // To every open session: any text (a control message, a malformed frame),
  // a binary message, a control ping or pong, a close (code 0: a close frame
  // without a code), a TCP drop.
  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping();
  void send_pong();
  void close(std::uint16_t code, std::string reason = {});
  void drop();
  // A source_disconnect message for this display, then a close (1000), as
  // the service does.
  void disconnect(std::uint64_t retry_after_ms, std::string reason);
  std::string disconnect_message(std::uint64_t retry_after_ms, const std::string& reason) const;
  std::size_t open_sessions() const;
  bool wait_for_open_sessions(std::size_t count, std::chrono::milliseconds timeout) const;

  std::vector<LinkFrame> frames() const;
  // The frames from the `first`-th on (counting from 0, in the order read):
  // a wait that polls for frames while it runs the link reads only the new
  // ones on each pass. (Copying every frame on each pass of a long run
  // starved the link it was waiting for on a loaded machine.)
  std::vector<LinkFrame> frames_since(std::size_t first) const;
  // Frames of one session (numbered as LinkFrame::session).
  std::vector<LinkFrame> frames_of(std::size_t session) const;
  bool wait_for_frames(const std::function<bool(const std::vector<LinkFrame>&)>& done,
                       std::chrono::milliseconds timeout) const;
  void clear_frames();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The "type" member of a JSON object text, or empty: a plain scan, enough
// for the link's compact frames.
std::string link_frame_type(const std::string& text);

}  // namespace lw::fakes
