#include "lw/fakes/quic_webtransport_server.hpp"

#include <map>

#include <boost/asio/steady_timer.hpp>

#include "lw/net/h3.hpp"

namespace lw::fakes {

namespace asio = boost::asio;
namespace h3 = lw::net::h3;
using lw::net::quic::Connection;

namespace {

std::span<const std::uint8_t> wt_fake_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void wt_fake_put_be64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// One client connection's HTTP/3 state.
struct WtFakeConnection : std::enable_shared_from_this<WtFakeConnection> {
  std::weak_ptr<Connection> conn;
  WebTransportServer::State* server = nullptr;
  std::int64_t control = -1;
  std::map<std::int64_t, std::string> buffers;
  std::map<std::int64_t, std::uint64_t> uni_types;
  std::optional<std::int64_t> session;
  std::string capsules;
  std::size_t probes = 0;
  std::unique_ptr<asio::steady_timer> delay;

  void on_handshake();
  void on_stream(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  void on_request(std::int64_t id, const h3::Fields& fields);
  void answer(std::int64_t id, int status);
  void on_datagram(std::span<const std::uint8_t> payload);
  void close_session();
  void on_closed(const std::string&) {}
};

struct WebTransportServer::State {
  WebTransportServerOptions options;
  asio::any_io_executor executor;
  std::vector<std::shared_ptr<WtFakeConnection>> connections;
  std::size_t sessions = 0;
  std::size_t probes = 0;
  std::size_t client_closes = 0;
  std::vector<std::string> paths;
};

void WtFakeConnection::on_handshake() {
  auto c = conn.lock();
  if (!c) return;
  auto stream = c->open_uni_stream();
  if (!stream) return;
  control = *stream;
  std::string out;
  h3::put_varint(out, h3::stream_type_control);
  out += h3::encode_settings(h3::webtransport_settings());
  c->write_stream(control, wt_fake_bytes(out));
}

void WtFakeConnection::on_stream(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto& buffer = buffers[id];
  buffer.append(reinterpret_cast<const char*>(data.data()), data.size());
  if ((id & 0x3) == 0x2) {  // the client's unidirectional streams: read and ignored past the type
    if (!uni_types.contains(id)) {
      auto v = h3::read_varint(std::string_view(buffer));
      if (!v) return;
      uni_types[id] = v->first;
      buffer.erase(0, v->second);
    }
    buffer.clear();
    return;
  }
  if ((id & 0x3) != 0x0) return;
  for (;;) {
    auto frame = h3::take_tlv(buffer, 64 * 1024);
    if (!frame || !*frame) break;
    if ((*frame)->type == h3::frame_headers && !(session && *session == id)) {
      auto fields = h3::decode_fields((*frame)->payload);
      if (fields) on_request(id, *fields);
    } else if ((*frame)->type == h3::frame_data && session && *session == id) {
      capsules += (*frame)->payload;
      auto capsule = h3::take_tlv(capsules, 64 * 1024);
      if (capsule && *capsule && (*capsule)->type == h3::capsule_close_session) ++server->client_closes;
    }
  }
  if (fin && session && *session == id) ++server->client_closes;
}

void WtFakeConnection::on_request(std::int64_t id, const h3::Fields& fields) {
  server->paths.push_back(h3::field(fields, ":path").value_or(""));
  if (h3::field(fields, ":method") != "CONNECT" || h3::field(fields, ":protocol") != "webtransport") {
    answer(id, 400);
    return;
  }
  if (server->options.never_answer) return;
  if (server->options.answer_delay.count() > 0) {
    delay = std::make_unique<asio::steady_timer>(server->executor, server->options.answer_delay);
    std::weak_ptr<WtFakeConnection> weak = weak_from_this();
    const int status = server->options.status;
    delay->async_wait([weak, id, status](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->answer(id, status);
    });
    return;
  }
  answer(id, server->options.status);
}

void WtFakeConnection::answer(std::int64_t id, int status) {
  auto c = conn.lock();
  if (!c) return;
  const h3::Fields fields{{":status", std::to_string(status)}, {"sec-webtransport-http3-draft", "draft02"}};
  const std::string headers = h3::encode_tlv(h3::frame_headers, h3::encode_fields(fields));
  c->write_stream(id, wt_fake_bytes(headers), status != 200);
  if (status == 200) {
    session = id;
    ++server->sessions;
  }
}

void WtFakeConnection::on_datagram(std::span<const std::uint8_t> payload) {
  auto c = conn.lock();
  const auto quarter = h3::read_varint(payload);
  if (!c || !session || !quarter || quarter->first != static_cast<std::uint64_t>(*session) / 4) return;
  const auto body = payload.subspan(quarter->second);
  ++probes;
  ++server->probes;
  const auto& o = server->options;
  if (!o.drop && body.size() >= 8) {
    const auto now = std::chrono::system_clock::now().time_since_epoch() + o.clock_offset;
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    std::string reply;
    h3::put_varint(reply, static_cast<std::uint64_t>(*session) / 4);
    reply.append(reinterpret_cast<const char*>(body.data()), 8);
    wt_fake_put_be64(reply, ns);
    wt_fake_put_be64(reply, ns);
    reply += std::string("wtf\0", 4);
    if (o.short_replies) reply.resize(reply.size() - 8);
    c->send_datagram(wt_fake_bytes(reply));
    if (o.duplicates) c->send_datagram(wt_fake_bytes(reply));
  }
  if (o.close_after && probes >= *o.close_after) close_session();
  if (o.reset_after && probes >= *o.reset_after && session) {
    c->reset_stream(*session, h3::error_request_cancelled);
    session.reset();
  }
}

void WtFakeConnection::close_session() {
  auto c = conn.lock();
  if (!c || !session) return;
  std::string payload("\0\0\0\0", 4);
  payload += "enough";
  const std::string data = h3::encode_tlv(h3::frame_data, h3::encode_tlv(h3::capsule_close_session, payload));
  c->write_stream(*session, wt_fake_bytes(data), true);
  session.reset();
}

WebTransportServer::WebTransportServer(asio::any_io_executor executor, WebTransportServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->executor = executor;
  std::weak_ptr<State> weak_state = state_;
  server_ = std::make_unique<QuicServer>(
      executor, state_->options.quic, [weak_state](const std::shared_ptr<Connection>& c) {
        auto state = weak_state.lock();
        if (!state) return;
        auto h = std::make_shared<WtFakeConnection>();
        h->conn = c;
        h->server = state.get();
        state->connections.push_back(h);
        c->set_events(net::quic::forward_events(h));
      });
}

WebTransportServer::~WebTransportServer() {
  server_.reset();
  state_->connections.clear();
}

std::uint16_t WebTransportServer::port() const noexcept { return server_->port(); }

std::string WebTransportServer::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path_and_query;
}

std::size_t WebTransportServer::connections() const noexcept { return server_->connections(); }
std::size_t WebTransportServer::sessions() const noexcept { return state_->sessions; }
std::size_t WebTransportServer::probes() const noexcept { return state_->probes; }
std::size_t WebTransportServer::client_closes() const noexcept { return state_->client_closes; }
std::vector<std::string> WebTransportServer::paths() const { return state_->paths; }

void WebTransportServer::goaway() {
  for (auto& h : state_->connections) {
    auto c = h->conn.lock();
    if (!c || h->control < 0) continue;
    std::string id;
    h3::put_varint(id, 0);
    const std::string frame = h3::encode_tlv(h3::frame_goaway, id);
    c->write_stream(h->control, wt_fake_bytes(frame));
  }
}

}  // namespace lw::fakes
