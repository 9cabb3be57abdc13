#pragma once
// A WebTransport server on 127.0.0.1 for the clock sync's tests: HTTP/3
// over the fakes' QuicServer, answering the extended CONNECT and replying
// to timed probes sent as session datagrams. A probe is 8 bytes (t1); its
// reply is t1, t2, t3 (8 bytes big-endian each, t2 and t3 the server's wall
// clock in ns since the epoch plus `clock_offset`), the tag "wtf" and one
// padding byte.
//
// Knobs: `quic` (ALPN, certificate, hang), `status` (the CONNECT answer),
// `answer_delay` / `never_answer` (a slow or silent session set-up), `drop`
// (probes are not answered), `duplicates` (every reply twice),
// `short_replies` (replies cut to 20 bytes), `close_after` (the server
// closes the session with a CLOSE capsule after that many probes) and
// `reset_after` (the server resets the session's request stream, with
// H3_REQUEST_CANCELLED, after that many probes).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lw/fakes/quic_server.hpp"

namespace lw::fakes {

struct WebTransportServerOptions {
  QuicServerOptions quic{};
  int status = 200;
  std::chrono::milliseconds answer_delay{0};
  bool never_answer = false;
  bool drop = false;
  bool duplicates = false;
  bool short_replies = false;
  std::optional<std::size_t> close_after;
  std::optional<std::size_t> reset_after;
  std::chrono::nanoseconds clock_offset{0};
};

class WebTransportServer {
 public:
  WebTransportServer(boost::asio::any_io_executor executor, WebTransportServerOptions options);
  ~WebTransportServer();
  WebTransportServer(const WebTransportServer&) = delete;
  WebTransportServer& operator=(const WebTransportServer&) = delete;

  std::uint16_t port() const noexcept;
  // "https://127.0.0.1:{port}{path_and_query}".
  std::string url(const std::string& path_and_query = "/") const;

  std::size_t connections() const noexcept;
  std::size_t sessions() const noexcept;           // CONNECTs answered with 200
  std::size_t probes() const noexcept;             // datagrams of an open session
  std::size_t client_closes() const noexcept;      // CLOSE capsules or request ends from clients
  std::vector<std::string> paths() const;          // the :path of every CONNECT
  // Sends GOAWAY on every connection's control stream.
  void goaway();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<QuicServer> server_;
};

}  // namespace lw::fakes
