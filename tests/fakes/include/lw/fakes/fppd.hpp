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
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

 private:
  struct Route;
  Answer answer_for(const Request& request);
  void install(const std::string& method, const std::string& api_path);

  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> routes_;
  std::unique_ptr<Server> server_;
};

}  // namespace lw::fakes
