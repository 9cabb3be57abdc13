#pragma once
// A fake fppd on loopback: a lw::fakes::Server that answers FPP's API under
// "/api" with answers captured from a real fppd (a folder of "<name>.headers"
// files, holding the status line and header fields as received, and
// "<name>.body" files), with faults scripted per route.
//
//   lw::fakes::FakeFppd fppd(LW_FIXTURES_DIR "/fpp-9.5.3/api");
//   fppd.set("GET", "/fppd/status", fppd.fixture("status-playing"));
//   fppd.fault("GET", "/commands", {.status = 503});   // next request only
//   ... client on fppd.base_url() ...
//
// Routes answer, in this order: the queued faults of the route (one each),
// then the route's current answer, which stays. GET /system/info answers
// "system-info-simple" when the query is "simple". A route without an answer
// gets an empty 404. Thread-safe.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lw/fakes/fppd_series.hpp"
#include "lw/fakes/server.hpp"

namespace lw::fakes {

// The captured answer "<name>" of `dir`; throws std::runtime_error when its
// files are missing or its status line does not read. A "Connection: close"
// field becomes Answer::keep_alive false.
Answer fppd_fixture_answer(const std::filesystem::path& dir, std::string_view name);

class FakeFppd {
 public:
  // Serves the usual answers of an idle fppd from the captured ones of `dir`.
  explicit FakeFppd(std::filesystem::path dir);
  // The same, its server started with `options` (a reserved port, say).
  FakeFppd(std::filesystem::path dir, Server::Options options);
  ~FakeFppd();
  FakeFppd(const FakeFppd&) = delete;
  FakeFppd& operator=(const FakeFppd&) = delete;

  Server& server() { return *server_; }
  // "http://127.0.0.1:<port>/api".
  std::string base_url() const;
  Answer fixture(std::string_view name) const { return fppd_fixture_answer(dir_, name); }

  // `api_path` is below "/api" ("/fppd/status"). Replaces the route's answer.
  void set(const std::string& method, const std::string& api_path, Answer answer);
  // Queues a one-time answer before the route's current one.
  void fault(const std::string& method, const std::string& api_path, Answer answer);
  // Requests of this route so far.
  std::size_t count(std::string_view method, std::string_view api_path) const;

  // A status answer the replay gave: when (on the replay's clock), what, and
  // on which connection (Request::connection).
  struct ServedStatus {
    std::chrono::steady_clock::time_point at;
    FppdStatusRow status;
    std::size_t connection = 0;
  };
  using ReplayClock = std::function<std::chrono::steady_clock::time_point()>;
  // From now on GET /fppd/status answers, as fppd_status_body, what the
  // series showed at now() - start (fppd_series_at): the series' own timing
  // on `now`. Queued faults of the route still come first.
  void replay_status(std::vector<FppdStatusRow> rows, ReplayClock now, std::chrono::steady_clock::time_point start);
  // Ends the replay: GET /fppd/status gives the route's current answer
  // again; served_status() keeps what the replay gave.
  void end_replay();
  // Every answer of the replay so far, in order.
  std::vector<ServedStatus> served_status() const;

 private:
  struct Route;
  struct Replay {
    std::vector<FppdStatusRow> rows;
    ReplayClock now;
    std::chrono::steady_clock::time_point start;
    std::vector<ServedStatus> served;
    bool ended = false;
  };
  Answer answer_for(const Request& request);
  void install(const std::string& method, const std::string& api_path);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> routes_;
  std::optional<Replay> replay_;
  std::unique_ptr<Server> server_;
};

}  // namespace lw::fakes
