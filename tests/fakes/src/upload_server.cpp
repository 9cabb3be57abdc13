// The fake upload endpoints: blocking Beast on a thread per connection, so
// that a fault can stop reading, hold an answer or cut a connection exactly
// where a test wants it.
#include "lw/fakes/upload_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace lw::fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Incremental SHA-256 that owns an OpenSSL context. Copying is deleted because two owners would
// both free ctx_.
class UploadSha256 {
 public:
  UploadSha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~UploadSha256() { EVP_MD_CTX_free(ctx_); }
  UploadSha256(const UploadSha256&) = delete;
  UploadSha256& operator=(const UploadSha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalises the context, so call it once and after the last update(). The result is lowercase,
  // and callers compare it as plain text, so a hash with uppercase digits in the path does not
  // match.
  std::string hex() {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High nibble first: byte 0xaf gives "a", then "f".
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string upload_error_body(std::string_view error) {
  return boost::json::serialize(boost::json::object{{"error", error}});
}

// What a path names: the route, the hash, the upload id and the part.
struct UploadTarget {
  // Stays unknown unless both the method and the number of segments fit a route. serve_route
  // answers unknown with 404 no_route.
  UploadRoute route = UploadRoute::unknown;
  std::string hash, upload_id;
  std::uint64_t part = 0;
};

// Splits the path on slashes and matches the method against the segment count. PUT
// "/up/abc/mpu/u1/3?x=1" gives up, abc, mpu, u1, 3, hence put_part with hash abc, upload id u1 and
// part 3.
UploadTarget parse_upload_target(std::string_view method, std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string_view> segments;
  while (!target.empty()) {
    // Drops one slash per round, so a trailing slash produces an empty last segment: "/up/abc/"
    // has three segments and PUT on it is not put_object.
    if (target.front() == '/') target.remove_prefix(1);
    const std::size_t slash = target.find('/');
    segments.push_back(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  UploadTarget t;
  if (segments.size() < 2 || segments[0] != "up") return t;
  t.hash = segments[1];
  const std::size_t n = segments.size();
  if (n == 2 && method == "PUT") t.route = UploadRoute::put_object;
  if (n == 3 && segments[2] == "mpu" && method == "POST") t.route = UploadRoute::create;
  if (n >= 4 && segments[2] == "mpu") t.upload_id = segments[3];
  if (n == 4 && segments[2] == "mpu" && method == "DELETE") t.route = UploadRoute::abort;
  if (n == 5 && segments[2] == "mpu" && segments[4] == "complete" && method == "POST") t.route = UploadRoute::complete;
  if (n == 5 && segments[2] == "mpu" && method == "PUT") {
    // The whole segment has to be digits. "3x" parses as 3 but end stops before the x, so the
    // route stays unknown.
    const auto [end, ec] = std::from_chars(segments[4].data(), segments[4].data() + segments[4].size(), t.part);
    if (ec == std::errc() && end == segments[4].data() + segments[4].size()) t.route = UploadRoute::put_part;
  }
  return t;
}

// A multipart upload between create and complete or abort; its id is the key in Impl::uploads.
struct OpenUpload {
  std::string hash;
  // part_size is copied from the options at create, so a later set_part_size() does not change how
  // the parts of an open upload are checked.
  std::uint64_t size = 0, part_size = 0;
  std::map<std::uint64_t, std::pair<std::string, std::string>> parts;  // n -> (etag, bytes)
};

}  // namespace

// State shared by the accept thread, one thread per connection and the test's own threads. The
// mutex guards the members declared after it and options.part_size. port needs no lock because it
// is written before the accept thread starts.
struct UploadServer::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::vector<std::thread> threads;
  // Raw descriptors of live connections, kept so that stop() can shut down sockets that belong to
  // other threads.
  std::set<int> open_fds;
  // The inner key is the request's number on that route, starting at 1 and counted since the
  // server started, not since the fault was set. After two creates, a fault for occurrence 3 hits
  // the next one.
  std::map<UploadRoute, std::map<unsigned, UploadFault>> faults;
  std::map<UploadRoute, UploadFault> always;
  std::map<UploadRoute, unsigned> counts;
  std::function<void(const UploadRequestRecord&)> hook;
  std::set<std::string, std::less<>> objects;
  std::map<std::string, OpenUpload, std::less<>> uploads;
  std::vector<UploadRequestRecord> log;
  std::size_t busy = 0;
  unsigned next_id = 1;

  bool is_stopped() const {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // Runs on accept_thread until stop() sets stopped and shuts the listening socket down, which
  // wakes the blocked accept.
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Held until the descriptor and the thread are both registered, so stop() sees either both
      // or neither. In the latter case the loop finds stopped set and the new socket closes as it
      // goes out of scope.
      std::lock_guard lock(mutex);
      if (stopped) return;
      if (ec) continue;
      if (options.receive_buffer > 0) {
        socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
      }
      socket.set_option(tcp::no_delay(true), ec);
      // Has to come before the move below, which leaves this socket without its descriptor.
      open_fds.insert(socket.native_handle());
      threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Keeps a connection open without touching it until the client leaves or
  // the server stops.
  // Set by hold() on the connection's thread: the request no longer counts as busy.
  static inline thread_local bool upload_held = false;

  // Returns when the client hangs up, the socket fails or the server stops. It lowers busy itself,
  // and upload_held tells serve_requests not to lower it a second time.
  void hold(tcp::socket& socket) {
    set_busy(-1);
    upload_held = true;
    for (;;) {
      if (is_stopped()) return;
      // Waits for hang-up and not for readable data: bytes the client has already sent stay unread
      // here and would make a POLLIN wait return at once.
      pollfd p{socket.native_handle(), POLLRDHUP, 0};
      // The 20 ms timeout bounds how long a stop goes unnoticed.
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

  void set_busy(int delta) {
    std::lock_guard lock(mutex);
    // Goes through a signed type so that a delta of -1 subtracts.
    busy = std::size_t(std::int64_t(busy) + delta);
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    serve_requests(socket);
    // Erasing and closing happen under one lock. Otherwise the system could reuse the number while
    // it is still in open_fds, and stop() would shut down an unrelated descriptor.
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void serve_requests(tcp::socket& socket) {
    // Lives as long as the connection, because a read may pull in the start of the next request.
    // The parser handles a single message and is made anew each round.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::buffer_body> parser;
      // Beast's default limit for request bodies is too small for large uploads.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) return;
      // Counted only once a header has arrived, so an idle keep-alive connection is not busy.
      set_busy(1);
      const auto& head = parser.get();
      UploadRequestRecord record{.method = std::string(head.method_string()), .target = std::string(head.target())};
      const UploadTarget target = parse_upload_target(record.method, record.target);
      record.route = target.route;
      record.part = target.part;
      std::optional<UploadFault> fault;
      std::function<void(const UploadRequestRecord&)> observer;
      {
        std::lock_guard lock(mutex);
        // Incremented before the lookup, so the first request on a route is occurrence 1.
        const unsigned occurrence = ++counts[target.route];
        if (auto a = always.find(target.route); a != always.end()) fault = a->second;
        // Looked up after always, so a fault for this exact occurrence wins over the standing one.
        if (auto r = faults.find(target.route); r != faults.end()) {
          if (auto f = r->second.find(occurrence); f != r->second.end()) fault = f->second;
        }
        observer = hook;
      }
      // Called without the mutex, so the hook may call fault() or count(). It runs before the body
      // is read, and a fault it sets applies to later requests, since this one's is already
      // chosen. It must not call stop(), which joins this very thread.
      if (observer) observer(record);
      const bool keep_alive = head.keep_alive();
      // A fault replaces the route altogether: nothing is stored, opened or completed for that
      // request.
      const bool go_on = fault ? serve_fault(socket, buffer, parser, record, *fault)
                               : serve_route(socket, buffer, parser, record, target, keep_alive);
      if (!upload_held) set_busy(-1);
      upload_held = false;
      // go_on is false whenever body bytes may be left unread, as they would otherwise be parsed
      // as the next request.
      if (!go_on || !keep_alive) return;
    }
  }

  // Reads up to `limit` bytes of the body into `sink`; false on a read error.
  template <class Sink>
  bool read_body(tcp::socket& socket, boost::beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                 std::uint64_t limit, UploadRequestRecord& record, Sink&& sink) {
    // One buffer per connection thread, kept off the stack.
    static thread_local char chunk[1 << 16];
    while (!parser.is_done() && record.body_bytes < limit) {
      // Never asks for more than the limit leaves. With a limit of 100000 the chunks are at most
      // 65536 and then 34464 bytes.
      const std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof chunk, limit - record.body_bytes));
      parser.get().body().data = chunk;
      parser.get().body().size = want;
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      // need_buffer only says that the chunk is full, so the loop goes on with a fresh one.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      // Beast lowers body().size to the space still free, so the difference is what arrived.
      const std::size_t n = want - parser.get().body().size;
      sink(chunk, n);
      record.body_bytes += n;
    }
    return true;
  }

  void remember(UploadRequestRecord record) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(record));
  }

  // Takes the mutex through remember(), so a caller that already holds it must use
  // answer_locked(). Returns false when the write fails, which ends the connection.
  bool answer(tcp::socket& socket, UploadRequestRecord& record, unsigned status, std::string body, bool keep_alive) {
    http::response<http::string_body> res{http::status(status), 11};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    record.status = status;
    // Logged before the write, so a client that has its answer already finds the request in
    // requests().
    remember(record);
    boost::system::error_code ec;
    http::write(socket, res, ec);
    return !ec;
  }

  // Acts out one fault. Only K::answer can leave the connection usable; the other kinds return
  // false and serve() closes the socket.
  bool serve_fault(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, UploadRequestRecord& record,
                   const UploadFault& fault) {
    auto discard = [](const char*, std::size_t) {};
    using K = UploadFault::Kind;
    switch (fault.kind) {
      case K::answer:
        if (!read_body(socket, buffer, parser, std::numeric_limits<std::uint64_t>::max(), record, discard)) return false;
        return answer(socket, record, fault.status, fault.body, true);
      case K::early_answer:
        // Sent with the body still unread, so the answer announces that the connection closes.
        answer(socket, record, fault.status, fault.body, false);
        return false;
      case K::stop_reading:
        // After read_bytes nothing more is taken, so the client's sends block once the socket
        // buffers are full; a small receive_buffer gets there sooner. The result is ignored so
        // that the request is logged even if the client leaves early.
        read_body(socket, buffer, parser, fault.read_bytes, record, discard);
        remember(record);
        hold(socket);
        return false;
      case K::never_answer:
        // Takes the whole body, so the client finishes sending and then waits for an answer that
        // does not come.
        read_body(socket, buffer, parser, std::numeric_limits<std::uint64_t>::max(), record, discard);
        remember(record);
        hold(socket);
        return false;
      case K::stalled_body: {
        if (!read_body(socket, buffer, parser, std::numeric_limits<std::uint64_t>::max(), record, discard)) return false;
        record.status = fault.status;
        remember(record);
        // Written by hand because http::write would send the complete message. Content-Length
        // promises the full body but only half follows: for 10 bytes, 5 are sent and the client
        // waits for the rest.
        std::string head = "HTTP/1.1 " + std::to_string(fault.status) + " Answer\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(fault.body.size()) + "\r\n\r\n" +
                           fault.body.substr(0, fault.body.size() / 2);
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(head), ec);
        hold(socket);
        return false;
      }
      case K::close_mid_request:
        // Returning false after read_bytes makes serve() close the socket with no answer sent.
        read_body(socket, buffer, parser, fault.read_bytes, record, discard);
        remember(record);
        return false;
    }
    return false;
  }

  // The two PUT routes deal with their bodies themselves. The others share the code below the
  // first switch, which collects the body, parses it as JSON and answers under the mutex.
  bool serve_route(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, UploadRequestRecord& record,
                   const UploadTarget& target, bool keep_alive) {
    switch (target.route) {
      case UploadRoute::put_object: {
        UploadSha256 sha;
        // Hashed as it arrives; the bytes are not kept, and a stored object is just its hash in
        // objects.
        auto hash = [&sha](const char* data, std::size_t n) { sha.update(data, n); };
        if (!read_body(socket, buffer, parser, std::numeric_limits<std::uint64_t>::max(), record, hash)) return false;
        // A chunked body has no Content-Length and is refused as size_mismatch.
        const auto declared = parser.content_length();
        if (!declared || *declared != record.body_bytes)
          return answer(socket, record, 400, upload_error_body("size_mismatch"), keep_alive);
        if (sha.hex() != target.hash) return answer(socket, record, 400, upload_error_body("checksum_mismatch"), keep_alive);
        {
          std::lock_guard lock(mutex);
          objects.insert(target.hash);
        }
        return answer(socket, record, 200, R"({"ok":true})", keep_alive);
      }
      case UploadRoute::put_part: {
        // Kept in memory because complete has to hash all parts in order, whatever order they
        // arrived in. The body is read before locking, so a slow client does not block the other
        // connections.
        std::string bytes;
        auto keep = [&bytes](const char* data, std::size_t n) { bytes.append(data, n); };
        if (!read_body(socket, buffer, parser, std::numeric_limits<std::uint64_t>::max(), record, keep)) return false;
        std::lock_guard lock(mutex);
        auto it = uploads.find(target.upload_id);
        if (it == uploads.end() || it->second.hash != target.hash)
          return answer_locked(socket, record, 404, upload_error_body("upload_not_found"), keep_alive);
        OpenUpload& up = it->second;
        // Rounds up: size 10 with part_size 4 gives (10 + 3) / 4 = 3 parts. Part 3 starts at
        // offset 8 and must hold min(4, 2) = 2 bytes. A size of 0 gives no valid part.
        const std::uint64_t count = (up.size + up.part_size - 1) / up.part_size;
        // Wraps for part 0, but the checks for 0 and for more than count come first in the
        // condition, so size - offset is only computed where it cannot go below zero.
        const std::uint64_t offset = (target.part - 1) * up.part_size;
        if (target.part == 0 || target.part > count || bytes.size() != std::min(up.part_size, up.size - offset))
          return answer_locked(socket, record, 400, upload_error_body("part_size_mismatch"), keep_alive);
        UploadSha256 sha;
        sha.update(bytes.data(), bytes.size());
        // Quotes inside the etag, as real object stores send them.
        std::string etag = "\"" + sha.hex().substr(0, 16) + "\"";
        // Sending a part again replaces its bytes and etag. The move comes after sha has read the
        // bytes.
        up.parts[target.part] = {etag, std::move(bytes)};
        return answer_locked(socket, record, 200, boost::json::serialize(boost::json::object{{"etag", etag}}), keep_alive);
      }
      default:
        break;
    }
    std::string body;
    auto keep = [&body](const char* data, std::size_t n) {
      // Stops collecting at about 1 MiB but lets read_body drain the rest, so the answer still
      // goes out on a usable connection.
      if (body.size() < (1u << 20)) body.append(data, n);
    };
    if (!read_body(socket, buffer, parser, std::numeric_limits<std::uint64_t>::max(), record, keep)) return false;
    boost::system::error_code ec;
    // A parse error is kept in ec and judged per route, since abort and unknown routes are
    // answered whatever the body holds.
    const boost::json::value json = boost::json::parse(body, ec);
    std::lock_guard lock(mutex);
    switch (target.route) {
      case UploadRoute::create: {
        const boost::json::object* o = ec ? nullptr : json.if_object();
        const boost::json::value* size = o ? o->if_contains("size_bytes") : nullptr;
        if (!size || !size->is_number()) return answer_locked(socket, record, 400, upload_error_body("bad_request"), keep_alive);
        // No upload is opened for an object already stored; the answer carries no upload_id.
        if (objects.contains(target.hash))
          return answer_locked(socket, record, 200, R"({"already_present":true})", keep_alive);
        // The counter only moves forward, so the id of an aborted or completed upload is not
        // handed out again by the next create.
        const std::string id = "u" + std::to_string(next_id++);
        uploads[id] = OpenUpload{target.hash, size->to_number<std::uint64_t>(), options.part_size, {}};
        return answer_locked(socket, record, 200,
                             boost::json::serialize(boost::json::object{{"upload_id", id}, {"part_size", options.part_size}}),
                             keep_alive);
      }
      case UploadRoute::complete: {
        auto it = uploads.find(target.upload_id);
        if (it == uploads.end() || it->second.hash != target.hash)
          return answer_locked(socket, record, 404, upload_error_body("upload_not_found"), keep_alive);
        const boost::json::object* o = ec ? nullptr : json.if_object();
        const boost::json::array* parts = o && o->if_contains("parts") ? o->at("parts").if_array() : nullptr;
        if (!parts) return answer_locked(socket, record, 400, upload_error_body("bad_request"), keep_alive);
        OpenUpload& up = it->second;
        UploadSha256 sha;
        // The list must name parts 1, 2, 3 and so on in order, without gaps or repeats: for 1, 3
        // the second entry fails as 3 is not 2.
        std::uint64_t total = 0, expected_n = 1;
        for (const boost::json::value& p : *parts) {
          const boost::json::object* po = p.if_object();
          // An entry that is no object or has no "n" counts as 0. That never equals expected_n, so
          // the condition below stops before it uses a null po.
          const std::uint64_t n = po && po->if_contains("n") ? po->at("n").to_number<std::uint64_t>() : 0;
          const auto held = up.parts.find(n);
          if (n != expected_n++ || held == up.parts.end() || !po->if_contains("etag") ||
              po->at("etag") != boost::json::value(held->second.first))
            return answer_locked(socket, record, 400, upload_error_body("etag_mismatch"), keep_alive);
          sha.update(held->second.second.data(), held->second.second.size());
          total += held->second.second.size();
        }
        // Catches missing parts at the end: for size 10 and part_size 4, listing only parts 1 and
        // 2 gives 8. A refused complete leaves the upload open with its parts.
        if (total != up.size) return answer_locked(socket, record, 400, upload_error_body("size_mismatch"), keep_alive);
        if (sha.hex() != up.hash) return answer_locked(socket, record, 400, upload_error_body("checksum_mismatch"), keep_alive);
        // Must precede the erase, since up refers into the entry being removed.
        objects.insert(up.hash);
        uploads.erase(it);
        return answer_locked(socket, record, 200, R"({"ok":true})", keep_alive);
      }
      case UploadRoute::abort:
        // Erasing an unknown id does nothing, so a repeated abort also gets 204.
        uploads.erase(target.upload_id);
        return answer_locked(socket, record, 204, "", keep_alive);
      default:
        return answer_locked(socket, record, 404, upload_error_body("no_route"), keep_alive);
    }
  }

  // answer() for callers holding the mutex: the write happens after it is released.
  bool answer_locked(tcp::socket& socket, UploadRequestRecord& record, unsigned status, std::string body,
                     bool keep_alive) {
    // answer() locks the mutex itself, and the caller's lock_guard expects to own it again at the
    // end. Other threads may change uploads in between, so callers finish their changes first and
    // return straight away without touching iterators or references.
    mutex.unlock();
    const bool ok = answer(socket, record, status, std::move(body), keep_alive);
    mutex.lock();
    return ok;
  }

  // Wakes the blocked threads, then joins them. Later calls return at once, so an explicit stop()
  // followed by the destructor is fine.
  void stop() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined before the list is taken: only the accept thread adds to threads, so the swap below
    // then gets them all.
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mutex);
      joining.swap(threads);
    }
    // Joined without the mutex, because each connection thread needs it in serve() before it can
    // end.
    for (auto& t : joining) t.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

UploadServer::UploadServer() : UploadServer(Options{}) {}

// Binds to port 0, so the system picks a free port and servers in parallel tests do not collide.
// The number is known only after bind.
UploadServer::UploadServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  // Set before listen() so that accepted connections inherit it from the start; accept_loop sets
  // it again on each socket.
  if (options.receive_buffer > 0)
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, when the acceptor and port are ready. The thread holds a raw pointer, so stop()
  // has to join it before impl_ is released.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

UploadServer::~UploadServer() { stop(); }

std::uint16_t UploadServer::port() const { return impl_->port; }

// The URL for put_object; the multipart routes follow from appending "/mpu" and what comes after
// it.
std::string UploadServer::base_url(std::string_view hash) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/up/" + std::string(hash);
}

// Applies to uploads created from now on. Must not be 0, as put_part divides by it.
void UploadServer::set_part_size(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.part_size = bytes;
}

// Occurrences start at 1, so 0 never matches. Setting the same one again replaces the earlier
// fault.
void UploadServer::fault(UploadRoute route, unsigned occurrence, UploadFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[route][occurrence] = std::move(fault);
}

void UploadServer::fault_always(UploadRoute route, UploadFault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->always[route] = std::move(fault);
}

// Leaves counts alone, so occurrence numbers go on from where they were.
void UploadServer::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
  impl_->always.clear();
}

// An empty function removes the hook.
void UploadServer::on_request(std::function<void(const UploadRequestRecord&)> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->hook = std::move(hook);
}

bool UploadServer::has_object(std::string_view hash) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->objects.contains(hash);
}

// A later create for the same hash opens an upload again; open uploads and their parts stay.
void UploadServer::forget_objects() {
  std::lock_guard lock(impl_->mutex);
  impl_->objects.clear();
}

// Goes up as soon as the header is read, so it includes faulted requests and ones whose body never
// fully arrived.
std::size_t UploadServer::count(UploadRoute route) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(route);
  return it == impl_->counts.end() ? 0 : it->second;
}

// A copy in the order the requests were logged. One whose body breaks off on a normal route is not
// logged, though count() includes it.
std::vector<UploadRequestRecord> UploadServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Part numbers in ascending order. Empty for an unknown id, which includes uploads already
// completed or aborted.
std::vector<std::uint64_t> UploadServer::held_parts(std::string_view upload_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::uint64_t> out;
  if (auto it = impl_->uploads.find(upload_id); it != impl_->uploads.end())
    for (const auto& [n, part] : it->second.parts) out.push_back(n);
  return out;
}

std::size_t UploadServer::open_uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads.size();
}

// Leaves out requests parked in hold(). It drops only after the answer is written, so it may still
// count a request for a moment after the client has its answer.
std::size_t UploadServer::busy() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->busy;
}

void UploadServer::stop() { impl_->stop(); }

}  // namespace lw::fakes
