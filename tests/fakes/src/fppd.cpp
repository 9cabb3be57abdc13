/*
 * Plays fppd's HTTP API under "/api" from recorded fixtures. The constructor loads the fixtures
 * and installs a route for each, and the server then calls answer_for for requests on those
 * routes. There a queued fault wins, then a running status replay, then the "simple" variant of
 * the system info, then the route's standing answer. Tests change routes while the server is
 * running, so the tables are used under mutex_.
 */
#include "lw/fakes/fppd.hpp"

#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace lw::fakes {

namespace {

// Throws on an unreadable file, so a missing fixture fails the test at once instead of being
// served as an empty body.
std::string fppd_read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake fppd: cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Folds ASCII letters only, independent of the locale, which is enough for header names and the
// value "close".
bool fppd_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kFppdApi = "/api";

}  // namespace

// Rebuilds an answer from <name>.headers and <name>.body. Both files must exist, and the first
// header line must be a status line.
Answer fppd_fixture_answer(const std::filesystem::path& dir, std::string_view name) {
  const std::string stem(name);
  std::istringstream head(fppd_read_whole(dir / (stem + ".headers")));
  Answer answer;
  answer.body = fppd_read_whole(dir / (stem + ".body"));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 200 OK"
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) throw std::runtime_error("fake fppd: bad status line in " + stem);
  // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200.
  answer.status = static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
  while (std::getline(head, line)) {
    // getline strips the '\n' but leaves the '\r' of a recorded CRLF line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string field = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Connection describes the recorded connection, so it becomes the keep_alive flag and is not
    // copied as a header.
    if (fppd_iequals(field, "Connection")) {
      if (fppd_iequals(value, "close")) answer.keep_alive = false;
      continue;
    }
    answer.headers.emplace_back(std::move(field), std::move(value));
  }
  return answer;
}

// Faults are used up one per request, in order; current stays until it is set again.
struct FakeFppd::Route {
  std::deque<Answer> faults;
  std::optional<Answer> current;
  std::size_t count = 0;
};

FakeFppd::FakeFppd(std::filesystem::path dir) : FakeFppd(std::move(dir), Server::Options{}) {}

FakeFppd::FakeFppd(std::filesystem::path dir, Server::Options options)
    : dir_(std::move(dir)), server_(std::make_unique<Server>(options)) {
  const std::pair<const char*, const char*> gets[] = {
      {"/system/info", "system-info"},
      {"/commands", "commands"},
      {"/fppd/status", "status-idle"},
      {"/fppd/multiSyncSystems", "multisync-systems"},
      {"/fppd/playlist/config", "playlist-config-idle"},
      {"/playlists", "playlists"},
      {"/playlist/test", "playlist-test"},
      {"/playlist/second", "playlist-second"},
      {"/schedule", "schedule"},
      {"/settings/HostName", "settings-HostName"},
      {"/settings/MultiSyncEnabled", "settings-MultiSyncEnabled"},
      {"/playlists/pending", "playlists-pending"},
  };
  for (const auto& [path, name] : gets) set("GET", path, fixture(name));
  set("OPTIONS", "/playlists/pending", fixture("playlists-pending-options"));
  set("POST", "/command", fixture("cmd-start"));
}

// The handlers capture this, so the server is stopped while the members they use still exist.
FakeFppd::~FakeFppd() { server_->stop(); }

std::string FakeFppd::base_url() const { return server_->url(kFppdApi); }

// Registers the server handler once per method and path; a repeated call finds the entry and
// returns. A route created by a fault alone has no current answer and gives 404 once its faults
// are used up.
void FakeFppd::install(const std::string& method, const std::string& api_path) {
  {
    std::lock_guard lock(mutex_);
    if (!routes_.emplace(std::make_pair(method, api_path), std::make_shared<Route>()).second) return;
  }
  // Outside our lock: the server's thread takes it inside the handler.
  server_->handle(method, std::string(kFppdApi) + api_path, [this](const Request& r) { return answer_for(r); });
}

void FakeFppd::set(const std::string& method, const std::string& api_path, Answer answer) {
  // install takes mutex_ itself, so it has to finish before the lock below, and it must run first
  // because at() throws for a missing route.
  install(method, api_path);
  std::lock_guard lock(mutex_);
  routes_.at({method, api_path})->current = std::move(answer);
}

void FakeFppd::fault(const std::string& method, const std::string& api_path, Answer answer) {
  install(method, api_path);
  std::lock_guard lock(mutex_);
  routes_.at({method, api_path})->faults.push_back(std::move(answer));
}

// Counts requests answered by faults and by the replay too; a route that was not installed gives
// 0.
std::size_t FakeFppd::count(std::string_view method, std::string_view api_path) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find({std::string(method), std::string(api_path)});
  return it == routes_.end() ? 0 : it->second->count;
}

// Starts a replay in place of an earlier one, whose list of served rows is dropped. With no rows
// the route keeps its standing answer.
void FakeFppd::replay_status(std::vector<FppdStatusRow> rows, ReplayClock now,
                             std::chrono::steady_clock::time_point start) {
  install("GET", "/fppd/status");
  std::lock_guard lock(mutex_);
  replay_.emplace(Replay{std::move(rows), std::move(now), start, {}, false});
}

// The replay is kept, so served_status still works after the status route has returned to its
// standing answer.
void FakeFppd::end_replay() {
  std::lock_guard lock(mutex_);
  if (replay_) replay_->ended = true;
}

std::vector<FakeFppd::ServedStatus> FakeFppd::served_status() const {
  std::lock_guard lock(mutex_);
  return replay_ ? replay_->served : std::vector<ServedStatus>{};
}

Answer FakeFppd::answer_for(const Request& request) {
  std::lock_guard lock(mutex_);
  // Turns "/api/fppd/status" into "/fppd/status", the form used as key in routes_.
  const std::string api_path = request.path.substr(kFppdApi.size());
  auto it = routes_.find({request.method, api_path});
  if (it == routes_.end()) return Answer{.status = 404};
  Route& route = *it->second;
  ++route.count;
  if (!route.faults.empty()) {
    Answer next = std::move(route.faults.front());
    route.faults.pop_front();
    return next;
  }
  if (replay_ && !replay_->ended && !replay_->rows.empty() && request.method == "GET" && api_path == "/fppd/status") {
    // The clock runs with mutex_ held, so it must not call back into this object.
    const auto at = replay_->now();
    const double since = std::chrono::duration<double>(at - replay_->start).count();
    FppdStatusRow shown = fppd_series_at(replay_->rows, since);
    std::string body = fppd_status_body(shown);
    // The moment, the row and the connection are noted together, so a test can compare what a
    // client concluded with what it was told.
    replay_->served.push_back(ServedStatus{at, std::move(shown), request.connection});
    return Answer{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }
  // Comes before the standing answer, so "?simple" ignores what set() stored for this route; the
  // fixture is read from disk on each such request.
  if (request.method == "GET" && api_path == "/system/info" && request.query == "simple")
    return fppd_fixture_answer(dir_, "system-info-simple");
  return route.current.value_or(Answer{.status = 404});
}

}  // namespace lw::fakes
