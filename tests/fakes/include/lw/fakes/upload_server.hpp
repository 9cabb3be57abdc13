#pragma once
// A fake of the media upload endpoints ("lw.upload.v1") on 127.0.0.1, for
// the upload tests and the upload benchmark. Under a base path ending in the
// file's SHA-256 (base = "/up/<hash>", any query ignored):
//
//   PUT    base                       the whole file; SHA-256 and length checked
//   POST   base/mpu                   {"size_bytes":S} -> {"upload_id","part_size"}
//                                     or {"already_present":true}
//   PUT    base/mpu/<id>/<n>          part n (length checked) -> {"etag":...}
//   POST   base/mpu/<id>/complete     {"parts":[{"etag","n"}],"size_bytes":S}
//                                     -> {"ok":true}; SHA-256 of the parts checked
//   DELETE base/mpu/<id>              forgets the upload
//
// Failures answer {"error": "..."}: 400 "checksum_mismatch", 400
// "size_mismatch", 400 "part_size_mismatch", 404 "upload_not_found".
// Stored objects and open uploads live as long as the server, so that
// several executors (or processes) in a row meet the same state.
//
// Faults are scripted per route and occurrence (1-based, counted per route
// from the server's start), or for every request of a route. Each connection
// is served on a thread of its own with blocking I/O; every public member may
// be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::fakes {

enum class UploadRoute { put_object, create, put_part, complete, abort, unknown };

struct UploadFault {
  enum class Kind {
    answer,             // read the body, answer `status` with `body` (any text, empty included)
    early_answer,       // answer `status` with `body` before reading the body, then close
    stop_reading,       // read `read_bytes` of the body, then neither read nor answer
    never_answer,       // read the whole body, then never answer
    stalled_body,       // read the body, send the headers and half of `body`, then stall
    close_mid_request,  // read `read_bytes` of the body, then close the connection
  };
  Kind kind = Kind::answer;
  unsigned status = 200;
  std::string body;
  std::uint64_t read_bytes = 0;
};

struct UploadRequestRecord {
  UploadRoute route = UploadRoute::unknown;
  std::string method;
  std::string target;  // as sent, query included
  std::uint64_t part = 0;           // put_part only
  std::uint64_t body_bytes = 0;     // bytes of the body read
  unsigned status = 0;              // 0 when not answered
};

class UploadServer {
 public:
  struct Options {
    std::uint64_t part_size = 5u << 20;  // what a create answers
    // Receive buffer of accepted sockets (0: the system's); small values let
    // a client's send stall quickly when the server stops reading.
    int receive_buffer = 0;
  };

  UploadServer();
  explicit UploadServer(Options options);
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/up/<hash>".
  std::string base_url(std::string_view hash) const;

  void set_part_size(std::uint64_t bytes);
  void fault(UploadRoute route, unsigned occurrence, UploadFault fault);
  void fault_always(UploadRoute route, UploadFault fault);
  void clear_faults();
  // Called on the connection's thread once a request's head is read, before
  // it is handled (after it is counted for its route).
  void on_request(std::function<void(const UploadRequestRecord&)> hook);

  bool has_object(std::string_view hash) const;
  void forget_objects();
  std::size_t count(UploadRoute route) const;
  std::vector<UploadRequestRecord> requests() const;
  // Part numbers held for the upload with this id (empty when unknown).
  std::vector<std::uint64_t> held_parts(std::string_view upload_id) const;
  std::size_t open_uploads() const;
  // Requests being read or answered now (held connections do not count).
  std::size_t busy() const;

  // Closes everything (held connections too) and joins the threads.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lw::fakes
