#pragma once
// The sync engine's connected transport and its errors.
//
// A SyncTransport is owned by one task at a time (std::unique_ptr);
// destroying it ends the connection: a WebSocket is closed without a close
// frame, a WebTransport session is closed by its QUIC layer. Two kinds exist,
// each with the operations its probe round needs: DatagramTransport
// (WebTransport: unreliable datagrams, unique probe ids) and
// MessageTransport (WebSocket: ordered binary messages).
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"

namespace lw::timesync {

enum class TransportKind : std::uint8_t { WebTransport = 0, WebSocket = 1 };
// "WebTransport", "WebSocket".
std::string_view display_text(TransportKind kind) noexcept;

// The error of every connect operation.
struct SyncTransportError {
  enum class Kind { ConnectionFailed, SendFailed, ReceiveFailed, Timeout, ConnectionClosed, InvalidResponse };
  Kind kind = Kind::ConnectionFailed;
  std::string text;  // for the kinds that carry one

  static SyncTransportError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
  // "connection failed: {text}", "send failed: {text}", "receive failed: {text}",
  // "timeout", "connection closed", "invalid response".
  std::string display() const;
  friend bool operator==(const SyncTransportError&, const SyncTransportError&) = default;
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual TransportKind kind() const noexcept = 0;
};

using TransportPtr = std::unique_ptr<SyncTransport>;

// WebTransport: probes and replies are datagrams of the session.
class DatagramTransport : public SyncTransport {
 public:
  TransportKind kind() const noexcept final { return TransportKind::WebTransport; }

  // Hands one datagram to the session at once, without waiting: false when
  // the session refuses it.
  virtual bool try_send_datagram(std::span<const std::uint8_t> payload) = 0;

  struct Received {
    enum class Status { datagram, timeout, lost };
    Status status = Status::timeout;
    std::string payload;
  };
  // The session's next datagram; `timeout` once `deadline` on `time` passed;
  // `lost` when the session failed. Cancellation: operation_aborted (thrown).
  virtual boost::asio::awaitable<Received> receive_datagram(core::TimeSource& time, core::SteadyTime deadline) = 0;

  // The session's probe-id counter; starts at the smallest signed value, so
  // the first id of a new transport is the wall-clock time.
  std::atomic<std::int64_t>& probe_ids() noexcept { return probe_ids_; }

 private:
  std::atomic<std::int64_t> probe_ids_{std::numeric_limits<std::int64_t>::min()};
};

// One thing read from a WebSocket.
struct WsIncoming {
  enum class Kind { binary, text, ping, pong, close, end, timeout };
  Kind kind = Kind::end;  // `end`: the stream ended or failed; `timeout`: the wait ran out
  std::string data;
};

// WebSocket: probes are binary messages.
class MessageTransport : public SyncTransport {
 public:
  TransportKind kind() const noexcept final { return TransportKind::WebSocket; }

  // Writes and flushes one binary message: false on an error.
  // Cancellation: operation_aborted (thrown); the stream is then unusable.
  virtual boost::asio::awaitable<bool> send_binary(std::string payload) = 0;
  // What is already read, without waiting; nullopt when nothing is ready.
  // After `end` every later read returns `end` again.
  virtual std::optional<WsIncoming> try_receive() = 0;
  // The next message or control frame, or `timeout` once `deadline` on
  // `time` passed. Cancellation: operation_aborted (thrown), nothing lost.
  virtual boost::asio::awaitable<WsIncoming> receive(core::TimeSource& time, core::SteadyTime deadline) = 0;
};

}  // namespace lw::timesync
