// The libcurl + OpenSSL implementation of HttpClient.
//
// One driver per client: a curl multi handle run by one small thread of the
// client's own (curl_multi_poll, woken by curl_multi_wakeup when a request
// arrives or is to be stopped). The multi handle keeps the connection and DNS
// caches, so every easy handle added to it reuses kept-alive connections; TLS
// sessions are shared through a CURLSH that only the driver thread touches,
// so it needs no locks. A thread rather than the caller's io_context because
// the client serves blocking callers and any number of io_contexts alike,
// and curl's blocking parts (the name resolver, OpenSSL) stay off them; the
// thread is the one place that touches curl handles, so cancellation is a
// flag and a wake-up, never a cross-thread curl call.
//
// The roots are parsed once into an X509_STORE (the built-in one once per
// process) and installed into each new connection's SSL_CTX through
// CURLOPT_SSL_CTX_FUNCTION, instead of libcurl parsing the whole bundle for
// every connection.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_config.hpp"
#include "openssl_roots.hpp"
#include "lw/net/http_client.hpp"
#include "lw/core/io_thread.hpp"

namespace lw::net::detail {
namespace {

namespace asio = boost::asio;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char x = text[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != prefix[i]) return false;
  }
  return true;
}


extern "C" CURLcode install_roots(CURL*, void* ssl_ctx, void* user) {
  // Null stands for the built-in roots, parsed at the process's first TLS
  // connection rather than when a client is built: a run that never speaks
  // TLS (a player on loopback, no service link) never holds the parsed
  // bundle nor touches OpenSSL's certificate code.
  X509_STORE* store = user != nullptr ? static_cast<X509_STORE*>(user) : builtin_store().get();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  // The SSL_CTX takes its own reference; the store outlives the client.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// --------------------------------------------------------------- transfers

class Driver;

// One request from submission to its result. Everything but `stop` (and
// what the submitter set before submitting) is touched only by the driver
// thread.
struct Transfer {
  std::shared_ptr<Driver> driver;
  const HttpRequest* request = nullptr;
  std::optional<HttpRequest> owned;  // the asynchronous form keeps the request here
  // Called once on the driver thread with the result; the easy handle is
  // already detached then.
  std::move_only_function<void(HttpResult)> complete;
  std::atomic<bool> stop{false};

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string proxy;
  HttpResponse response;
  std::uint64_t received = 0;
  std::uint64_t cap = 0;  // 0: none
  bool over_cap = false;
  bool sink_refused = false;
  bool source_failed = false;
  bool reserved = false;  // room for the declared body made (or found unknown)
  std::string_view body_view;  // what is left of HttpRequest::body to send

  void request_stop();
};

// Makes room for the whole body the answer declared before its first bytes
// are kept, so a large body is not copied over and over as the string
// doubles. The declared length is the peer's word, so room is made for at
// most the caller's cap (without one, for at most kReserveWithoutCap); a body
// beyond that grows as before.
constexpr std::uint64_t kReserveWithoutCap = 64u << 20;
constexpr std::uint64_t kLargeAnswerBytes = 1u << 20;
constexpr long kLargeAnswerBuffer = 64L << 10;

// A body kept in memory at least this large is backed by huge pages where
// the system offers them on request: its first touch then costs one fault
// per 2 MiB instead of one per 4 KiB page, which took more time than the
// copy into it.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kHugePagedBody = 4 * kHugePageBytes;

void reserve_declared(Transfer& t) {
  t.reserved = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
  const std::uint64_t bound = t.cap != 0 ? t.cap : kReserveWithoutCap;
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), bound));
  t.response.body.reserve(room);
#ifdef MADV_HUGEPAGE
  if (room >= kHugePagedBody) {
    // Only the whole huge pages inside the block; advice only, so a refusal
    // changes nothing.
    const auto begin = reinterpret_cast<std::uintptr_t>(t.response.body.data());
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (begin + room) & ~(kHugePageBytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
}

extern "C" std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.received += n;
  if (t.cap != 0 && t.received > t.cap) {
    t.over_cap = true;
    return 0;
  }
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.sink_refused = true;
      return 0;
    }
  } else {
    if (!t.reserved) reserve_declared(t);
    t.response.body.append(data, n);
  }
  return n;
}

extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): its headers only.
    t.response.headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

extern "C" std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  if (t.request->body_source) {
    const std::size_t n = t.request->body_source(buffer, room);
    if (n == HttpRequest::kBodySourceFailed || n > room) {
      t.source_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return n;
  }
  const std::size_t n = std::min(room, t.body_view.size());
  std::memcpy(buffer, t.body_view.data(), n);
  t.body_view.remove_prefix(n);
  return n;
}

extern "C" int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.stop.load()) return 1;
  if (t.request->on_progress)
    t.request->on_progress(HttpProgress{static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal),
                                        static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal)});
  return 0;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::too_many_redirects;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::body_too_large;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::transport;
  }
}

long to_ms(std::chrono::nanoseconds d) {
  // Round up so that a positive time-out never becomes 0 (which means none).
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 1 : static_cast<long>(std::min<std::int64_t>(ms, LONG_MAX));
}

// The body length the answer declared, when that is over the cap: what
// libcurl refused it for before any of the body arrived.
std::optional<std::uint64_t> declared_length(CURL* e, const Transfer& t) {
  std::optional<std::uint64_t> declared;
  if (curl_off_t length = -1; curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    declared = static_cast<std::uint64_t>(length);
  if (!declared)
    if (const auto header = t.response.header("Content-Length")) {
      std::uint64_t length = 0;
      const char* const end = header->data() + header->size();
      if (const auto [ptr, ec] = std::from_chars(header->data(), end, length); ec == std::errc() && ptr == end)
        declared = length;
    }
  if (declared && *declared > t.cap) return declared;
  return std::nullopt;
}

HttpResult cancelled_result() { return std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled"}); }

// The result of a transfer that libcurl finished with `code`.
HttpResult result_of(Transfer& t, CURLcode code) {
  if (t.stop.load() && code != CURLE_OK) return cancelled_result();
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (t.errbuf[0] != '\0') message += std::string(": ") + t.errbuf;
    HttpErrorKind kind = kind_of(code);
    if (t.over_cap) kind = HttpErrorKind::body_too_large;
    if (t.sink_refused) kind = HttpErrorKind::aborted_by_sink;
    if (t.source_failed) kind = HttpErrorKind::body_source_failed;
    HttpError error{kind, std::move(message)};
    if (kind == HttpErrorKind::body_too_large && t.cap != 0) error.declared_length = declared_length(t.easy, t);
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<unsigned>(status);
  if (const char* url = nullptr; curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
    t.response.url = url;
  return std::move(t.response);
}

// Sets every option of the transfer on its (fresh or reset) easy handle.
// False when libcurl refuses one that the client's guarantees rest on.
bool configure(Transfer& t, const ClientConfig& cfg, X509_STORE* roots, CURLSH* share) {
  const HttpRequest& req = *t.request;
  CURL* e = t.easy;

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str());

  // Verification is never turned off; the roots are ours alone. The server's
  // are installed from the parsed store; libcurl's own bundle stays unset, so
  // a connection the callback did not reach trusts nothing.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, install_roots) != CURLE_OK) return false;
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, roots);
  // The callback above sets up a TLS proxy's connection too, so no bundle is
  // given for proxies (libcurl would copy one into every new connection).
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);

  if (cfg.max_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(*cfg.max_redirects));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (cfg.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*cfg.timeout));
  if (cfg.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*cfg.connect_timeout));

  // An explicit proxy (or "" for none) keeps libcurl from reading the
  // environment itself, which it does only in lower case for http.
  if (cfg.use_proxy) {
    t.proxy = starts_with_ci(req.url, "https://") ? cfg.proxies.https : cfg.proxies.http;
    if (t.proxy.empty()) t.proxy = cfg.proxies.all;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, cfg.use_proxy ? cfg.proxies.no_proxy.c_str() : "");

  auto add_header = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(t.headers, line.c_str())) t.headers = next;
  };
  for (const auto& [name, value] : cfg.default_headers) add_header(name + ": " + value);
  for (const auto& [name, value] : req.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  // No "100-continue" round: it only delays uploads to servers that ignore it.
  add_header("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  const bool has_body = req.body_source || !req.body.empty();
  t.body_view = req.body;
  const std::optional<std::uint64_t> body_size =
      req.body_source ? req.body_size : std::optional<std::uint64_t>(req.body.size());
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    if (body_size) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*body_size));
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, body_size ? static_cast<curl_off_t>(*body_size) : curl_off_t{-1});
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);

  const std::optional<std::uint64_t> cap = req.max_response_bytes ? req.max_response_bytes : cfg.max_response_bytes;
  t.cap = cap ? std::max<std::uint64_t>(*cap, 1) : 0;
  if (cap) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*cap));
  // An answer that may be large is read in larger pieces: a quarter of the
  // calls into the write callback of libcurl's 16 KiB default. Still below
  // the allocator's threshold for blocks of their own (lw/core/memory.hpp),
  // so each transfer's buffer comes from the heap.
  if (!cap || *cap > kLargeAnswerBytes) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kLargeAnswerBuffer);
  return true;
}

// The client's one curl multi handle and the thread that runs it. Shared by
// the client, the thread and the transfers (which wake it to stop).
// A driver whose last client lets go in a completion, on the driver thread
// itself, cannot join that thread there. The thread is handed over here
// instead: it returns at once (its driver is stopped), and is joined at the
// next hand-over or when the program ends, so no driver thread is ever left
// detached.
class RetiredThreads {
 public:
  static RetiredThreads& instance() {
    static RetiredThreads retired;
    return retired;
  }
  void hand_over(std::thread thread) {
    std::vector<std::thread> earlier;
    {
      std::lock_guard lock(mutex_);
      earlier.swap(threads_);
      threads_.push_back(std::move(thread));
    }
    for (std::thread& t : earlier) t.join();
  }
  ~RetiredThreads() {
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::shared_ptr<const ClientConfig> config, RootStore roots)
      : config_(std::move(config)), roots_(std::move(roots)), multi_(curl_multi_init()), share_(curl_share_init()) {
    if (share_) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Driver() {
    for (CURL* e : spare_) curl_easy_cleanup(e);
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool usable() const { return multi_ != nullptr && share_ != nullptr; }
  bool on_driver_thread() const { return thread_id_.load() == std::this_thread::get_id(); }

  // Hands a transfer to the driver thread, starting it on first use. After
  // stop() the transfer completes at once with `cancelled`.
  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        incoming_.push_back(std::move(transfer));
        if (!thread_.joinable()) thread_ = std::thread([self = shared_from_this()] { self->run(); });
      }
    }
    if (transfer) {
      transfer->complete(cancelled_result());
      return;
    }
    wake();
  }

  void wake() { curl_multi_wakeup(multi_); }

  // Ends every transfer with `cancelled` and the thread with them. From the
  // driver thread itself (its last client let go in a completion) the thread
  // is handed to RetiredThreads, which joins it once it has returned.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      RetiredThreads::instance().hand_over(std::move(thread_));
    } else {
      thread_.join();
    }
  }

 private:
  void run() {
    core::name_this_thread("lw-http");
    thread_id_.store(std::this_thread::get_id());
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> fresh;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
        stopping = stopped_;
      }
      for (auto& transfer : fresh) start(std::move(transfer));
      if (stopping) {
        while (!running_.empty()) finish(running_.front(), cancelled_result());
        return;
      }
      for (std::size_t i = 0; i < running_.size();) {
        if (running_[i]->stop.load()) {
          finish(running_[i], cancelled_result());
        } else {
          ++i;
        }
      }
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* done = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &done);
        const CURLcode code = msg->data.result;
        // `msg` is invalid once its handle is removed.
        for (const auto& transfer : running_)
          if (transfer.get() == done) {
            finish(transfer, result_of(*transfer, code));
            break;
          }
      }
      curl_multi_poll(multi_, nullptr, 0, running_.empty() ? 60'000 : 1'000, nullptr);
    }
  }

  void start(std::shared_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    if (!spare_.empty()) {
      t.easy = spare_.back();
      spare_.pop_back();
      curl_easy_reset(t.easy);
    } else {
      t.easy = curl_easy_init();
    }
    if (!t.easy) {
      transfer->complete(std::unexpected(HttpError{HttpErrorKind::transport, "curl_easy_init failed"}));
      return;
    }
    running_.push_back(transfer);
    if (!configure(t, *config_, roots_.get(), share_)) {
      finish(transfer, std::unexpected(HttpError{HttpErrorKind::tls, "libcurl cannot install the roots"}));
      return;
    }
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK)
      finish(transfer, std::unexpected(HttpError{HttpErrorKind::transport, "curl_multi_add_handle failed"}));
  }

  // Detaches the transfer (its easy handle goes back to the spares) and
  // completes it. Takes the pointer by value: it may be running_'s own.
  void finish(std::shared_ptr<Transfer> transfer, HttpResult result) {
    Transfer& t = *transfer;
    std::erase(running_, transfer);
    curl_multi_remove_handle(multi_, t.easy);
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
    if (spare_.size() < kSpareHandles) {
      spare_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
    auto complete = std::move(t.complete);
    complete(std::move(result));
  }

  static constexpr std::size_t kSpareHandles = 8;

  const std::shared_ptr<const ClientConfig> config_;
  const RootStore roots_;  // null: the built-in roots (see install_roots)
  CURLM* const multi_;
  CURLSH* const share_;

  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> incoming_;  // guarded by mutex_
  bool stopped_ = false;                             // guarded by mutex_
  std::thread thread_;                               // guarded by mutex_ until stop()
  std::atomic<std::thread::id> thread_id_{};

  // The driver thread's own.
  std::vector<std::shared_ptr<Transfer>> running_;
  std::vector<CURL*> spare_;
};

void Transfer::request_stop() {
  stop.store(true);
  driver->wake();
}

// An eventfd, closed with the last holder.
struct EventFd {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  EventFd() = default;
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The io_context behind an executor (through strands), or null.
asio::io_context* io_context_of(const asio::io_context::executor_type& ex) { return &ex.context(); }
asio::io_context* io_context_of(const asio::any_io_executor& ex);

template <class Inner>
asio::io_context* io_context_of(const asio::strand<Inner>& ex) {
  return io_context_of(ex.get_inner_executor());
}

asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return io_context_of(*io);
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(*strand);
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return io_context_of(*strand);
  return nullptr;
}

template <class Executor>
asio::io_context* io_context_of(const Executor&) {
  return nullptr;
}

// The asynchronous requests running for one execution context. Destroying the
// context stops them and waits until the driver has let go of them, so that
// no driver thread touches the context after it is gone.
//
// On an io_context the results come back through a mailbox: the driver
// queues each completion and, when the queue was empty, signals an eventfd
// that the context watches while requests run; the context's own thread
// then posts the completions to their executors. A plain post from the
// driver would interrupt the context's reactor while holding the context's
// lock, so that the woken thread first blocks on that lock: two wake-ups and
// a preempted driver for every answer, where the mailbox costs one.
class PendingSends final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PendingSends(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False when the context is already being destroyed. `io` is the context
  // as an io_context (null when it is none): the mailbox is watched from
  // here until no request is left.
  bool add(Transfer* transfer, asio::io_context* io) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    running_.push_back(transfer);
    if (io != nullptr && !mailbox_ && !mailbox_failed_) {
      auto signal = std::make_shared<const EventFd>();
      const int watched = signal->fd >= 0 ? ::fcntl(signal->fd, F_DUPFD_CLOEXEC, 0) : -1;
      if (watched >= 0) {
        signal_ = std::move(signal);
        mailbox_.emplace(*io, watched);
      } else {
        mailbox_failed_ = true;  // completions are posted directly
      }
    }
    if (mailbox_ && !watching_) watch();
    return true;
  }

  // Hands a transfer's result over and forgets the transfer. Unless the
  // context is being destroyed, `complete` runs with the lock held: it
  // delivers the completion and then releases the transfer's work, while
  // shutdown() cannot proceed. Otherwise `abandon` runs without the lock.
  // Either way the driver has no reference to the context left once this
  // returns.
  template <class Complete, class Abandon>
  void finish(Transfer* transfer, Complete&& complete, Abandon&& abandon) {
    std::shared_ptr<const EventFd> signal;
    {
      std::unique_lock lock(mutex_);
      std::erase(running_, transfer);
      if (!shut_) {
        complete();
        if (std::exchange(signal_due_, false)) signal = signal_;
      } else {
        lock.unlock();
        abandon();
        lock.lock();
      }
      // Notified under the lock: the waiter (and this object) cannot go
      // before the lock is released.
      idle_.notify_all();
    }
    // After the lock, so that the woken thread does not block on it first;
    // `signal` keeps the eventfd open should this object be gone by now.
    if (signal) ::eventfd_write(signal->fd, 1);
  }

  // From `complete` (the lock is held): runs `completion` on `executor`. The
  // watch on the mailbox keeps the context's run() going until it does.
  template <class Executor, class Completion>
  void deliver(Executor executor, Completion completion) {
    if (!mailbox_) {
      asio::post(executor, std::move(completion));
      return;
    }
    const bool first = ready_.empty();
    ready_.push_back([executor = std::move(executor), completion = std::move(completion)]() mutable {
      asio::post(executor, std::move(completion));
    });
    if (first) signal_due_ = true;  // finish() signals once the lock is released
  }

 private:
  void watch() {  // with the lock held
    watching_ = true;
    mailbox_->async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](const boost::system::error_code& ec) { on_mail(ec); });
  }

  void on_mail(const boost::system::error_code& ec) {
    if (ec) return;  // closed: the context is being destroyed
    std::vector<std::move_only_function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      eventfd_t count = 0;
      (void)::eventfd_read(mailbox_->native_handle(), &count);
      ready.swap(ready_);
      // Without requests no completion can come until the next add().
      if (running_.empty() || shut_) {
        watching_ = false;
      } else {
        watch();
      }
    }
    for (auto& completion : ready) completion();
  }

  void shutdown() override {
    std::vector<std::move_only_function<void()>> dropped;
    {
      std::unique_lock lock(mutex_);
      shut_ = true;
      for (Transfer* transfer : running_) transfer->request_stop();
      idle_.wait(lock, [this] { return running_.empty(); });
      dropped.swap(ready_);
      // Gone here, not with this object: the descriptor's service was made
      // after this one, and is destroyed before it.
      mailbox_.reset();
    }
    // Outside the lock: a completion may hold a client's last reference,
    // whose driver thread is joined.
    dropped.clear();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool shut_ = false;
  bool watching_ = false;
  bool mailbox_failed_ = false;
  bool signal_due_ = false;
  std::shared_ptr<const EventFd> signal_;  // written by the driver; the mailbox watches a duplicate
  std::vector<Transfer*> running_;
  std::optional<asio::posix::stream_descriptor> mailbox_;  // an eventfd; none off an io_context
  std::vector<std::move_only_function<void()>> ready_;     // completions to post
};

class CurlHttpClient final : public HttpClient, public std::enable_shared_from_this<CurlHttpClient> {
 public:
  explicit CurlHttpClient(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  ~CurlHttpClient() override { driver_->stop(); }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

 private:
  HttpResult do_send(const HttpRequest& request, std::stop_token stop) const override {
    if (driver_->on_driver_thread())
      throw std::logic_error("HttpClient::send called from a callback of the same client's request");
    struct Waiter {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<HttpResult> result;
    } waiter;
    auto transfer = std::make_shared<Transfer>();
    transfer->driver = driver_;
    transfer->request = &request;
    transfer->complete = [&waiter](HttpResult result) {
      std::lock_guard lock(waiter.mutex);
      waiter.result = std::move(result);
      // Under the lock: the waiter's frame cannot go before it is released.
      waiter.done.notify_all();
    };
    std::stop_callback on_stop(stop, [&transfer] { transfer->request_stop(); });
    driver_->submit(transfer);
    std::unique_lock lock(waiter.mutex);
    waiter.done.wait(lock, [&] { return waiter.result.has_value(); });
    return std::move(*waiter.result);
  }

  asio::awaitable<HttpResult> do_async_send(HttpRequest request) const override;

  // Runs one transfer on the driver and completes the handler on its
  // associated executor; the handler's cancellation slot stops the transfer.
  struct Initiation {
    std::shared_ptr<const CurlHttpClient> client;

    template <class Handler>
    void operator()(Handler handler, HttpRequest request) const {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      PendingSends& pending = asio::use_service<PendingSends>(
          asio::query(work.get_executor(), asio::execution::context_as<asio::execution_context&>));
      auto transfer = std::make_shared<Transfer>();
      transfer->driver = client->driver_;
      transfer->owned = std::move(request);
      transfer->request = &*transfer->owned;
      // A context being destroyed runs nothing more; the handler goes with it.
      if (!pending.add(transfer.get(), io_context_of(work.get_executor()))) return;

      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        std::weak_ptr<Transfer> weak = transfer;
        slot.assign([weak](asio::cancellation_type) {
          if (auto alive = weak.lock()) alive->request_stop();
        });
      }
      Transfer* const raw = transfer.get();
      transfer->complete = [raw, &pending, client = client, handler = std::optional<Handler>(std::move(handler)),
                            work = std::optional<decltype(work)>(std::move(work))](HttpResult result) mutable {
        raw->owned.reset();  // the request's callbacks are done with before the caller resumes
        pending.finish(
            raw,
            [&] {
              // The client goes with the completion, never on the driver
              // thread while the context lives.
              auto completion = [handler = std::move(*handler), result = std::move(result),
                                 client = std::move(client)]() mutable {
                // On the awaiting side's executor, where cancellation is emitted.
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(std::move(result));
              };
              pending.deliver(work->get_executor(), std::move(completion));
              // The delivered completion keeps the context's run() going from
              // here; the transfer's own work is let go before the context
              // can be destroyed.
              handler.reset();
              work.reset();
            },
            [&] {
              handler.reset();
              work.reset();
              client.reset();  // may end the driver: it then lets its thread finish alone
            });
      };
      try {
        client->driver_->submit(std::move(transfer));
      } catch (...) {
        pending.finish(raw, [] {}, [] {});
        throw;
      }
    }
  };

  const std::shared_ptr<Driver> driver_;
};

// Deliberately not a coroutine: Initiation is an aggregate holding a
// shared_ptr, which GCC 12 destroys twice as a temporary inside a co_await;
// returned as it is, the operation never sits in one.
asio::awaitable<HttpResult> CurlHttpClient::do_async_send(HttpRequest request) const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      Initiation{shared_from_this()}, asio::use_awaitable, std::move(request));
}

}  // namespace

std::expected<HttpClientPtr, HttpBuildError> make_curl_client(std::shared_ptr<const ClientConfig> config) {
  RootStore roots;
  if (config->test_roots_pem) {
    roots = parse_roots(*config->test_roots_pem);
    if (!roots) return std::unexpected(HttpBuildError{"cannot hold the root certificates"});
  } else if (builtin_roots_pem().find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    // The bundle itself is parsed at the first TLS connection.
    return std::unexpected(HttpBuildError{"no built-in root certificates"});
  }
  auto driver = std::make_shared<Driver>(std::move(config), std::move(roots));
  if (!driver->usable()) return std::unexpected(HttpBuildError{"curl_multi_init failed"});
  return std::make_shared<const CurlHttpClient>(std::move(driver));
}

}  // namespace lw::net::detail
