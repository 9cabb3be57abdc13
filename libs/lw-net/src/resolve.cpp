#include "lw/net/resolve.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/core/watch.hpp"
#include "network_changes.hpp"

namespace lw::net {

namespace asio = boost::asio;

namespace {

using Outcome = std::optional<AddressesResult>;  // empty until the lookup answers

// One lookup in flight: its answer is published to every waiter. Its sender
// goes without a value when the lookup is abandoned.
struct Running {
  std::uint64_t id = 0;
  core::Watch<Outcome> answer = core::Watch<Outcome>::make(std::nullopt);
};

struct Entry {
  std::shared_ptr<Running> running;
  std::optional<AddressesResult> answer;  // kept until `kept_until`
  core::SteadyTime kept_until{};
};

}  // namespace

struct HostLookups::State {
  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;  // few: the service's hosts
  std::uint64_t next_id = 0;
  std::size_t started = 0;
  bool watch_opened = false;

  core::TimeSource& time() const { return *options.time; }

  // Under the lock: forgets what the network's change or the time made
  // stale. The watch is opened at the first name looked up, so that a
  // process that only ever connects to addresses holds no socket for it.
  void forget_stale(core::SteadyTime now) {
    if (!watch_opened) {
      watch_opened = true;
      if (!options.network_changed) options.network_changed = detail::system_network_changes();
    }
    const bool changed = options.network_changed && options.network_changed();
    for (auto it = entries.begin(); it != entries.end();) {
      Entry& e = it->second;
      if (e.answer && (changed || now >= e.kept_until)) e.answer.reset();
      it = !e.answer && !e.running ? entries.erase(it) : std::next(it);
    }
  }

  // A lookup's answer (or its abandonment, without one): kept, and handed to
  // its waiters once the lock is released.
  static void settle(const std::shared_ptr<State>& self, const std::string& host, std::uint64_t id,
                     std::optional<AddressesResult> answer) {
    std::shared_ptr<Running> done;
    {
      std::lock_guard lock(self->mutex);
      auto it = self->entries.find(host);
      if (it == self->entries.end() || !it->second.running || it->second.running->id != id) return;
      done = std::move(it->second.running);
      if (answer) {
        it->second.answer = *answer;
        it->second.kept_until = self->time().steady_now() + self->options.hold;
      } else if (!it->second.answer) {
        self->entries.erase(it);
      }
    }
    if (answer) done->answer.sender.send(std::move(answer));
    // Without an answer the sender goes with `done`: its waiters see it gone.
  }
};

namespace {

// Hands the answer over once; dropped uncalled, it says the lookup was
// abandoned.
class Completion {
 public:
  Completion(std::shared_ptr<HostLookups::State> state, std::string host, std::uint64_t id)
      : state_(std::move(state)), host_(std::move(host)), id_(id) {}
  ~Completion() {
    if (!called_) HostLookups::State::settle(state_, host_, id_, std::nullopt);
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  void operator()(AddressesResult answer) {
    if (called_) return;
    called_ = true;
    HostLookups::State::settle(state_, host_, id_, std::move(answer));
  }

 private:
  std::shared_ptr<HostLookups::State> state_;
  std::string host_;
  std::uint64_t id_;
  bool called_ = false;
};

}  // namespace

StartLookup system_lookup() {
  return [](asio::any_io_executor executor, std::string host, std::function<void(AddressesResult)> done) {
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
    asio::ip::tcp::resolver* r = resolver.get();
    // The handler keeps the resolver: the lookup outlives whoever started it.
    r->async_resolve(host, "0",
                     [resolver = std::move(resolver), done = std::move(done)](
                         const boost::system::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
                       if (ec) {
                         done(std::unexpected(ec.message()));
                         return;
                       }
                       Addresses out;
                       for (const auto& entry : results) {
                         const asio::ip::address a = entry.endpoint().address();
                         if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
                       }
                       if (out.empty()) {
                         done(std::unexpected(std::string("no address")));
                         return;
                       }
                       done(std::move(out));
                     });
  };
}

HostLookups::HostLookups() : HostLookups(Options{}) {}

HostLookups::HostLookups(Options options) {
  if (options.time == nullptr) options.time = &core::real_time();
  if (!options.start_lookup) options.start_lookup = system_lookup();
  state_ = std::make_shared<State>(std::move(options));
}

HostLookups::~HostLookups() = default;

std::size_t HostLookups::lookups_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

asio::awaitable<AddressesResult> HostLookups::resolve(std::string host) {
  boost::system::error_code literal_ec;
  const asio::ip::address literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) co_return Addresses(1, literal);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<State> state = state_;
  for (;;) {
    std::optional<AddressesResult> kept;
    std::optional<core::WatchReceiver<Outcome>> waiting;
    std::optional<std::uint64_t> lead;
    {
      std::lock_guard lock(state->mutex);
      state->forget_stale(state->time().steady_now());
      Entry& e = state->entries[host];
      if (e.answer) {
        kept = e.answer;
      } else {
        if (!e.running) {
          e.running = std::make_shared<Running>();
          e.running->id = ++state->next_id;
          ++state->started;
          lead = e.running->id;
        }
        waiting = e.running->answer.receiver;
      }
    }
    if (kept) co_return std::move(*kept);
    if (lead) {
      auto completion = std::make_shared<Completion>(state, host, *lead);
      state->options.start_lookup(executor, host, [completion](AddressesResult answer) { (*completion)(std::move(answer)); });
    }
    for (;;) {
      if (Outcome answer = waiting->get()) co_return std::move(*answer);
      if (!co_await waiting->changed()) break;  // abandoned: look it up afresh
    }
  }
}

HostLookups& host_lookups() {
  static HostLookups lookups;
  return lookups;
}

}  // namespace lw::net
