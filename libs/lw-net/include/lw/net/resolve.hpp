#pragma once
// The name lookups of the connector's own connects (the WebSocket client and
// the QUIC client), made so that a box that keeps failing to reach its
// service does not pay for the same answer again and again:
//
// - An IP literal is taken as it stands, on the caller's thread: no lookup,
//   no hand-over to another thread.
// - A host name is looked up with the system resolver (getaddrinfo on Asio's
//   resolver thread). The lookup belongs to the name, not to the connect
//   that started it: a connect abandoned meanwhile leaves it running, and
//   every connect that asks for the name meanwhile waits for that answer
//   instead of queueing a lookup of its own behind it (a resolver that does
//   not answer would otherwise collect one lookup per attempt).
// - An answer, an address list or a failure, is kept for `hold` (30 s by
//   default) and given to later callers without a lookup, unless the
//   network changed since it came: an address, a route or a link came or
//   went, or /etc/resolv.conf changed. The change is seen through a
//   netlink socket nobody waits on (no wake-up of its own), read by the next
//   caller. Where that watch cannot be had, answers are kept for the time
//   alone.
//
// Errors are the resolver's own texts (ec.message()), or "no address".
// Thread-safe: callers on any executor; each resumes on its own.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "lw/core/time.hpp"

namespace lw::net {

using Addresses = std::vector<boost::asio::ip::address>;
using AddressesResult = std::expected<Addresses, std::string>;

// Starts one lookup of `host` on `executor` and calls `done` once with its
// answer. A lookup that can no longer answer (its executor went first)
// drops `done` uncalled: whoever waits then looks the name up itself.
using StartLookup = std::function<void(boost::asio::any_io_executor executor, std::string host,
                                       std::function<void(AddressesResult)> done)>;

// The system resolver (getaddrinfo on Asio's resolver thread).
StartLookup system_lookup();

class HostLookups {
 public:
  struct Options {
    core::TimeSource* time = nullptr;      // the hold's clock; default: the real clocks; must outlive this
    std::chrono::seconds hold{30};         // how long an answer is kept while the network stays as it was
    StartLookup start_lookup;              // default: system_lookup()
    // True when the network may have changed since its last call (every
    // kept answer is then forgotten). Default: the system's netlink watch.
    std::function<bool()> network_changed;
  };

  HostLookups();
  explicit HostLookups(Options options);
  ~HostLookups();
  HostLookups(const HostLookups&) = delete;
  HostLookups& operator=(const HostLookups&) = delete;

  // The addresses of `host`, in the resolver's order. This object must
  // outlive the wait. Cancellation: operation_aborted (thrown); a lookup
  // under way goes on for whoever else waits, and its answer is kept.
  [[nodiscard]] boost::asio::awaitable<AddressesResult> resolve(std::string host);

  // Lookups started so far (not answers given from memory or literals).
  std::size_t lookups_started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's lookups, used by the connector's clients.
HostLookups& host_lookups();

}  // namespace lw::net
