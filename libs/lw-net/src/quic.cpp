/*
 * Runs QUIC connections in either role by joining ngtcp2 (the protocol), GnuTLS (the handshake)
 * and OpenSSL (the check of the server's chain). Packets enter through receive_packet(), where
 * ngtcp2's callbacks turn them into events; output waits in queues that flush() turns into
 * packets, after which it rearms the one timer. in_io_ marks a running ngtcp2 call, so writes made
 * by handlers just queue. Input without a handler is held and delivered later by a posted job. No
 * lock guards a Connection, so calls on it must not overlap. connect_quic() adds trust anchors,
 * name lookup, a socket and a deadline.
 */
#include "lw/net/quic.hpp"

#include <array>
#include <cstring>
#include <charconv>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/timer_cancel.hpp"
#include "lw/net/resolve.hpp"
#include "openssl_roots.hpp"

namespace lw::net::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// TLS 1.3 only (QUIC never runs anything else), without the middlebox
// compatibility mode QUIC forbids.
constexpr const char* quic_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// QUIC's priorities, parsed once for the process: a client that cannot
// reach its server opens a connection every few seconds, and parsing the
// string again for each was a noticeable share of what an attempt costs.
// Sessions only read the cache, from any thread; it lives as long as the
// process.
std::expected<gnutls_priority_t, int> quic_priority_cache() {
  // The static is initialised once, even with several threads arriving together. A failure is kept
  // as well, so later sessions report the same error without parsing again.
  static const std::expected<gnutls_priority_t, int> cache = []() -> std::expected<gnutls_priority_t, int> {
    gnutls_priority_t priority = nullptr;
    if (int rv = gnutls_priority_init(&priority, quic_priority, nullptr); rv != 0) return std::unexpected(rv);
    return priority;
  }();
  return cache;
}

// Joins pieces of text (no std::format in this compiler's library).
template <class... Parts>
std::string join(const Parts&... parts) {
  // Each part must convert to a string_view, so a null C string must not be passed.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

std::string hex(std::uint64_t value) {
  // A 64-bit value needs at most 16 hexadecimal digits, so the conversion cannot run out of room
  // and `ec` needs no look. 256 gives "0x100".
  std::array<char, 20> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, 16);
  return "0x" + std::string(buf.data(), end);
}

// ngtcp2 has no clock of its own and compares the times it is given. They come from the steady
// clock, the one timer_ runs on, so arm_timer() can use ngtcp2's expiry as a time point unchanged.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Throws rather than going on with predictable bytes: connection IDs and stateless reset tokens
// are made from these.
void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) {
    throw std::runtime_error("gnutls_rnd failed");
  }
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// `len` must not exceed the size of the ID's fixed array, NGTCP2_MAX_CIDLEN (20 bytes); the
// callers here ask for 17 or 18, or for the length ngtcp2 names.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

// The datums borrow the strings' bytes, so `alpn` must stay alive and unchanged while they are in
// use. The const_cast is needed because gnutls_datum_t has no const form.
std::vector<gnutls_datum_t> alpn_datums(const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> out;
  for (const auto& p : alpn) {
    out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  return out;
}

// Decides two things that must agree: whether the name goes into the TLS hello, and whether the
// certificate is matched by address or by host name.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Connection::Native {
  // Null until client() or accept() has made it. Both can return early with a half-built Native,
  // which is why the destructor tests each handle before freeing it.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // A client's credentials: no trust anchors of GnuTLS's own (the server's
  // chain is verified against `anchors`). The session reads them; the
  // destructor ends the session first.
  gnutls_certificate_credentials_t client_credentials = nullptr;
  std::shared_ptr<X509_STORE> anchors;
  // The TLS session keeps a pointer to this member, so it has to stay at one address for as long
  // as the session exists.
  ngtcp2_crypto_conn_ref conn_ref{};
  udp::endpoint local;
  udp::endpoint remote;
  // The result points into `local` and `remote`. It is built anew for each ngtcp2 call and must
  // not be kept beyond this object's life.
  ngtcp2_path path() {
    return ngtcp2_path{{const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                       {const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())},
                       nullptr};
  }
  // The connection goes before the session it was given as its TLS handle. `anchors`, a member, is
  // released after this body, when no session is left that could run the verify hook.
  ~Native() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
    if (client_credentials != nullptr) gnutls_certificate_free_credentials(client_credentials);
  }
};

std::expected<std::shared_ptr<ServerCredentials>, std::string> ServerCredentials::load(
    const std::string& certificate_file, const std::string& private_key_file) {
  std::shared_ptr<ServerCredentials> out(new ServerCredentials());
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) {
    return std::unexpected(std::string(gnutls_strerror(rv)));
  }
  // Handed over before the files are read, so that the destructor frees the credentials if reading
  // fails.
  out->native_ = cred;
  if (int rv = gnutls_certificate_set_x509_key_file(cred, certificate_file.c_str(), private_key_file.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rv != 0) {
    return std::unexpected(join("certificate: ", gnutls_strerror(rv)));
  }
  return out;
}

ServerCredentials::~ServerCredentials() {
  if (native_ != nullptr) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(native_));
}

// The ngtcp2 callbacks; user_data is the Connection.
struct CallbackAccess {
  // The raw pointer given to ngtcp2 when the connection was made. The Connection owns the ngtcp2
  // object, so the pointer stays valid for as long as callbacks can come.
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    // Set before the protocol check: receive_packet() takes a callback failure with this flag set
    // to mean that the server's protocol was not among those offered.
    c.handshake_done_ = true;
    if (!ngtcp2_conn_is_server(c.native_->conn)) {
      // A server that picked nothing gives an empty string, which fails as well unless it was
      // offered. A client with an empty offer therefore cannot complete a handshake. The server's
      // side relies on GnuTLS's mandatory mode instead.
      const auto alpn = c.selected_alpn();
      bool offered = false;
      for (const auto& a : c.client_alpn_) offered = offered || a == alpn;
      if (!offered) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (c.events_.handshake_done) c.events_.handshake_done();
    return 0;
  }
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto& c = self(user_data);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    // Bytes behind held ones wait too, so a stream's bytes keep their order.
    if (!c.events_.stream_data || !c.held_stream_data_.empty()) {
      // Copied, because ngtcp2's buffer ends with the callback. No window credit is given for held
      // bytes, so a peer whose data nobody takes stops at the limits of make_params(): 256 KiB on
      // a stream, 1 MiB in all.
      c.held_stream_data_.push_back({stream, std::vector<std::uint8_t>(data, data + len), fin});
      c.post_held_delivery();
      return 0;
    }
    // Gives the peer back the room these bytes took, on the stream and on the connection; both
    // limits apply. The new limits travel with the flush() that follows the read.
    ngtcp2_conn_extend_max_stream_offset(conn, stream, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    c.events_.stream_data(stream, {data, len}, fin);
    return 0;
  }
  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& c = self(user_data);
    // Datagrams behind held ones are held too, which keeps their order. Beyond the limit new ones
    // are dropped, as QUIC datagrams are unreliable anyway.
    if (c.events_.datagram && c.held_datagrams_.empty()) {
      c.events_.datagram({data, len});
    } else if (c.held_datagrams_.size() < Connection::held_datagram_limit) {
      c.held_datagrams_.emplace_back(data, data + len);
      c.post_held_delivery();
    }
    return 0;
  }
  // Frees sent chunks once the peer has them. ngtcp2 does not copy stream data, so a chunk must
  // stay in place until it is acknowledged in case it has to be sent again.
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*) {
    auto& c = self(user_data);
    auto it = c.out_.find(stream);
    if (it == c.out_.end()) return 0;
    auto& s = it->second;
    const std::uint64_t acked = offset + len;
    // front_offset is the stream offset of the oldest kept chunk. With sent chunks of 100 and 50
    // bytes and 120 bytes acknowledged, the first (ending at 100) goes and the second (ending at
    // 150) stays. send_chunk is an index into the same queue, so it moves down with each removal.
    while (s.send_chunk > 0 && s.front_offset + s.chunks.front().size() <= acked) {
      s.front_offset += s.chunks.front().size();
      s.chunks.pop_front();
      --s.send_chunk;
    }
    return 0;
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t stream, std::uint64_t, std::uint64_t application_error,
                          void* user_data, void*) {
    auto& c = self(user_data);
    // Held like stream bytes, in their order; dropped when only the reset
    // handler is missing.
    if (!c.events_.stream_data || !c.held_stream_data_.empty()) {
      // The fourth field marks the entry as a reset; deliver_held() looks at it before the data.
      c.held_stream_data_.push_back({stream, {}, false, application_error});
      c.post_held_delivery();
    } else if (c.events_.stream_reset) {
      c.events_.stream_reset(stream, application_error);
    }
    return 0;
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream, std::uint64_t, void* user_data, void*) {
    // ngtcp2 needs no more bytes of a closed stream, so unacknowledged chunks can go. Received
    // bytes that are still held stay and reach their handler later.
    self(user_data).out_.erase(stream);
    return 0;
  }
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
    *cid = random_cid(len);
    // The peer takes this token as proof of a stateless reset, so it has to be hard to guess.
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // Lets ngtcp2's GnuTLS glue get from a session back to its connection, through the reference
  // start_tls() stored in the session.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->native_->conn;
  }
  // Called by GnuTLS during the handshake: 0 accepts the server, other values end the handshake.
  static int verify_server(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<Connection*>(ref->user_data)->verify_server_chain();
  }
};

namespace {

// The roles differ in how a connection begins: a client sends the first Initial packet and may be
// told to retry, while a server derives its first keys from the packet it receives. The remaining
// hooks are shared; those not set stay null.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = CallbackAccess::get_new_connection_id;
  cb.handshake_completed = CallbackAccess::handshake_completed;
  cb.recv_stream_data = CallbackAccess::recv_stream_data;
  cb.recv_datagram = CallbackAccess::recv_datagram;
  cb.acked_stream_data_offset = CallbackAccess::acked_stream_data_offset;
  cb.stream_close = CallbackAccess::stream_close;
  cb.stream_reset = CallbackAccess::stream_reset;
  return cb;
}

ngtcp2_transport_params make_params(const TransportOptions& t) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The receive windows offered to the peer: 256 KiB for a stream and 1 MiB for the connection, so
  // four streams with full windows use up the connection's share. They also bound what can pile up
  // in held_stream_data_.
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  // The count is taken as milliseconds while ngtcp2 counts in nanoseconds: 30,000 becomes
  // 30,000,000,000.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // This tells the peer how large a DATAGRAM frame may be; 0 says that none are accepted.
  params.max_datagram_frame_size = t.max_datagram_frame_size;
  return params;
}

ngtcp2_settings make_settings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times of later calls, or ngtcp2's timers would make no
  // sense.
  settings.initial_ts = now_ns();
  return settings;
}

}  // namespace

// Leaves native_ without a connection or session. client() and accept() fill it in and hand the
// object out after that has succeeded.
Connection::Connection(asio::any_io_executor executor, SendPacket send)
    : executor_(executor), send_(std::move(send)), native_(std::make_unique<Native>()), timer_(executor) {}

// Frees the state without telling the peer and without an event; close() does both and has to come
// first where they are wanted.
Connection::~Connection() = default;

// Prepares a client connection but sends nothing. The caller sets its events and then calls
// start(), so that no event is raised before somebody can hear it.
std::expected<std::shared_ptr<Connection>, std::string> Connection::client(asio::any_io_executor executor,
                                                                           const TlsClientOptions& tls,
                                                                           std::shared_ptr<x509_store_st> anchors,
                                                                           const TransportOptions& transport,
                                                                           const udp::endpoint& local,
                                                                           const udp::endpoint& remote,
                                                                           SendPacket send) {
  std::shared_ptr<Connection> c(new Connection(executor, std::move(send)));
  c->native_->local = local;
  c->native_->remote = remote;
  c->client_alpn_ = tls.alpn;
  // The client makes up the server's first connection ID, from which both sides derive the keys of
  // the Initial packets. QUIC wants at least 8 unpredictable bytes here.
  const auto dcid = random_cid(18);
  const auto scid = random_cid(17);
  const auto callbacks = make_callbacks(false);
  const auto settings = make_settings();
  const auto params = make_params(transport);
  auto path = c->native_->path();
  // The connection has to exist before the TLS session, since start_tls() attaches the session to
  // it. On failure `c` goes out of scope and frees what was made.
  if (int rv = ngtcp2_conn_client_new(&c->native_->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, c.get());
      rv != 0) {
    return std::unexpected(join("QUIC: ", ngtcp2_strerror(rv)));
  }
  // Keep-alive holds a quiet connection open if it is shorter than the idle timeout in effect.
  ngtcp2_conn_set_keep_alive_timeout(c->native_->conn,
                                     static_cast<ngtcp2_duration>(transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  if (auto ok = c->init_tls_client(tls, std::move(anchors)); !ok) return std::unexpected(ok.error());
  return c;
}

std::expected<void, std::string> Connection::init_tls_client(const TlsClientOptions& tls,
                                                             std::shared_ptr<x509_store_st> anchors) {
  auto& n = *native_;
  // Refused at the start: the verify hook would otherwise run against a null store.
  if (tls.verify_peer && !anchors) return std::unexpected(std::string("TLS: no trust anchors"));
  if (int rv = gnutls_certificate_allocate_credentials(&n.client_credentials); rv != 0) {
    return std::unexpected(join("TLS: ", gnutls_strerror(rv)));
  }
  if (auto ok = start_tls(false, n.client_credentials, tls.alpn); !ok) return ok;
  // The server name extension carries DNS names, not addresses, so nothing is sent for an IP
  // literal. The certificate is still matched against the address later.
  if (!is_ip_literal(tls.server_name)) {
    gnutls_server_name_set(n.session, GNUTLS_NAME_DNS, tls.server_name.data(), tls.server_name.size());
  }
  if (tls.verify_peer) {
    // The name and the anchors have to be in place before the handshake, because the hook reads
    // them when the certificate arrives. Without verify_peer no hook is set and the server's chain
    // is not checked.
    verify_name_ = tls.server_name;
    n.anchors = std::move(anchors);
    // Checked as the certificate arrives, so that a server that fails ends
    // the handshake; GnuTLS holds no anchors of its own.
    gnutls_session_set_verify_function(n.session, CallbackAccess::verify_server);
  }
  return {};
}

// The server's chain, as GnuTLS received it, verified by OpenSSL against the
// anchors the HTTP and WebSocket clients trust too (one store for the
// process), and the name or address it was asked for.
int Connection::verify_server_chain() {
  // Each way to fail leaves its reason in verify_failure_, which tls_failure_text() prefers to
  // GnuTLS's general error. The codes returned are the same, so the text is what tells the cases
  // apart.
  auto& n = *native_;
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(n.session, &count);
  if (peers == nullptr || count == 0) {
    verify_failure_ = "the server sent no certificate";
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct ChainFree {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
  };
  struct ContextFree {
    void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
  };
  const auto parse = [](const gnutls_datum_t& der) {
    // d2i_X509 moves the pointer it is given past what it read, so it works on a copy and the
    // datum stays as it was.
    const unsigned char* at = der.data;
    return d2i_X509(nullptr, &at, static_cast<long>(der.size));
  };
  // The first certificate is the server's own. Those after it are handed over as untrusted helpers
  // for building a path; trust comes from `anchors`.
  std::unique_ptr<X509, X509Free> leaf(parse(peers[0]));
  std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
  if (!leaf || !chain) {
    verify_failure_ = "the server's certificate cannot be read";
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  for (unsigned i = 1; i < count; ++i) {
    X509* cert = parse(peers[i]);
    // A successful push gives the certificate to the chain. After a failed one it is still owned
    // here and has to be freed; X509_free accepts null, so one branch serves both failures.
    if (cert == nullptr || sk_X509_push(chain.get(), cert) == 0) {
      X509_free(cert);
      verify_failure_ = "the server's certificate chain cannot be read";
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
  }
  // Declared after `leaf` and `chain`, so it is destroyed before them: the context borrows both,
  // and the store too.
  std::unique_ptr<X509_STORE_CTX, ContextFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), n.anchors.get(), leaf.get(), chain.get()) != 1) {
    verify_failure_ = "out of memory";
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  // The certificate must be fit for a TLS server, not merely be signed by a trusted root.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An address is matched against the certificate's IP entries and a name against its host names.
  // Setting it here makes X509_verify_cert check it along with the chain.
  const int named = is_ip_literal(verify_name_) ? X509_VERIFY_PARAM_set1_ip_asc(param, verify_name_.c_str())
                                                : X509_VERIFY_PARAM_set1_host(param, verify_name_.data(),
                                                                              verify_name_.size());
  if (named != 1) {
    verify_failure_ = join("cannot check the name \"", verify_name_, "\"");
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  // Just 1 means success; 0 is a failed check and a negative value an error, so both are refused.
  if (X509_verify_cert(ctx.get()) != 1) {
    verify_failure_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return 0;
}

// Makes a server connection for a client's first packet. Here the packet's header is looked at;
// the packet itself is processed by start(), once the caller has had the chance to set events.
std::expected<std::shared_ptr<Connection>, std::string> Connection::accept(
    asio::any_io_executor executor, std::shared_ptr<ServerCredentials> credentials, std::vector<std::string> alpn,
    const TransportOptions& transport, const udp::endpoint& local, const udp::endpoint& remote,
    std::span<const std::uint8_t> first_packet, SendPacket send) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) {
    return std::unexpected(std::string("not a QUIC initial packet"));
  }
  std::shared_ptr<Connection> c(new Connection(executor, std::move(send)));
  c->native_->local = local;
  c->native_->remote = remote;
  // Kept by the connection because the TLS session holds a pointer to the credentials, not a copy.
  c->credentials_ = std::move(credentials);
  c->server_alpn_ = std::move(alpn);
  const auto scid = random_cid(17);
  const auto callbacks = make_callbacks(true);
  const auto settings = make_settings();
  auto params = make_params(transport);
  // The client compares this with the ID it made up for its first packet and ends the handshake if
  // they differ. No Retry is sent here, so the ID in this packet is the original one.
  params.original_dcid = hd.dcid;
  auto path = c->native_->path();
  // The client's source ID becomes the destination of our packets; `scid` is the one the client
  // will use for us.
  if (int rv = ngtcp2_conn_server_new(&c->native_->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                                      &params, nullptr, c.get());
      rv != 0) {
    return std::unexpected(join("QUIC: ", ngtcp2_strerror(rv)));
  }
  if (auto ok = c->init_tls_server(*c->credentials_, c->server_alpn_); !ok) return std::unexpected(ok.error());
  // Copied, since the caller's buffer may be reused before start().
  c->pending_first_.assign(first_packet.begin(), first_packet.end());
  return c;
}

std::expected<void, std::string> Connection::init_tls_server(const ServerCredentials& credentials,
                                                             const std::vector<std::string>& alpn) {
  return start_tls(true, credentials.native(), alpn);
}

// The TLS session both roles share: QUIC's TLS 1.3 settings, the ngtcp2
// hooks, the certificate credentials and the offered (client) or accepted
// (server, mandatory) application protocols.
std::expected<void, std::string> Connection::start_tls(bool server, void* credentials,
                                                       const std::vector<std::string>& alpn) {
  auto& n = *native_;
  // A client offers one key share, X25519's, which any TLS 1.3 server takes;
  // one that wants another group asks for it (a retry request). By default
  // GnuTLS makes two (X25519 and P-256), and a key pair is most of what an
  // attempt costs before its first packet: the clock opens one every few
  // seconds for as long as the service is away.
  const unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) | GNUTLS_NO_END_OF_EARLY_DATA;
  // The session goes into native_ at once, so the error returns below leave it to the destructor.
  if (int rv = gnutls_init(&n.session, flags); rv != 0) return std::unexpected(join("TLS: ", gnutls_strerror(rv)));
  const auto priority = quic_priority_cache();
  if (!priority) return std::unexpected(join("TLS: ", gnutls_strerror(priority.error())));
  if (int rv = gnutls_priority_set(n.session, *priority); rv != 0) {
    return std::unexpected(join("TLS: ", gnutls_strerror(rv)));
  }
  // Installs the hooks by which GnuTLS passes secrets and handshake messages to ngtcp2 instead of
  // writing TLS records.
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(n.session)
                                : ngtcp2_crypto_gnutls_configure_client_session(n.session);
  if (configured != 0) return std::unexpected(std::string("TLS: cannot configure the QUIC session"));
  // The hooks find the connection through this reference, so it has to be set before the handshake
  // runs. It stores `this`, which is why the object must not move.
  n.conn_ref = {CallbackAccess::get_conn, this};
  gnutls_session_set_ptr(n.session, &n.conn_ref);
  // GnuTLS keeps the pointer, so the credentials must outlive the session.
  gnutls_credentials_set(n.session, GNUTLS_CRD_CERTIFICATE, static_cast<gnutls_certificate_credentials_t>(credentials));
  auto datums = alpn_datums(alpn);
  // A server ends the handshake when no protocol matches. A client goes on and checks the result
  // itself in handshake_completed().
  gnutls_alpn_set_protocols(n.session, datums.data(), static_cast<unsigned>(datums.size()),
                            server ? GNUTLS_ALPN_MANDATORY : 0);
  // Closes the circle: the connection now drives this session, and the session finds the
  // connection through conn_ref.
  ngtcp2_conn_set_tls_native_handle(n.conn, n.session);
  return {};
}

// Sends or answers the first packet. A server replays the packet kept by accept(), and
// receive_packet() flushes the reply; a client has nothing to read, so flush() writes its first
// Initial. Call it after set_events(), with the object already owned by a shared_ptr.
void Connection::start() {
  if (!pending_first_.empty()) {
    auto first = std::move(pending_first_);
    // A moved-from vector has no promised content; clearing it makes sure a second start() does
    // not replay the packet.
    pending_first_.clear();
    receive_packet(first);
    return;
  }
  flush();
}

// Empty while nothing is negotiated. The text is copied, since the datum points into the session.
std::string Connection::selected_alpn() const {
  gnutls_datum_t proto{};
  if (native_->session == nullptr || gnutls_alpn_get_selected_protocol(native_->session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

void Connection::receive_packet(std::span<const std::uint8_t> packet) {
  if (closed_ || native_->conn == nullptr) return;
  auto self = shared_from_this();  // an event may drop the last outside handle
  auto path = native_->path();
  ngtcp2_pkt_info pi{};
  // Callbacks run inside the read below. While this is set, write_stream(), send_datagram() and
  // reset_stream() queue without flushing; the flush() at the end sends the result, together with
  // acknowledgements and window updates.
  in_io_ = true;
  const int rv = ngtcp2_conn_read_pkt(native_->conn, &path, &pi, packet.data(), packet.size(), now_ns());
  in_io_ = false;
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      // The peer has closed already, so QUIC allows no more packets: the connection ends without a
      // close of our own.
      finish(peer_close_text());
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      fail(rv, tls_failure_text(rv));
    } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && handshake_done_) {
      // The protocol check is the one callback in this class that returns a failure, and it sets
      // handshake_done_ first, so this text fits.
      fail(rv, join("the server chose the application protocol \"", selected_alpn(), "\""));
    } else if (rv != NGTCP2_ERR_DROP_CONN) {
      fail(rv, join("QUIC: ", ngtcp2_strerror(rv)));
    } else {
      // ngtcp2 asks for the connection to be dropped silently, so no close packet is written here.
      finish("connection dropped");
    }
    return;
  }
  flush();
}

// The most exact reason comes first: our own verdict on the certificate, then GnuTLS's error, then
// a plain sentence when neither is known.
std::string Connection::tls_failure_text(int) const {
  if (!verify_failure_.empty()) return join("certificate verification failed: ", verify_failure_);
  const int tls_error = ngtcp2_conn_get_tls_error(native_->conn);
  if (tls_error != 0) return join("TLS handshake failed: ", gnutls_strerror(tls_error));
  return "TLS handshake failed";
}

std::string Connection::peer_close_text() const {
  ngtcp2_connection_close_error err;
  ngtcp2_conn_get_connection_close_error(native_->conn, &err);
  std::string text = join("closed by the peer (error ", hex(err.error_code));
  // QUIC carries TLS alerts as transport errors 0x100 to 0x1ff, with the alert in the low byte:
  // 0x12a less 0x100 is alert 42. An application's own codes may fall in the same range, hence the
  // test of the type.
  if (err.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && err.error_code >= 0x100 &&
      err.error_code < 0x200) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(err.error_code - 0x100));
    if (alert != nullptr) text += join(", TLS alert: ", alert);
  }
  // The reason is not terminated by a zero byte, so its length has to be given.
  if (err.reasonlen > 0) text += join(", ", std::string(reinterpret_cast<const char*>(err.reason), err.reasonlen));
  return text + ")";
}

void Connection::fail(int liberr, const std::string& reason) {
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A TLS failure tells the peer which alert it was; other library errors are mapped to a
  // transport error code. `reason` is for our side and is not sent.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(native_->conn),
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(ccerr, reason);
}

void Connection::send_close(const ngtcp2_connection_close_error& ccerr, const std::string& reason) {
  std::array<std::uint8_t, 1500> buf;
  auto path = native_->path();
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(native_->conn, &path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
  // When no packet could be written the connection still ends here; the peer then finds out by its
  // own idle timeout. After finish() nothing is sent again, so a lost close is not repeated.
  if (n > 0) send_({buf.data(), static_cast<std::size_t>(n)});
  finish(reason);
}

void Connection::close(std::uint64_t application_error, const std::string& reason) {
  // A later close keeps the first reason and sends nothing.
  if (closed_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, application_error, nullptr, 0);
  send_close(ccerr, reason);
}

// The one place where a connection becomes closed, whoever ended it. Unsent output is dropped, but
// received input still held is kept for its handler.
void Connection::finish(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = reason;
  // An attempt the port refused ends long before its expiry: nothing may be
  // left to wake the idle thread then.
  lw::core::cancel_timer_wait(timer_);
  out_.clear();
  datagrams_.clear();
  // With held bytes and a handler for them the end has to wait, or the handler would see data
  // after the close. Without a stream handler there is nothing to wait for.
  if (events_.closed && (held_stream_data_.empty() || !events_.stream_data)) {
    // Moved out and the rest cleared before the call, so the handler may replace the events or
    // drop the connection, and objects captured by the handlers are let go.
    auto closed = std::move(events_.closed);
    events_ = {};
    closed(reason);
    return;
  }
  // Nobody hears the end yet, or stream bytes from before it still wait for
  // their handler: it is handed over after them.
  held_close_ = true;
  post_held_delivery();
}

// Replaces the whole set; handlers left empty are removed. Held input is posted rather than
// delivered from within this call, so the caller can finish its own set-up first.
void Connection::set_events(Events events) {
  events_ = std::move(events);
  post_held_delivery();
}

void Connection::post_held_delivery() {
  const bool deliverable = (events_.stream_data && !held_stream_data_.empty()) ||
                           (events_.datagram && !held_datagrams_.empty()) || (events_.closed && held_close_);
  // One posted job is enough, as it empties the queues. When nobody can take the input nothing is
  // posted, and a later set_events() looks again.
  if (!deliverable || held_delivery_posted_) return;
  held_delivery_posted_ = true;
  // The job holds a weak reference, so waiting input does not keep a dropped connection alive.
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->deliver_held();
  });
}

void Connection::deliver_held() {
  // Cleared before handlers run, so that one which calls set_events() can have another delivery
  // posted.
  held_delivery_posted_ = false;
  auto self = shared_from_this();  // a handler may drop the last outside handle
  bool credited = false;
  // The handler is tested on each turn because the one just called may have removed it; what is
  // left then stays held.
  while (!held_stream_data_.empty() && events_.stream_data) {
    HeldStreamData held = std::move(held_stream_data_.front());
    held_stream_data_.pop_front();
    if (held.reset) {
      if (events_.stream_reset) events_.stream_reset(held.stream, *held.reset);
      continue;
    }
    // Credit withheld when the bytes were held is given now. A closed connection has no peer to
    // tell, though its bytes are still delivered.
    if (!closed_) {
      ngtcp2_conn_extend_max_stream_offset(native_->conn, held.stream, held.data.size());
      ngtcp2_conn_extend_max_offset(native_->conn, held.data.size());
      credited = true;
    }
    events_.stream_data(held.stream, held.data, held.fin);
  }
  while (!held_datagrams_.empty() && events_.datagram) {
    auto datagram = std::move(held_datagrams_.front());
    held_datagrams_.pop_front();
    events_.datagram(datagram);
  }
  // The same rule as in finish(): the end comes after the stream bytes, unless nobody takes those.
  if (held_close_ && events_.closed && (held_stream_data_.empty() || !events_.stream_data)) {
    held_close_ = false;
    auto closed = std::move(events_.closed);
    events_ = {};  // a closed connection keeps no handler
    closed(close_reason_);
  }
  // Without this a peer that had filled its 256 KiB window would stay blocked, since no packet of
  // its own would prompt us to answer.
  if (credited) flush();  // tells the peer about the window
}

// Fails while the peer's stream limit leaves no room, as before its transport parameters are
// known. The request is not queued, so the caller has to try again.
std::expected<std::int64_t, std::string> Connection::open_stream(bool bidirectional) {
  if (closed_) return std::unexpected(close_reason_);
  std::int64_t id = -1;
  const int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(native_->conn, &id, nullptr)
                               : ngtcp2_conn_open_uni_stream(native_->conn, &id, nullptr);
  if (rv != 0) return std::unexpected(join("QUIC: ", ngtcp2_strerror(rv)));
  // Creates an empty send queue, which flush() passes over until data or an end is written.
  out_[id];
  return id;
}

void Connection::reset_stream(std::int64_t stream, std::uint64_t application_error) {
  if (closed_) return;
  // Queued bytes are discarded at once: a reset tells the peer not to expect the rest. The
  // shutdown covers both directions of the stream.
  out_.erase(stream);
  ngtcp2_conn_shutdown_stream(native_->conn, stream, application_error);
  if (!in_io_) flush();
}

std::expected<std::int64_t, std::string> Connection::open_bidi_stream() { return open_stream(true); }
std::expected<std::int64_t, std::string> Connection::open_uni_stream() { return open_stream(false); }

// True means that the bytes were copied into the queue, not that they were sent; flow control may
// keep them there. False means that the connection is closed or the stream's end was already
// queued.
bool Connection::write_stream(std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
  if (closed_) return false;
  // Creates the entry when missing, which is how an answer on a stream opened by the peer gets its
  // queue.
  auto& s = out_[stream];
  if (s.fin) return false;
  // Empty data adds no chunk, so an empty write with `fin` sends a bare end of stream.
  if (!data.empty()) s.chunks.emplace_back(data.begin(), data.end());
  s.fin = fin;
  if (!in_io_) flush();
  return true;
}

bool Connection::send_datagram(std::span<const std::uint8_t> payload) {
  if (closed_ || !handshake_done_) return false;
  // The peer's limit covers the whole frame: one type byte and a length of up to 8 bytes make the
  // 9 added below. A limit of 1,200 thus allows a payload of 1,191 bytes.
  const auto* remote = ngtcp2_conn_get_remote_transport_params(native_->conn);
  // A DATAGRAM frame carries a type byte and a length beside the payload.
  if (remote == nullptr || remote->max_datagram_frame_size < payload.size() + 9) return false;
  datagrams_.emplace_back(payload.begin(), payload.end());
  if (!in_io_) flush();
  // The flush may have hit an error and closed the connection. Even true promises no delivery:
  // flush() drops datagrams that congestion holds up.
  return !closed_;
}

// Writes packets until ngtcp2 has nothing more to send or may not send it. Each turn offers one
// piece, from a stream if possible, else a datagram, else whatever ngtcp2 itself has to say. A
// packet may take several turns to fill, so `buf` must stay untouched between them.
void Connection::flush() {
  if (closed_ || in_io_ || native_->conn == nullptr) return;
  // A failure below can run the closed handler, which may drop the last outside handle.
  auto self = shared_from_this();
  in_io_ = true;
  std::array<std::uint8_t, 1500> buf;
  auto path = native_->path();
  ngtcp2_pkt_info pi{};
  const auto ts = now_ns();
  // Streams that cannot go on in this flush. The list is local, so they are tried again at the
  // next one.
  std::vector<std::int64_t> blocked;
  int failure = 0;
  // A bound on the turns, so that one flush cannot run on without end.
  for (int guard = 0; guard < 4096; ++guard) {
    // The next stream with something unsent.
    OutStream* stream = nullptr;
    std::int64_t stream_id = -1;
    for (auto& [id, s] : out_) {
      // Besides unsent data, an end that was queued but not yet sent makes a stream eligible; this
      // is how a bare end goes out.
      const bool has_data = s.send_chunk < s.chunks.size();
      if ((has_data || (s.fin && !s.fin_sent)) && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        stream = &s;
        stream_id = id;
        break;
      }
    }
    ngtcp2_ssize n = 0;
    if (stream != nullptr) {
      ngtcp2_vec vec{};
      std::size_t vcnt = 0;
      if (stream->send_chunk < stream->chunks.size()) {
        auto& chunk = stream->chunks[stream->send_chunk];
        // Starts after what earlier turns already sent of this chunk. With no chunk left vcnt
        // stays 0, and the call carries the end alone.
        vec = {chunk.data() + stream->send_pos, chunk.size() - stream->send_pos};
        vcnt = 1;
      }
      // True if this chunk is the final one: with three chunks and send_chunk at 2, 2 + 1 reaches
      // 3. For a bare end send_chunk is 3 and vcnt 0, which gives the same.
      const bool last = stream->fin && stream->send_chunk + vcnt >= stream->chunks.size();
      // MORE lets ngtcp2 keep the packet open for further frames, so small writes share a packet
      // instead of each taking their own.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (last ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(native_->conn, &path, &pi, buf.data(), buf.size(), &accepted, flags, stream_id,
                                    vcnt ? &vec : nullptr, vcnt, ts);
      // Stays -1 when no stream frame was written; 0 is a valid result for a bare end. A packet
      // may take part of a chunk: of 3,000 bytes with 1,100 accepted, the next turn offers 1,900.
      if (accepted >= 0) {
        if (vcnt != 0) {
          stream->send_pos += static_cast<std::size_t>(accepted);
          if (stream->send_pos == stream->chunks[stream->send_chunk].size()) {
            // The chunk is kept, not removed: ngtcp2 may need it for a resend until
            // acked_stream_data_offset() frees it.
            ++stream->send_chunk;
            stream->send_pos = 0;
          }
        }
        // The end travels with the last byte, so it counts as sent only once the final chunk was
        // taken whole.
        if (last && stream->send_chunk >= stream->chunks.size()) stream->fin_sent = true;
      }
      // The packet still has room; the next turn adds to it and nothing is sent yet.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer's window is full or the stream can no longer be written. Other streams may
        // still go on, and a packet already begun is finished by a later turn.
        blocked.push_back(stream_id);
        continue;
      }
    } else if (!datagrams_.empty()) {
      auto& d = datagrams_.front();
      ngtcp2_vec vec{d.data(), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(native_->conn, &path, &pi, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, 1, ts);
      // One that can never be sent is dropped as well, or it would stay at the front and block
      // those behind it.
      if (accepted != 0 || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (n == 0) {
        // Congestion: unsent datagrams are not held back for later.
        datagrams_.clear();
        break;
      }
    } else {
      // Sends acknowledgements, handshake data, resends and window updates, and completes a packet
      // left open by the turns above.
      n = ngtcp2_conn_write_pkt(native_->conn, &path, &pi, buf.data(), buf.size(), ts);
    }
    if (n < 0) {
      // Only noted here: fail() writes a close packet of its own and may run a handler, which has
      // to wait until in_io_ is cleared.
      failure = static_cast<int>(n);
      break;
    }
    if (n == 0) break;
    send_({buf.data(), static_cast<std::size_t>(n)});
  }
  in_io_ = false;
  if (failure != 0) {
    fail(failure, join("QUIC: ", ngtcp2_strerror(failure)));
    return;
  }
  // Sending and receiving both change when ngtcp2 next wants to be called, so the timer is set
  // again after each flush.
  arm_timer();
}

void Connection::arm_timer() {
  if (closed_) return;
  const auto expiry = ngtcp2_conn_get_expiry(native_->conn);
  // ngtcp2's way of saying that it waits for nothing.
  if (expiry == UINT64_MAX) {
    lw::core::cancel_timer_wait(timer_);
    return;
  }
  // Setting a new expiry cancels the earlier wait, whose handler then returns on its error; one
  // wait is left. A time already past fires as soon as the executor gets to it.
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  // The timer must not keep the connection alive, so the handler holds a weak reference.
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->on_timer();
  });
}

void Connection::on_timer() {
  // A handler already queued when the connection closed can still arrive here.
  if (closed_) return;
  const int rv = ngtcp2_conn_handle_expiry(native_->conn, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // An idle connection is given up silently, without a close packet; the peer counts its own
    // idle time.
    finish("idle timeout");
    return;
  }
  if (rv != 0) {
    fail(rv, join("QUIC: ", ngtcp2_strerror(rv)));
    return;
  }
  // Sends what the expiry called for, such as a resend or a delayed acknowledgement, and arms the
  // timer again.
  flush();
}

// The client's socket and receive loop; shared with the pending receive so
// that destroying the Client while a receive is in flight is safe.
struct Client::Link {
  explicit Link(asio::any_io_executor executor) : socket(executor) {}
  udp::socket socket;
  // Only the bytes a receive reports are read, so the buffer is left
  // uninitialised: clearing it would write 64 KiB on every connect attempt,
  // and while a service is away most attempts never receive a byte.
  std::array<std::uint8_t, 65536> buffer;
  // Weak, so that a pending receive does not keep the connection alive; when it is gone the loop
  // ends.
  std::weak_ptr<Connection> connection;

  static void receive(std::shared_ptr<Link> link) {
    // Taken before the call: the handler moves `link` away, and arguments may be evaluated in
    // either order.
    auto* raw = link.get();
    raw->socket.async_receive(asio::buffer(raw->buffer),
                              [link = std::move(link)](boost::system::error_code ec, std::size_t n) mutable {
                                // The Client has closed the socket. The handler owned the link, so
                                // the buffer was valid up to this point.
                                if (ec == asio::error::operation_aborted || !link->socket.is_open()) return;
                                auto c = link->connection.lock();
                                if (!c) return;
                                // Nothing listens at the server's port (ICMP port unreachable):
                                // before the handshake that ends the attempt at once; later
                                // ICMP errors are left to QUIC's own timers.
                                if (ec == asio::error::connection_refused && !c->handshake_completed()) {
                                  c->abandon("connection refused");
                                  return;
                                }
                                // Other receive errors are passed over and the loop goes on;
                                // whether the peer is still there is for QUIC's timers to decide.
                                if (!ec) c->receive_packet({link->buffer.data(), n});
                                if (c->is_closed()) return;
                                receive(std::move(link));
                              });
  }
};

struct ClientAccess {
  static std::unique_ptr<Client> make(asio::any_io_executor executor) {
    std::unique_ptr<Client> client(new Client());
    client->link_ = std::make_shared<Client::Link>(executor);
    return client;
  }
  static udp::socket& socket(Client& client) { return client.link_->socket; }
  // The client owns the connection while the link has a weak reference, so no cycle forms. From
  // here on one receive is kept pending.
  static void attach(Client& client, std::shared_ptr<Connection> connection) {
    client.connection_ = std::move(connection);
    client.link_->connection = client.connection_;
    Client::Link::receive(client.link_);
  }
};

Client::~Client() {
  if (connection_) {
    // Silenced first, so that close() does not call into handlers whose targets may be going away.
    // The close packet needs the socket, which is therefore shut last; its raw pointer in the send
    // callback is not used once the connection is closed.
    connection_->set_events({});
    connection_->close(0, "closed");
  }
  if (link_) {
    boost::system::error_code ec;
    link_->socket.close(ec);
  }
}

udp::endpoint Client::local_endpoint() const {
  boost::system::error_code ec;
  // Gives a default endpoint, with port 0, when the socket cannot tell.
  return link_->socket.local_endpoint(ec);
}

namespace {

// Connects and waits for the handshake. The parameters are taken by value because the coroutine
// needs them after it has been suspended.
asio::awaitable<std::expected<std::unique_ptr<Client>, std::string>> connect_body(std::string host, std::uint16_t port,
                                                                                 TlsClientOptions tls,
                                                                                 TransportOptions transport) {
  auto executor = co_await asio::this_coro::executor;
  using Result = std::expected<std::unique_ptr<Client>, std::string>;
  // Declared before the client: its events point at them until it ends.
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  // Tells an event from a cancellation, and covers an event that comes before the wait below has
  // begun, when cancelling the timer would wake nobody.
  bool settled = false;

  // The anchors are read before anything is sent: off this thread, where
  // they still have to be (a bundle of roots costs tens of milliseconds).
  std::shared_ptr<X509_STORE> anchors;
  if (tls.verify_peer) {
    core::BlockingPool& pool = tls.blocking != nullptr ? *tls.blocking : core::default_blocking_pool();
    // An empty roots_pem means the built-in roots.
    auto reading = detail::trust_anchors(tls.roots_pem.empty() ? std::nullopt : std::optional(tls.roots_pem), pool);
    std::expected<detail::RootStore, std::string> read = co_await std::move(reading);
    if (!read) co_return Result(std::unexpected(join("TLS roots: ", read.error())));
    anchors = std::move(*read);
  }

  auto resolving = host_lookups().resolve(host);
  AddressesResult resolved = co_await std::move(resolving);
  if (!resolved) co_return Result(std::unexpected(join("resolve ", host, ": ", resolved.error())));
  // The first address is used; the others are not tried.
  const udp::endpoint remote(resolved->front(), port);

  boost::system::error_code ec;
  auto client = ClientAccess::make(executor);
  auto& socket = ClientAccess::socket(*client);
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(remote.protocol(), 0), ec);
  // Connecting a UDP socket sends nothing. It limits what is received to this peer, lets a refused
  // port show up as an error, and settles the local address that is read below.
  if (!ec) socket.connect(remote, ec);
  if (ec) co_return Result(std::unexpected(join("endpoint: ", ec.message())));
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return Result(std::unexpected(join("endpoint: ", ec.message())));

  // The socket sits in the heap-allocated link, so this pointer stays good when the Client is
  // moved to the caller.
  auto* sock = &socket;
  auto made = Connection::client(executor, tls, std::move(anchors), transport, local, remote,
                                 [sock](std::span<const std::uint8_t> packet) {
    boost::system::error_code send_ec;
    // A send error is ignored: to QUIC it is a lost packet, which its timers send again.
    sock->send(asio::buffer(packet.data(), packet.size()), 0, send_ec);
  });
  if (!made) co_return Result(std::unexpected(made.error()));
  auto& conn = **made;
  // Stream and datagram handlers stay empty, so input arriving before the caller has set its own
  // is held. The two handlers given refer to locals of this coroutine and have to be removed
  // before it ends.
  conn.set_events({.handshake_done =
                       [&] {
                         settled = true;
                         wake.cancel();
                       },
                   .stream_data = {},
                   .datagram = {},
                   .closed =
                       [&](const std::string&) {
                         settled = true;
                         wake.cancel();
                       }});
  // The receive is pending before the first packet leaves. `conn` stays valid, as the client now
  // owns the same object.
  ClientAccess::attach(*client, std::move(*made));
  conn.start();
  if (!settled) {
    boost::system::error_code wait_ec;
    // The timer is set to the end of time, so the wait ends by a cancel: from one of the events,
    // or from outside.
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  }
  conn.set_events({});
  // Asked first, since a connection that finished its handshake may have closed again before this
  // line runs.
  if (conn.is_closed()) co_return Result(std::unexpected(conn.close_reason()));
  // Woken with no event: the coroutine itself was cancelled. Returning destroys the client, which
  // closes the connection.
  if (!settled) co_return Result(std::unexpected(std::string("cancelled")));
  co_return Result(std::move(client));
}

}  // namespace

// Races the attempt against the deadline, which covers reading the roots, the name lookup and the
// handshake together.
asio::awaitable<std::expected<std::unique_ptr<Client>, std::string>> connect_quic(
    std::string host, std::uint16_t port, TlsClientOptions tls, TransportOptions transport, core::TimeSource& time,
    core::SteadyTime deadline) {
  using Result = std::expected<std::unique_ptr<Client>, std::string>;
  auto body = connect_body(std::move(host), port, std::move(tls), std::move(transport));
  auto expiry = core::on_deadline(time, deadline);
  auto outcome = co_await core::first_of<"connected", "expired">(std::move(body), std::move(expiry));
  if (outcome.is<"expired">()) co_return Result(std::unexpected(std::string("connect timeout")));
  // The attempt's own result, which may be an error that came before the deadline.
  co_return std::move(outcome.get<"connected">());
}

}  // namespace lw::net::quic
