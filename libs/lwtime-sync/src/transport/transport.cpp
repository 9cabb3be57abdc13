/*
 * Gives display text for transport kinds and errors; connection, send and receive failures append
 * their stored text, while the other errors are fixed phrases.
 */
#include "lw/timesync/transport/transport.hpp"

namespace lw::timesync {

std::string_view display_text(TransportKind kind) noexcept {
  return kind == TransportKind::WebTransport ? "WebTransport" : "WebSocket";
}

std::string SyncTransportError::display() const {
  switch (kind) {
    case Kind::ConnectionFailed: return "connection failed: " + text;
    case Kind::SendFailed: return "send failed: " + text;
    case Kind::ReceiveFailed: return "receive failed: " + text;
    case Kind::Timeout: return "timeout";
    case Kind::ConnectionClosed: return "connection closed";
    case Kind::InvalidResponse: return "invalid response";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "invalid response";
}

}  // namespace lw::timesync
