#include "lw/net/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_config.hpp"

namespace lw::net {
namespace {

namespace asio = boost::asio;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The upper-case spelling first, then the lower-case one.
std::string env_either(const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

detail::ProxySettings proxies_from_environment() {
  detail::ProxySettings p;
  // In a CGI environment HTTP_PROXY carries the client's "Proxy:" header.
  p.http = env("REQUEST_METHOD").empty() ? env_either("HTTP_PROXY", "http_proxy") : env("http_proxy");
  p.https = env_either("HTTPS_PROXY", "https_proxy");
  p.all = env_either("ALL_PROXY", "all_proxy");
  p.no_proxy = env_either("NO_PROXY", "no_proxy");
  return p;
}

std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;

// The state of one transfer, shared by the thread that runs it and whoever
// may cancel it.
struct Transfer {
  std::shared_ptr<const detail::ClientConfig> config;
  const HttpRequest* request = nullptr;

  std::mutex wake_mutex;
  CURLM* multi = nullptr;  // guarded by wake_mutex; null when not running
  std::atomic<bool> stop{false};

  HttpResponse response;
  std::uint64_t received = 0;
  std::uint64_t cap = 0;  // 0: none
  bool over_cap = false;
  bool sink_refused = false;
  bool source_failed = false;
  std::string_view body_view;  // what is left of HttpRequest::body to send

  void request_stop() {
    stop.store(true);
    std::lock_guard lock(wake_mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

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

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

HttpResult run_transfer(Transfer& t) {
  const detail::ClientConfig& cfg = *t.config;
  const HttpRequest& req = *t.request;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(HttpError{HttpErrorKind::transport, "curl_easy_init failed"});
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str());

  // Verification is never turned off; the roots are ours alone.
  const std::string_view roots = cfg.test_roots_pem ? std::string_view(*cfg.test_roots_pem) : detail::builtin_roots_pem();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);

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
  std::string proxy;
  if (cfg.use_proxy) {
    const bool https = req.url.size() >= 8 && iequals(std::string_view(req.url).substr(0, 8), "https://");
    proxy = https ? cfg.proxies.https : cfg.proxies.http;
    if (proxy.empty()) proxy = cfg.proxies.all;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, cfg.use_proxy ? cfg.proxies.no_proxy.c_str() : "");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : cfg.default_headers) add_header(name + ": " + value);
  for (const auto& [name, value] : req.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  // No "100-continue" round: it only delays uploads to servers that ignore it.
  add_header("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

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

  const std::optional<std::uint64_t> cap = req.max_response_bytes ? req.max_response_bytes : cfg.max_response_bytes;
  t.cap = cap ? std::max<std::uint64_t>(*cap, 1) : 0;
  if (cap) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*cap));

  // One multi handle per transfer, so that a stop request can wake its wait.
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(HttpError{HttpErrorKind::transport, "curl_multi_init failed"});
  curl_multi_add_handle(multi, e);
  {
    std::lock_guard lock(t.wake_mutex);
    t.multi = multi;
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (t.stop.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(t.wake_mutex);
    t.multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (t.stop.load() && result != CURLE_OK)
    return std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled"});
  if (result != CURLE_OK) {
    std::string message = curl_easy_strerror(result);
    if (errbuf[0] != '\0') message += std::string(": ") + errbuf;
    HttpErrorKind kind = kind_of(result);
    if (t.over_cap) kind = HttpErrorKind::body_too_large;
    if (t.sink_refused) kind = HttpErrorKind::aborted_by_sink;
    if (t.source_failed) kind = HttpErrorKind::body_source_failed;
    HttpError error{kind, std::move(message)};
    if (kind == HttpErrorKind::body_too_large && t.cap != 0) error.declared_length = declared_length(e, t);
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<unsigned>(status);
  if (const char* url = nullptr; curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
    t.response.url = url;
  return std::move(t.response);
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

HttpClient::HttpClient(std::shared_ptr<const detail::ClientConfig> config) : config_(std::move(config)) {}

HttpResult HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
  Transfer t;
  t.config = config_;
  t.request = &request;
  std::stop_callback on_stop(stop, [&t] { t.request_stop(); });
  return run_transfer(t);
}

namespace {

// The asynchronous requests running for one execution context. Destroying the
// context stops them and waits until their threads have let go of it, so that
// no thread outlives the context while still referring to it.
class PendingSends final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PendingSends(asio::execution_context& context) : asio::execution_context::service(context) {}

  // False when the context is already being destroyed.
  bool add(Transfer* transfer) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    running_.push_back(transfer);
    ++threads_;
    return true;
  }
  // The transfer is over; there is nothing left to stop.
  void transfer_done(Transfer* transfer) {
    std::lock_guard lock(mutex_);
    std::erase(running_, transfer);
  }
  // For a thread that could not be started after add().
  void forget(Transfer* transfer) {
    std::lock_guard lock(mutex_);
    std::erase(running_, transfer);
    --threads_;
    idle_.notify_all();
  }

  // Hands a thread's result over. Unless the context is being destroyed,
  // `complete` runs with the lock held: it posts the completion and then
  // releases the thread's work, while shutdown() cannot proceed. Otherwise
  // `abandon` runs without the lock (it may post clean-up to the context,
  // whose destruction is waiting here for it). Either way the thread has no
  // reference to the context left once this returns.
  template <class Complete, class Abandon>
  void finish(Complete&& complete, Abandon&& abandon) {
    std::unique_lock lock(mutex_);
    if (!shut_) {
      complete();
    } else {
      lock.unlock();
      abandon();
      lock.lock();
    }
    --threads_;
    // Notified under the lock: the waiter (and this object) cannot go before
    // the lock is released.
    idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    shut_ = true;
    for (Transfer* transfer : running_) transfer->request_stop();
    idle_.wait(lock, [this] { return threads_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  bool shut_ = false;
  std::vector<Transfer*> running_;
  std::size_t threads_ = 0;
};

// Runs one transfer on a thread of its own and completes the handler on its
// associated executor; the handler's cancellation slot stops the transfer.
struct SendInitiation {
  std::shared_ptr<const detail::ClientConfig> config;

  template <class Handler>
  void operator()(Handler handler, HttpRequest request) const {
    struct Op {
      Transfer transfer;
      HttpRequest request;
    };
    auto op = std::make_shared<Op>();
    op->request = std::move(request);
    op->transfer.config = config;
    op->transfer.request = &op->request;

    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    PendingSends& pending = asio::use_service<PendingSends>(
        asio::query(work.get_executor(), asio::execution::context_as<asio::execution_context&>));
    // A context being destroyed runs nothing more; the handler goes with it.
    if (!pending.add(&op->transfer)) return;

    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      std::weak_ptr<Op> weak = op;
      slot.assign([weak](asio::cancellation_type) {
        if (auto alive = weak.lock()) alive->transfer.request_stop();
      });
    }
    Transfer* const transfer = &op->transfer;
    try {
      std::thread([op = std::move(op), handler = std::optional<Handler>(std::move(handler)),
                   work = std::optional<decltype(work)>(std::move(work)), &pending]() mutable {
        HttpResult result = run_transfer(op->transfer);
        pending.transfer_done(&op->transfer);
        op.reset();  // the request's callbacks are done with before the caller resumes
        pending.finish(
            [&] {
              auto executor = work->get_executor();
              asio::post(executor, [handler = std::move(*handler), result = std::move(result)]() mutable {
                // On the awaiting side's executor, where cancellation is emitted.
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(std::move(result));
              });
              // The posted completion keeps the context's run() going from
              // here; the thread's own work is let go before the context can
              // be destroyed.
              handler.reset();
              work.reset();
            },
            [&] {
              handler.reset();
              work.reset();
            });
      }).detach();
    } catch (...) {
      pending.forget(transfer);
      throw;
    }
  }
};

}  // namespace

// Deliberately not a coroutine: GCC 12 mishandles temporaries inside a
// co_await expression, so the operation is returned as it is.
asio::awaitable<HttpResult> HttpClient::async_send(HttpRequest request) const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(SendInitiation{config_},
                                                                                asio::use_awaitable, std::move(request));
}

HttpClientBuilder::HttpClientBuilder() : config_(std::make_unique<detail::ClientConfig>()) {}
HttpClientBuilder::~HttpClientBuilder() = default;
HttpClientBuilder::HttpClientBuilder(const HttpClientBuilder& other)
    : config_(std::make_unique<detail::ClientConfig>(*other.config_)) {}
HttpClientBuilder& HttpClientBuilder::operator=(const HttpClientBuilder& other) {
  if (this != &other) config_ = std::make_unique<detail::ClientConfig>(*other.config_);
  return *this;
}
HttpClientBuilder::HttpClientBuilder(HttpClientBuilder&&) noexcept = default;
HttpClientBuilder& HttpClientBuilder::operator=(HttpClientBuilder&&) noexcept = default;

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::nanoseconds timeout) {
  config_->timeout = timeout;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::nanoseconds timeout) {
  config_->connect_timeout = timeout;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::no_redirects() {
  config_->max_redirects.reset();
  return *this;
}
HttpClientBuilder& HttpClientBuilder::max_redirects(unsigned count) {
  config_->max_redirects = count;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::no_proxy() {
  config_->use_proxy = false;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
  config_->default_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
HttpClientBuilder& HttpClientBuilder::max_response_bytes(std::uint64_t bytes) {
  config_->max_response_bytes = bytes;
  return *this;
}

std::expected<HttpClient, HttpBuildError> HttpClientBuilder::build() const {
  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK)
    return std::unexpected(HttpBuildError{std::string("curl_global_init failed: ") + curl_easy_strerror(curl_init_result)});
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return std::unexpected(HttpBuildError{"libcurl is not built with OpenSSL"});
  if (!config_->test_roots_pem && detail::builtin_roots_pem().empty())
    return std::unexpected(HttpBuildError{"no built-in root certificates"});
  auto config = std::make_shared<detail::ClientConfig>(*config_);
  if (config->use_proxy) config->proxies = proxies_from_environment();
  return HttpClient(std::move(config));
}

HttpClientBuilder http_client_builder() { return HttpClientBuilder(); }

std::expected<HttpClient, HttpBuildError> build_http_client(std::chrono::nanoseconds timeout) {
  return http_client_builder().timeout(timeout).build();
}

std::expected<HttpClient, HttpBuildError> build_http_client(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // Saturate instead of overflowing for absurd values (about 292 years).
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000) - 1;
  const auto secs = static_cast<std::int64_t>(std::min(seconds, kMaxSeconds));
  return build_http_client(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanoseconds));
}

}  // namespace lw::net
