#pragma once
// A plain Beast HTTP client for the fakes' own tests: one connection, requests
// with a deadline, and whatever arrived before an error kept for the
// assertions. (The WebSocket tests use ws_client.hpp.)
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::fakes::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

inline constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// What the client trusts and which name it checks.
struct TlsClient {
  std::string ca_file;
  std::string host = "localhost";
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout = 5s;
};

struct Fetched {
  error_code error;          // of the exchange: timeout, partial_message, end_of_stream, ...
  bool header_done = false;  // the status line and headers arrived
  unsigned status = 0;
  http::fields headers;
  std::string body;          // as much as arrived
  std::chrono::steady_clock::duration elapsed{};
};

// Runs one coroutine on a private context to completion.
template <class T>
T run_on(asio::io_context& ioc, asio::awaitable<T> task) {
  auto future = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.restart();
  ioc.run();
  return future.get();
}

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::optional<TlsClient> tls = std::nullopt) {
    if (tls) {
      ctx_.set_verify_mode(ssl::verify_peer);
      ctx_.load_verify_file(tls->ca_file);
      tls_.emplace(ioc_, ctx_);
      tls_->set_verify_callback(ssl::host_name_verification(tls->host));
      SSL_set_tlsext_host_name(tls_->native_handle(), tls->host.c_str());
    } else {
      plain_.emplace(ioc_);
    }
    connect_error_ = run_on(ioc_, connect(port));
  }

  // Empty when the connection (and TLS handshake) succeeded.
  error_code connect_error() const { return connect_error_; }

  Fetched fetch(Call call) {
    if (tls_) return run_on(ioc_, exchange(*tls_, std::move(call)));
    return run_on(ioc_, exchange(*plain_, std::move(call)));
  }

 private:
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  asio::awaitable<error_code> connect(std::uint16_t port) {
    lowest().expires_after(5s);
    auto [ec] = co_await lowest().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), no_throw);
    if (ec || !tls_) co_return ec;
    auto [hs] = co_await tls_->async_handshake(ssl::stream_base::client, no_throw);
    co_return hs;
  }

  template <class Stream>
  asio::awaitable<Fetched> exchange(Stream& stream, Call call) {
    Fetched out;
    auto started = std::chrono::steady_clock::now();
    http::request<http::string_body> req(http::string_to_verb(call.method), call.target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (auto& [name, value] : call.headers) req.set(name, value);
    req.body() = call.body;
    req.prepare_payload();
    lowest().expires_after(call.timeout);
    auto [wec, wn] = co_await http::async_write(stream, req, no_throw);
    if (wec) {
      out.error = wec;
      co_return out;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (req.method() == http::verb::head) parser.skip(true);
    auto [rec, rn] = co_await http::async_read(stream, buffer_, parser, no_throw);
    out.error = rec;
    out.header_done = parser.is_header_done();
    out.status = parser.get().result_int();
    out.headers = parser.get().base();
    out.body = parser.get().body();
    out.elapsed = std::chrono::steady_clock::now() - started;
    co_return out;
  }

  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  error_code connect_error_;
};

// A fresh connection per call.
inline Fetched fetch(std::uint16_t port, Call call, std::optional<TlsClient> tls = std::nullopt) {
  HttpClient client(port, std::move(tls));
  if (client.connect_error()) return Fetched{.error = client.connect_error()};
  return client.fetch(std::move(call));
}

}  // namespace lw::fakes::testing
