/*
 * Fakes the link's service: an HTTP exchange that hands out bearer tokens, and a WebSocket
 * endpoint whose sessions follow scripted plans. A client posts to the exchange, gets a token and
 * the session address, and connects there with the token as bearer. The chooser checks it, takes
 * the next plan and turns it into a script for the server; incoming frames are recorded for the
 * test to wait on. If it refuses, it leaves an answer that the GET route on the same path then
 * delivers.
 */
#include "lw/fakes/link_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

namespace lw::fakes {

namespace {

// Compared byte for byte with incoming frames, so other spacing or member order is not recognised
// as a keepalive.
constexpr std::string_view kLinkKeepalive = R"({"type":"ping","schema":1})";
constexpr std::string_view kLinkPong = R"({"type":"pong","schema":1})";

// Quotes a string for JSON, escaping just quotes and backslashes; control characters pass through
// unchanged, so the text must not contain them.
std::string link_json_text(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// The text of the string member `name` of a compact JSON object (no escapes
// inside): a plain scan, enough for the link's frames and requests.
std::string link_string_member(const std::string& text, const std::string& name) {
  // The key includes quotes and colon, so "type" : "ping" with spaces is not found and gives an
  // empty text. The first match counts, at whatever depth it stands.
  const std::string key = "\"" + name + "\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  const auto end = text.find('"', start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

}  // namespace

std::string link_frame_type(const std::string& text) { return link_string_member(text, "type"); }

// State shared by the server's handlers and the test's calls. The mutex guards the queues,
// counters, tokens and frames below it, and changed is notified after handlers alter them.
struct LinkService::Impl {
  Options options;
  Server server;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ExchangeAnswer> exchange_queue;
  // The answer used last; it is repeated once the queue is empty.
  std::optional<ExchangeAnswer> exchange_last;
  std::size_t exchange_calls = 0;
  std::vector<std::string> device_tokens;
  std::set<std::string> tokens;
  std::deque<SessionPlan> plans;
  SessionPlan default_plan;
  std::optional<Answer> refusal;  // the answer the chooser left for the HTTP route
  // Counts refused upgrades too, unlike accepted, which also serves as the number of the newest
  // session.
  std::size_t upgrades = 0;
  std::size_t accepted = 0;
  std::vector<LinkFrame> frames;

  // The server is built from the options member, not from the moved-from parameter, so options
  // must stay declared before server.
  explicit Impl(Options o) : options(std::move(o)), server(Server::Options{.tls = options.tls}) {}

  // A test can supply its own clock, so frame times match the time its code under test sees.
  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }
  std::string path() const { return "/source/" + options.display_id; }

  Answer answer_exchange(const Request& request) {
    ExchangeAnswer answer;
    {
      std::lock_guard lock(mutex);
      ++exchange_calls;
      device_tokens.push_back(link_string_member(request.body, "device_token"));
      // With A and B queued, the first call gets A and the second and later ones get B. With
      // nothing ever queued, a default answer is made once and kept.
      if (!exchange_queue.empty()) {
        exchange_last = std::move(exchange_queue.front());
        exchange_queue.pop_front();
      } else if (!exchange_last) {
        exchange_last = ExchangeAnswer{};
      }
      // Copied so that the body can be built after the lock is released.
      answer = *exchange_last;
      // Stored before the answer goes out, so a client that connects at once already finds its
      // token known.
      if (answer.kind == ExchangeAnswer::Kind::bundle) tokens.insert(answer.token);
    }
    changed.notify_all();
    switch (answer.kind) {
      case ExchangeAnswer::Kind::status:
        return Answer{.status = answer.status, .body = R"({"error":"scripted"})"};
      case ExchangeAnswer::Kind::bad_body:
        // Deliberately cut off after the colon, to give the client JSON it cannot parse.
        return Answer{.headers = {{"Content-Type", "application/json"}}, .body = "{\"token\":"};
      case ExchangeAnswer::Kind::stall:
        return Answer{.hang = true};
      case ExchangeAnswer::Kind::bundle:
        break;
    }
    // The address uses the display id from the options, while the display_id member comes from the
    // scripted answer, so a test can make the two differ.
    std::string body = "{\"token\":" + link_json_text(answer.token) +
                       ",\"authority_url\":" + link_json_text(server.ws_url(path())) +
                       ",\"display_id\":" + link_json_text(answer.display_id) +
                       ",\"connector_id\":" + link_json_text(answer.connector_id);
    if (answer.owner_email) body += ",\"owner_email\":" + link_json_text(*answer.owner_email);
    if (answer.display_name) body += ",\"display_name\":" + link_json_text(*answer.display_name);
    if (answer.expires_in) body += ",\"expires_in\":" + std::to_string(*answer.expires_in);
    body += "}";
    return Answer{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }

  // The type is extracted for text frames only; binary ones get an empty type.
  void record_frame(std::size_t session, const WsMessage& message) {
    LinkFrame frame{session, message.binary, message.data, message.binary ? std::string() : link_frame_type(message.data),
                    now()};
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    changed.notify_all();
  }

  // Decides on an upgrade: a script accepts it, nullopt refuses it after the reason has been left
  // in refusal.
  std::optional<WsScript> choose(const Request& request) {
    SessionPlan plan;
    std::size_t session = 0;
    {
      std::lock_guard lock(mutex);
      ++upgrades;
      const std::string bearer = request.header("Authorization").value_or("");
      // "Bearer abc" is looked up as "abc". The prefix check runs first, so substr(7) cannot go
      // out of range.
      const bool known = bearer.starts_with("Bearer ") && tokens.contains(bearer.substr(7));
      // An unknown bearer returns before a plan is taken, so the queued plans wait for the next
      // authorised attempt.
      if (!known) {
        refusal = Answer{.status = 401, .body = "unknown bearer"};
        return std::nullopt;
      }
      if (!plans.empty()) {
        plan = std::move(plans.front());
        plans.pop_front();
      } else {
        plan = default_plan;
      }
      if (plan.kind == SessionPlan::Kind::refuse) {
        refusal = Answer{.status = plan.status, .body = "refused"};
        return std::nullopt;
      }
      if (plan.kind == SessionPlan::Kind::stall) {
        refusal = Answer{.hang = true};
        return std::nullopt;
      }
      // Sessions are numbered from 1, and refused or stalled upgrades use up no number.
      session = ++accepted;
    }
    changed.notify_all();
    const KeepaliveMode keepalive = plan.keepalive;
    WsScript script;
    script.steps = std::move(plan.steps);
    script.abort_rule = std::move(plan.abort_rule);
    script.app_busy = plan.app_busy;
    script.reset_after = plan.reset_after;
    if (keepalive == KeepaliveMode::auto_response) {
      script.auto_response = [](const WsMessage& message) -> std::optional<WsMessage> {
        if (message.binary || message.data != kLinkKeepalive) return std::nullopt;
        return WsMessage{false, std::string(kLinkPong)};
      };
    }
    // Runs after this method has returned, so the session number and keepalive mode are captured
    // by value. Frames are recorded before a reply is chosen, so keepalives that get here show up
    // in frames() as well.
    script.on_message = [this, session, keepalive](const WsMessage& message) {
      record_frame(session, message);
      std::vector<WsMessage> replies;
      if (message.binary || message.data != kLinkKeepalive) return replies;
      switch (keepalive) {
        case KeepaliveMode::text_pong:
          replies.push_back(WsMessage{false, std::string(kLinkPong)});
          break;
        case KeepaliveMode::binary:
          replies.push_back(WsMessage{true, "pong"});
          break;
        case KeepaliveMode::control_pong:
          // A WsMessage holds just text or binary data, so a Pong control frame has to be pushed
          // through the server.
          server.ws_push(path(), ws::Pong{});
          break;
        case KeepaliveMode::silent:
        case KeepaliveMode::auto_response:  // answered before the application sees it
          break;
      }
      return replies;
    };
    return script;
  }

  // Gives the left answer once and clears it, so it cannot leak into a later request; a GET with
  // nothing left gets 404.
  Answer take_refusal() {
    std::lock_guard lock(mutex);
    Answer answer = refusal.value_or(Answer{.status = 404});
    refusal.reset();
    return answer;
  }

  // Returns the predicate's last result, so false means the time ran out. The predicate runs with
  // the mutex held.
  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

LinkService::LinkService() : LinkService(Options{}) {}

// The handlers keep a reference to the Impl, which stays at one heap address for the life of this
// object.
LinkService::LinkService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& impl = *impl_;
  impl.server.handle("POST", "/device/authority-token", [&impl](const Request& r) { return impl.answer_exchange(r); });
  impl.server.ws_handle(impl.path(), [&impl](const Request& r) { return impl.choose(r); });
  impl.server.handle("GET", impl.path(), [&impl](const Request&) { return impl.take_refusal(); });
}

// Members are destroyed in reverse order, so the mutex and queues would go before the server;
// stopping it first keeps its handlers from using them.
LinkService::~LinkService() { impl_->server.stop(); }

Server& LinkService::server() { return impl_->server; }
std::uint16_t LinkService::server_port() const { return impl_->server.port(); }
// Without the trailing slash, so that a path such as "/device/authority-token" can be appended.
std::string LinkService::authority_url() const {
  std::string url = impl_->server.url("/");
  url.pop_back();
  return url;
}
std::string LinkService::session_url() const { return impl_->server.ws_url(impl_->path()); }
std::string LinkService::session_path() const { return impl_->path(); }
std::string LinkService::session_base() const {
  std::string url = impl_->server.ws_url("/");
  url.pop_back();
  return url;
}

void LinkService::exchange(ExchangeAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->exchange_queue.push_back(std::move(answer));
}
std::size_t LinkService::exchange_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->exchange_calls;
}
std::vector<std::string> LinkService::exchanged_device_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device_tokens;
}

// Queued plans are used in order, one per upgrade with a known token; after that the default plan
// applies.
void LinkService::plan(SessionPlan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->plans.push_back(std::move(plan));
}
void LinkService::set_default_plan(SessionPlan plan) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_plan = std::move(plan);
}
// Lets a client connect with this token without going through the exchange.
void LinkService::allow_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.insert(std::move(token));
}
std::size_t LinkService::upgrade_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}
std::size_t LinkService::sessions_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// These pushes go to the session path and carry no session number.
void LinkService::send_text(std::string text) { impl_->server.ws_push(impl_->path(), ws::Text{std::move(text)}); }
void LinkService::send_binary(std::string data) { impl_->server.ws_push(impl_->path(), ws::Binary{std::move(data)}); }
void LinkService::send_ping() { impl_->server.ws_push(impl_->path(), ws::Ping{}); }
void LinkService::send_pong() { impl_->server.ws_push(impl_->path(), ws::Pong{}); }
void LinkService::close(std::uint16_t code, std::string reason) {
  impl_->server.ws_push(impl_->path(), ws::Close{code, std::move(reason)});
}
void LinkService::drop() { impl_->server.ws_push(impl_->path(), ws::Drop{}); }
std::string LinkService::disconnect_message(std::uint64_t retry_after_ms, const std::string& reason) const {
  return R"({"type":"source_disconnect","schema":1,"display_id":)" + link_json_text(impl_->options.display_id) +
         ",\"reason\":" + link_json_text(reason) + ",\"retry_after_ms\":" + std::to_string(retry_after_ms) + "}";
}
// The message goes first, because no data may follow a close frame. 1000 is the WebSocket code for
// a normal closure.
void LinkService::disconnect(std::uint64_t retry_after_ms, std::string reason) {
  send_text(disconnect_message(retry_after_ms, reason));
  close(1000, "source_disconnect");
}
std::size_t LinkService::open_sessions() const { return impl_->server.ws_serving(impl_->path()); }
bool LinkService::wait_for_open_sessions(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->server.wait_for_ws_serving(impl_->path(), count, timeout);
}

std::vector<LinkFrame> LinkService::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}
// Pass an earlier frames().size() to get what came later: with 5 frames, 3 gives the last two. An
// index at or past the end gives an empty list.
std::vector<LinkFrame> LinkService::frames_since(std::size_t first) const {
  std::lock_guard lock(impl_->mutex);
  if (first >= impl_->frames.size()) return {};
  return std::vector<LinkFrame>(impl_->frames.begin() + static_cast<std::ptrdiff_t>(first), impl_->frames.end());
}
std::vector<LinkFrame> LinkService::frames_of(std::size_t session) const {
  std::vector<LinkFrame> out;
  std::lock_guard lock(impl_->mutex);
  for (const LinkFrame& f : impl_->frames)
    if (f.session == session) out.push_back(f);
  return out;
}
// Checks the frames already held first, then again on each wakeup. done runs under the lock and
// must not call methods such as frames(), which would block on the same mutex.
bool LinkService::wait_for_frames(const std::function<bool(const std::vector<LinkFrame>&)>& done,
                                  std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return done(impl_->frames); });
}
// Indexes for frames_since start again at 0, while session numbers go on counting.
void LinkService::clear_frames() {
  std::lock_guard lock(impl_->mutex);
  impl_->frames.clear();
}

}  // namespace lw::fakes
