/*
 * Opens a WebTransport session over HTTP/3 on a QUIC connection and exchanges datagrams on it.
 * open_webtransport checks the URL and races open_session against one deadline; open_session
 * connects, sends its settings, waits for the server's, then sends an extended CONNECT and waits
 * for the final status. Connection events arrive in Impl, which buffers stream bytes, parses whole
 * frames and capsules, queues datagrams and wakes waiting coroutines through one Notify. Whatever
 * ends the session passes through Impl::end, which keeps the first reason. Impl has no lock, so
 * events and session calls must not run concurrently.
 */
#include "lw/net/webtransport.hpp"

#include <charconv>
#include <deque>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/notify.hpp"
#include "lw/net/h3.hpp"
#include "lw/net/url.hpp"

namespace lw::net {

namespace asio = boost::asio;

namespace {

// Control frames and capsules are small; anything larger is a broken peer.
constexpr std::size_t max_frame_payload = 64 * 1024;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The low two bits of a QUIC stream id give its kind: bit 0 is set for server-initiated, bit 1 for
// unidirectional, so ids 3, 7 and 11 match while 0 (the client's first bidirectional stream) does
// not.
bool server_uni_stream(std::int64_t id) { return (id & 0x3) == 0x3; }

}  // namespace

// Must be held by a shared_ptr: attach calls shared_from_this, and receive_datagram keeps its own
// copy while it waits.
struct WebTransportSession::Impl : std::enable_shared_from_this<WebTransportSession::Impl> {
  core::TimeSource* time = nullptr;
  std::size_t inbox_capacity = 256;
  std::unique_ptr<quic::Client> client;
  quic::Connection* conn = nullptr;
  // Stays -1 until open_session has opened the request stream; on_datagram drops everything before
  // that.
  std::int64_t session_stream = -1;
  std::map<std::int64_t, std::string> uni_buffers;
  // An entry exists once the stream's leading type varint has been read in full; until then its
  // bytes wait in uni_buffers.
  std::map<std::int64_t, std::uint64_t> uni_types;
  std::optional<std::int64_t> peer_control;
  std::string request_buffer;
  // Kept apart from request_buffer because a capsule may span DATA frames: 10 bytes can arrive as
  // 6 in one frame and 4 in the next.
  std::string capsule_buffer;
  std::optional<h3::Settings> peer_settings;
  // Set only by a final answer (200 or above); empty means that open_session still has to wait.
  std::optional<int> status;
  std::deque<std::string> inbox;
  core::Notify notify;
  bool closed = false;
  bool draining = false;
  std::string reason;

  // The first caller wins: later ends, such as on_closed after a local close, neither replace the
  // reason nor notify again.
  void end(std::string why) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    notify.notify_one();
  }

  // A protocol error of the peer: the connection is closed with `code`.
  void fail(std::uint64_t code, std::string why) {
    if (conn != nullptr && !conn->is_closed()) conn->close(code, why);
    end(std::move(why));
  }

  void attach() { conn->set_events(quic::forward_events(shared_from_this())); }
  // Nothing to do, as attach runs only after connect_quic has returned a client.
  void on_handshake() {}
  void on_closed(const std::string& why) { end(why); }

  // A reset request stream ends its session; a reset control stream is
  // the end of the whole HTTP/3 connection.
  void on_stream_reset(std::int64_t id, std::uint64_t code) {
    if (id == session_stream) {
      if (conn != nullptr && !conn->is_closed()) conn->reset_stream(id, h3::error_no_error);
      end("the server reset the session (error " + std::to_string(code) + ")");
    } else if (peer_control && id == *peer_control) {
      fail(0x104, "the server closed its control stream");
    }
  }

  void on_datagram(std::span<const std::uint8_t> payload) {
    const auto quarter = h3::read_varint(payload);
    // Datagrams name their session by the request stream's id divided by four, which loses nothing
    // since client-opened bidirectional ids are multiples of four: stream 4 is sent as 1. Other
    // sessions' datagrams are dropped.
    if (!quarter || session_stream < 0 || quarter->first != static_cast<std::uint64_t>(session_stream) / 4) return;
    // A full inbox drops the new datagram and keeps the older ones, which bounds memory when the
    // reader is slow; datagrams are unreliable anyway.
    if (inbox.size() >= inbox_capacity) return;
    inbox.emplace_back(reinterpret_cast<const char*>(payload.data()) + quarter->second,
                       payload.size() - quarter->second);
    notify.notify_one();
  }

  void on_stream(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (id == session_stream) {
      request_buffer.append(text);
      read_request_frames();
      // Checked after the frames are read, so that a close capsule arriving together with the end
      // of the stream keeps its own, more exact reason.
      if (fin && !closed) end(status ? "the server ended the session" : "the server ended the request without an answer");
    } else if (server_uni_stream(id)) {
      on_uni(id, text, fin);
    }
  }

  void on_uni(std::int64_t id, std::string_view text, bool fin) {
    auto& buffer = uni_buffers[id];
    buffer.append(text);
    auto type = uni_types.find(id);
    if (type == uni_types.end()) {
      const auto v = h3::read_varint(std::string_view(buffer));
      // The type varint can be split over deliveries; its first bytes stay in the buffer until the
      // rest comes.
      if (!v) return;
      buffer.erase(0, v->second);
      type = uni_types.emplace(id, v->first).first;
      if (v->first == h3::stream_type_control) {
        if (peer_control) return fail(0x103, "the server opened a second control stream");
        peer_control = id;
      }
    }
    if (type->second != h3::stream_type_control) {
      buffer.clear();  // QPACK and other streams carry nothing this session reads
      return;
    }
    for (;;) {
      auto frame = h3::take_tlv(buffer, max_frame_payload);
      if (!frame) return fail(h3::error_frame, frame.error());
      // An empty optional means an incomplete frame, whose bytes wait for the next delivery; an
      // error, in contrast, closes the connection.
      if (!*frame) break;
      if (!peer_settings) {
        if ((*frame)->type != h3::frame_settings) return fail(0x10a, "the server's control stream did not start with SETTINGS");
        auto settings = h3::decode_settings((*frame)->payload);
        if (!settings) return fail(h3::error_settings, settings.error());
        peer_settings = std::move(*settings);
        // Wakes open_session, which holds back the CONNECT until the settings are here.
        notify.notify_one();
      } else if ((*frame)->type == h3::frame_settings) {
        return fail(0x105, "the server sent SETTINGS twice");
      } else if ((*frame)->type == h3::frame_goaway) {
        draining = true;
      }
    }
    if (fin) fail(0x104, "the server closed its control stream");
  }

  // Takes whole frames off request_buffer. HEADERS count until a final status is known and DATA
  // only after it; any other frame is taken off and ignored.
  void read_request_frames() {
    for (;;) {
      auto frame = h3::take_tlv(request_buffer, max_frame_payload);
      if (!frame) return fail(h3::error_frame, frame.error());
      if (!*frame) return;
      if ((*frame)->type == h3::frame_headers && !status) {
        auto fields = h3::decode_fields((*frame)->payload);
        if (!fields) return fail(0x200, fields.error());
        const auto value = h3::field(*fields, ":status");
        int code = 0;
        if (!value || std::from_chars(value->data(), value->data() + value->size(), code).ec != std::errc{}) {
          return fail(h3::error_frame, "the server's answer has no status");
        }
        // After a 103, for example, status stays empty, so the HEADERS frame with the 200 is still
        // parsed as the answer.
        if (code >= 200) status = code;  // interim answers are skipped
        notify.notify_one();
      } else if ((*frame)->type == h3::frame_data && status) {
        capsule_buffer.append((*frame)->payload);
        read_capsules();
      }
    }
  }

  void read_capsules() {
    for (;;) {
      auto capsule = h3::take_tlv(capsule_buffer, max_frame_payload);
      if (!capsule) return fail(h3::error_frame, capsule.error());
      if (!*capsule) return;
      if ((*capsule)->type == h3::capsule_close_session) {
        const auto& p = (*capsule)->payload;
        std::uint32_t code = 0;
        // Big-endian, so 00 00 01 02 gives 258. The bound on p.size() lets a payload shorter than
        // four bytes, even an empty one, pass without reading beyond it.
        for (std::size_t i = 0; i < 4 && i < p.size(); ++i) code = (code << 8) | static_cast<std::uint8_t>(p[i]);
        std::string why = "the server closed the session (code " + std::to_string(code);
        // The bytes after the code are the server's message: code 7 with "bye" ends as "the server
        // closed the session (code 7: bye)".
        if (p.size() > 4) why += ": " + p.substr(4);
        end(why + ")");
        return;
      }
      if ((*capsule)->type == h3::capsule_drain_session) draining = true;
    }
  }

  // Waits for the next change (or the next datagram).
  asio::awaitable<void> changed() { co_await notify.notified(); }

  // Does nothing on a closed session, so the destructor and the guard in open_session may both
  // call it. The close capsule goes out only when the server accepted with 200; before that there
  // is no session to close, just the connection.
  void close_session() {
    if (closed || conn == nullptr) return;
    if (status == 200) {
      // The explicit length is needed: without it the literal would end at its first NUL and give
      // an empty payload. Four zero bytes are code 0 with no message.
      std::string capsule_payload("\0\0\0\0", 4);
      const std::string data = h3::encode_tlv(h3::frame_data, h3::encode_tlv(h3::capsule_close_session, capsule_payload));
      conn->write_stream(session_stream, bytes(data), true);
    }
    conn->close(h3::error_no_error, "closed");
    end("closed");
  }
};

WebTransportSession::WebTransportSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A receive_datagram still waiting holds its own reference to Impl; it wakes from this close and
// returns what is queued, then lost.
WebTransportSession::~WebTransportSession() {
  if (impl_) impl_->close_session();
}

bool WebTransportSession::try_send_datagram(std::span<const std::uint8_t> payload) {
  if (impl_->closed) return false;
  std::string framed;
  h3::put_varint(framed, static_cast<std::uint64_t>(impl_->session_stream) / 4);
  framed.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return impl_->conn->send_datagram(bytes(framed));
}

// Looks at the inbox first, then at closed, then at the deadline. Queued datagrams are therefore
// still handed out after the session has ended, and a deadline already past makes this a plain
// poll.
asio::awaitable<WebTransportSession::Received> WebTransportSession::receive_datagram(core::SteadyTime deadline) {
  auto impl = impl_;
  for (;;) {
    if (!impl->inbox.empty()) {
      Received r{Received::Status::datagram, std::move(impl->inbox.front())};
      impl->inbox.pop_front();
      co_return r;
    }
    if (impl->closed) co_return Received{Received::Status::lost, {}};
    if (impl->time->steady_now() >= deadline) co_return Received{Received::Status::timeout, {}};
    auto wake = impl->changed();
    auto sleep = core::on_deadline(*impl->time, deadline);
    // Which side won does not matter: the loop checks the state again, since a wake-up can also
    // come from a change other than a datagram.
    co_await core::first_of<"changed", "expired">(std::move(wake), std::move(sleep));
  }
}

bool WebTransportSession::is_closed() const noexcept { return impl_->closed; }
// Set by a GOAWAY or a drain capsule and never cleared; it is advice to the caller, and sending
// and receiving go on as before.
bool WebTransportSession::is_draining() const noexcept { return impl_->draining; }
const std::string& WebTransportSession::close_reason() const noexcept { return impl_->reason; }

namespace {

using OpenResult = std::expected<std::unique_ptr<WebTransportSession>, std::string>;

asio::awaitable<OpenResult> open_session(Url url, core::SteadyTime deadline, core::TimeSource& time,
                                         WebTransportOptions options) {
  quic::TlsClientOptions tls;
  tls.server_name = url.host;
  tls.roots_pem = std::move(options.roots_pem);
  tls.verify_peer = !options.skip_certificate_verification;
  tls.blocking = options.blocking;
  auto connecting = quic::connect_quic(url.host, *url.port_or_default(), tls, options.transport, time, deadline);
  auto client = co_await std::move(connecting);
  if (!client) co_return OpenResult(std::unexpected(client.error()));

  auto impl = std::make_shared<WebTransportSession::Impl>();
  impl->time = &time;
  impl->inbox_capacity = options.inbox_capacity;
  // Taken before the client is moved, because *client is null afterwards. The pointer stays good,
  // as moving a unique_ptr leaves the Client object where it is.
  impl->conn = &(*client)->connection();
  impl->client = std::move(*client);
  // Needs conn set and the shared_ptr made, and comes before any wait so that the server's
  // SETTINGS reach Impl.
  impl->attach();
  // Closes everything if this attempt ends early (failure or cancellation).
  struct CloseUnlessKept {
    std::shared_ptr<WebTransportSession::Impl> impl;
    ~CloseUnlessKept() {
      if (impl) impl->close_session();
    }
  } guard{impl};
  auto& conn = *impl->conn;

  auto control = conn.open_uni_stream();
  if (!control) co_return OpenResult(std::unexpected(control.error()));
  std::string control_bytes;
  h3::put_varint(control_bytes, h3::stream_type_control);
  control_bytes += h3::encode_settings(h3::webtransport_settings());
  conn.write_stream(*control, bytes(control_bytes));

  // Extended CONNECT may only be sent once the server's SETTINGS allow it.
  while (!impl->peer_settings && !impl->closed) {
    auto wait = impl->changed();
    co_await std::move(wait);
  }
  if (impl->closed) co_return OpenResult(std::unexpected(impl->reason));
  if (!h3::allows_webtransport(*impl->peer_settings)) {
    co_return OpenResult(std::unexpected(std::string("the server does not offer WebTransport with datagrams")));
  }

  auto request = conn.open_bidi_stream();
  if (!request) co_return OpenResult(std::unexpected(request.error()));
  // on_stream recognises the answer by this id; without it the response bytes would be ignored and
  // the wait below would last until the deadline.
  impl->session_stream = *request;
  const h3::Fields fields{{":method", "CONNECT"},
                          {":protocol", "webtransport"},
                          {":scheme", "https"},
                          {":authority", url.host_field()},
                          {":path", url.target()},
                          {"sec-webtransport-http3-draft02", "1"}};
  const std::string headers = h3::encode_tlv(h3::frame_headers, h3::encode_fields(fields));
  conn.write_stream(*request, bytes(headers));
  while (!impl->status && !impl->closed) {
    auto wait = impl->changed();
    co_await std::move(wait);
  }
  // A refusal usually ends the request stream with its answer.
  if (impl->status && *impl->status != 200) {
    // Tested before closed: a 404 that also ends the stream sets both, and the status tells the
    // caller more than "the server ended the session".
    co_return OpenResult(std::unexpected("WebTransport session refused: status " + std::to_string(*impl->status)));
  }
  // Even after a 200 the session may have ended before this coroutine ran again.
  if (impl->closed) co_return OpenResult(std::unexpected(impl->reason));
  // Without this reset the guard would close the new session as the coroutine finishes.
  guard.impl.reset();  // the session now owns the connection
  co_return OpenResult(std::make_unique<WebTransportSession>(std::move(impl)));
}

}  // namespace

asio::awaitable<OpenResult> open_webtransport(std::string url_text, std::chrono::nanoseconds limit,
                                              core::TimeSource& time, WebTransportOptions options) {
  // One deadline covers the QUIC connect, the settings and the answer together, not each step
  // anew.
  const core::SteadyTime deadline = time.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(limit);
  auto url = parse_url(url_text);
  if (!url) co_return OpenResult(std::unexpected("invalid WebTransport URL: " + url_for_log(url_text)));
  if (url->scheme != "https") {
    co_return OpenResult(std::unexpected("unsupported URL scheme \"" + url->scheme + "\" (WebTransport needs https)"));
  }
  if (url->host.empty()) co_return OpenResult(std::unexpected(std::string("WebTransport URL has no host")));
  // Awaitables are lazy: neither the connect nor the timer starts before first_of awaits them. If
  // open_session is cut short, its guard closes the connection.
  auto body = open_session(std::move(*url), deadline, time, std::move(options));
  auto expiry = core::on_deadline(time, deadline);
  auto outcome = co_await core::first_of<"opened", "expired">(std::move(body), std::move(expiry));
  if (outcome.is<"expired">()) co_return OpenResult(std::unexpected(std::string("connect timeout")));
  co_return std::move(outcome.get<"opened">());
}

}  // namespace lw::net
