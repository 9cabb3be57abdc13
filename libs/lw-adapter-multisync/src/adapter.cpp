#include "lw/multisync/adapter.hpp"

#include <array>
#include <exception>
#include <expected>
#include <boost/asio/this_coro.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "lw/core/interval.hpp"
#include "lw/core/select.hpp"
#include "lw/core/select_source.hpp"
#include "lw/core/strandless.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "lw/log/repeat.hpp"
#include "lw/multisync/packet.hpp"

namespace lw::multisync {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "lw_adapter_multisync";
constexpr std::size_t kFollowerCapacity = 16;
constexpr core::SteadyClock::duration kBindRetry = 5s;
constexpr core::SteadyClock::duration kRefreshPeriod = 30s;
// A follower's channel closes as its frame goes, just before its task is
// marked finished; one that let its channel go early is looked at again
// when the adapter ends.
constexpr core::SteadyClock::duration kFollowerEndGrace = 1s;
constexpr std::size_t kReceiveBuffer = 1500;

// One received datagram (its bytes are in the reader's buffer) or the error
// of the receive.
struct Received {
  boost::system::error_code error;
  std::size_t length = 0;
  ip::udp::endpoint from;
};

// The socket as a select source. One receive is outstanding at a time; the
// datagram it completes with is held until this branch is the one select
// returns, so a datagram that arrived while another branch won waits for the
// next pass: nothing that arrived is lost, and no branch is favoured. A
// receive (rather than a readiness wait) keeps the socket's registration with
// the reactor as it is: a readiness wait re-registers the socket on every
// packet, one more system call each.
class DatagramReader {
 public:
  explicit DatagramReader(ip::udp::socket& socket) : socket_(&socket), shared_(std::make_shared<Shared>()) {}

  std::optional<Received> poll_receive(const std::shared_ptr<core::Waiter>& waiter) {
    std::lock_guard lock(shared_->mutex);
    if (auto held = std::exchange(shared_->received, std::nullopt)) return held;
    shared_->waiter = waiter;
    if (!shared_->receiving) {
      // Its completion wakes whichever waiter registered last; it never runs
      // inside this call.
      shared_->receiving = true;
      socket_->async_receive_from(boost::asio::buffer(shared_->buffer), shared_->from, ReceiveHandler{shared_});
    }
    return std::nullopt;
  }

  // The bytes of the datagram poll_receive() returned last, valid until it is
  // called again.
  std::span<const std::uint8_t> bytes(std::size_t length) const { return {shared_->buffer.data(), length}; }

 private:
  // Shared with the outstanding receive, which may complete after the reader
  // is gone (the socket's close aborts it).
  struct Shared {
    std::mutex mutex;
    std::weak_ptr<core::Waiter> waiter;
    bool receiving = false;
    std::optional<Received> received;
    ip::udp::endpoint from;  // written by the outstanding receive
    std::array<std::uint8_t, kReceiveBuffer> buffer{};
  };
  struct ReceiveHandler {
    std::shared_ptr<Shared> shared;
    void operator()(const boost::system::error_code& error, std::size_t length) const {
      std::shared_ptr<core::Waiter> waiter;
      {
        std::lock_guard lock(shared->mutex);
        shared->receiving = false;
        shared->received = Received{error, length, shared->from};
        waiter = shared->waiter.lock();
      }
      // A completion has nothing of its own on the stack: the select it
      // wakes may go on right here rather than behind the context's queue.
      if (waiter) core::wake_from_completion(*waiter);
    }
  };

  ip::udp::socket* socket_;
  std::shared_ptr<Shared> shared_;
};

struct DatagramSource {
  using result_type = Received;
  DatagramReader* reader;
  std::optional<result_type> poll(const std::shared_ptr<core::Waiter>& w) { return reader->poll_receive(w); }
};

// The follower channel, switched off once all its senders are gone.
struct FollowerSource {
  using result_type = std::optional<FollowerReport>;
  core::Receiver<FollowerReport>* receiver;
  const bool* open;
  std::optional<result_type> poll(const std::shared_ptr<core::Waiter>& w) {
    if (!*open) return std::nullopt;
    return receiver->poll_recv(w);
  }
};

// A set of addresses that forgets the least recently seen beyond a limit.
class RecentAddresses {
 public:
  explicit RecentAddresses(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

  // Marks `a` as seen now; true when it was not in the set.
  bool touch(const ip::address& a) {
    const auto it = index_.find(a);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.push_front(a);
    index_.emplace(a, order_.begin());
    if (order_.size() > limit_) {
      index_.erase(order_.back());
      order_.pop_back();
    }
    return true;
  }

 private:
  struct Hash {
    std::size_t operator()(const ip::address& a) const { return std::hash<std::string>()(a.to_string()); }
  };
  std::size_t limit_;
  std::list<ip::address> order_;  // most recent first
  std::unordered_map<ip::address, std::list<ip::address>::iterator, Hash> index_;
};

AddressSet as_addresses(const Ipv4Set& v4) {
  AddressSet out;
  for (const auto& a : v4) out.insert(ip::address(a));
  return out;
}

void refresh_interfaces(const std::function<Ipv4Set()>& interfaces, Ipv4Set& joined, GroupMembership& membership,
                        AddressSet& this_host) {
  const Ipv4Set current = interfaces();
  update_multicast_membership(joined, membership, current);
  this_host = as_addresses(current);
}

// How far emit_ready() got: the events handed over, and whether the adapter
// channel turned out closed (then all count as gone: the rest is dropped).
struct Emitted {
  std::size_t sent = 0;
  bool closed = false;
};

// Logs the transitions, then hands over the events, in order, for as long as
// the adapter channel has room: the usual case, a packet's sample, needs no
// wait set up, and the driver, parked on the channel, takes it at once.
// Called from the run's loop with nothing held.
Emitted emit_ready(MachineOutput& output, AdapterEventSender& events) {
  for (const Transition& t : output.transitions) {
    const std::string text = debug_text(t);
    log::info(kTarget, "multisync", {{"transition", text}});
  }
  for (std::size_t i = 0; i < output.events.size(); ++i) {
    std::optional<adapter::AdapterEvent> item(std::move(output.events[i]));
    const core::SendResult sent = events.send_here(item);
    if (sent == core::SendResult::full) {
      output.events[i] = std::move(*item);
      return {.sent = i};
    }
    if (sent == core::SendResult::closed) return {.sent = output.events.size(), .closed = true};
  }
  return {.sent = output.events.size()};
}

// Sends the events from `first` on, waiting while the adapter channel is
// full. False when it is closed (the rest is dropped).
boost::asio::awaitable<bool> emit_rest(MachineOutput output, std::size_t first, AdapterEventSender& events) {
  for (std::size_t i = first; i < output.events.size(); ++i) {
    auto sending = events.send(std::move(output.events[i]));
    const core::SendResult sent = co_await std::move(sending);
    if (sent == core::SendResult::closed) co_return false;
  }
  co_return true;
}

// How the follower ended. A failure is logged once with the follower's name
// and goes no further: the packets alone drive the machine from then on, as
// for a player without a follower. The follower is not started again, so a
// fault that repeats cannot turn into a loop of restarts.
void report_follower_end(const std::expected<void, core::TaskFailure>& ended, const std::string& name) {
  if (ended || !ended.error().threw()) return;
  log::log_part_failure(kTarget, name, ended.error(), "packets alone drive the adapter");
}

// Binds the MultiSync port, retrying every kBindRetry while that fails;
// nothing when `stop` is cancelled first. The socket's receive handler only
// wakes the run's select: it runs where the reactor delivers it, not behind
// the run's strand. `time` must outlive the wait.
boost::asio::awaitable<std::optional<ip::udp::socket>> bind_multisync_port(boost::asio::any_io_executor ex,
                                                                           std::uint16_t port, core::CancelToken stop,
                                                                           core::TimeSource* time) {
  for (;;) {
    auto opened = open_multisync_socket(core::strandless(ex), port);
    if (opened) co_return std::move(*opened);
    const std::string error = opened.error().message();
    log::warn(kTarget, "multisync: cannot bind the MultiSync port; retrying in 5s", {{"port", port}, {"error", error}});
    auto cancelled = core::on_cancelled(stop);
    auto retry = core::on_sleep(*time, kBindRetry);
    auto waiting = core::select<"stop", "retry">(std::move(cancelled), std::move(retry));
    const auto woke = co_await std::move(waiting);
    if (woke.is<"stop">()) co_return std::nullopt;
  }
}

// Whose datagrams are followed: the policy over this host's addresses. A
// master that is not followed is logged once (while it stays among the
// recently warned).
struct MasterFilter {
  const MasterPolicy& policy;
  const AddressSet& this_host;
  RecentAddresses& warned;

  bool follows(const ip::address& sender) {
    if (policy.accepts(sender, this_host)) return true;
    if (warned.touch(sender)) {
      const std::string from = sender.to_string();
      log::info(kTarget,
                "multisync: ignoring packets from a master that is not this host (set [v2] "
                "multisync_master to follow it)",
                {{"from", from}});
    }
    return false;
  }
};

// What the machine makes of one received datagram at `now`. Nothing for a
// failed receive, a master that is not followed, a datagram that does not
// decode, or an FPPD packet of another kind (each logged as its kind asks).
std::optional<MachineOutput> follow_datagram(const Received& got, const DatagramReader& reader, MasterFilter& masters,
                                             log::RepeatGate& repeats, SyncMachine& machine, core::SteadyTime now) {
  if (got.error) {
    const std::string error = got.error.message();
    repeats.debug(kTarget, "multisync: recv error", "", {{"error", error}});
    return std::nullopt;
  }
  if (!masters.follows(got.from.address())) return std::nullopt;
  const DecodedPacket decoded = decode_sync_packet(reader.bytes(got.length));
  if (const auto* error = std::get_if<SyncPacketError>(&decoded)) {
    const std::string address = got.from.address().to_string();
    const std::string from = address + ":" + std::to_string(got.from.port());
    const std::string text = error->text();
    // A sender's kind of fault is its own repeat: another fault of it is
    // still seen at once.
    repeats.debug(kTarget, "multisync: ignoring packet", address + ": " + text, {{"from", from}, {"error", text}});
    return std::nullopt;
  }
  const auto* packet = std::get_if<SyncPacket>(&decoded);
  if (!packet) return std::nullopt;  // another kind of FPPD packet
  MachineOutput output = machine.on_tick(now);
  output.append(machine.on_packet(*packet, now));
  return output;
}

}  // namespace

boost::asio::awaitable<void> run_multisync(MultiSyncConfig config, AdapterEventSender events, core::CancelToken stop,
                                           core::TimeSource* time) {
  {
    // The show settings are the control task's; an EZPlayer state receiver
    // kept here for the whole run would only hold the watch open.
    const ShowSettings control_task_part = std::move(config.show);
  }
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::optional<core::Task<void>> follower;
  const std::string follower_name = config.label.name + " status follower";
  {
    AdapterEventSender sender = std::move(events);
    auto binding = bind_multisync_port(ex, config.port, stop, time);
    std::optional<ip::udp::socket> socket = co_await std::move(binding);
    if (!socket) co_return;

    const std::string sources = config.policy.debug_text();
    log::info(kTarget,
              "multisync: listening for " + multisync_group().to_string() + " multicast, broadcast and unicast",
              {{"player", config.label.name}, {"port", config.port}, {"sources", sources}});

    auto follower_channel = core::Channel<FollowerReport>::bounded(kFollowerCapacity);
    if (config.follower_starter) {
      FollowerStarter starter = std::move(config.follower_starter);
      follower = starter(std::move(follower_channel.sender), stop);
    } else {
      core::Sender<FollowerReport> dropped = std::move(follower_channel.sender);
    }
    bool follower_open = true;

    SyncMachine machine(config.machine, std::move(config.resolver));
    SocketMembership membership(*socket);
    Ipv4Set joined;
    AddressSet this_host;
    refresh_interfaces(config.interfaces, joined, membership, this_host);

    core::Interval refresh(*time, kRefreshPeriod, time->steady_now() + kRefreshPeriod);
    RecentAddresses warned(config.warned_masters_limit);
    MasterFilter masters{config.policy, this_host, warned};
    // Anyone on the LAN can send packets at any rate: a kind of refusal from
    // one sender is logged once, then counted, a line a minute.
    log::RepeatGate repeats(*time, {.max_keys = config.ignored_packet_keys});
    DatagramReader reader(*socket);

    for (;;) {
      const core::SteadyTime deadline = machine.next_deadline().value_or(core::SteadyTime::max());
      auto cancelled = core::on_cancelled(stop);
      auto tick = core::on_tick(refresh);
      auto due = core::on_deadline(*time, deadline);
      FollowerSource reports{&follower_channel.receiver, &follower_open};
      DatagramSource datagrams{&reader};
      auto waiting =
          core::select<"stop", "refresh", "due", "report", "datagram">(std::move(cancelled), std::move(tick), std::move(due),
                                                                      std::move(reports), std::move(datagrams));
      auto woke = co_await std::move(waiting);
      using Woke = decltype(woke);
      MachineOutput output;
      switch (woke.index()) {
        case Woke::index_of<"stop">():
          break;
        case Woke::index_of<"refresh">():
          refresh_interfaces(config.interfaces, joined, membership, this_host);
          repeats.flush();
          continue;
        case Woke::index_of<"due">():
          output = machine.on_tick(time->steady_now());
          break;
        case Woke::index_of<"report">(): {
          std::optional<FollowerReport>& report = woke.get<"report">();
          if (!report) {
            follower_open = false;
            // A follower closes its channel as it ends: see how, so that a
            // failed one is reported when it fails, not at the run's end.
            if (follower) {
              auto ending = follower->join_for(kFollowerEndGrace, *time);
              if (co_await std::move(ending) == core::JoinStatus::finished) {
                report_follower_end(std::exchange(follower, std::nullopt)->take_result(), follower_name);
              }
            }
            continue;
          }
          output = machine.on_tick(time->steady_now());
          output.append(machine.on_status(*report));
          break;
        }
        case Woke::index_of<"datagram">(): {
          std::optional<MachineOutput> followed =
              follow_datagram(woke.get<"datagram">(), reader, masters, repeats, machine, time->steady_now());
          if (!followed) continue;
          output = std::move(*followed);
          break;
        }
      }
      if (woke.is<"stop">()) break;
      const Emitted emitted = emit_ready(output, sender);
      if (emitted.closed) break;
      if (emitted.sent < output.events.size()) {
        auto emitting = emit_rest(std::move(output), emitted.sent, sender);
        const bool open = co_await std::move(emitting);
        if (!open) break;
      }
    }
  }  // the socket closes here, ending its memberships; the event sender goes with the frame

  if (follower) {
    // It was given our stop token and ends with it.
    const core::Task<void> task = std::move(*follower);
    auto joining = task.join();
    report_follower_end(co_await std::move(joining), follower_name);
  }
}

core::Task<void> spawn_multisync_run(boost::asio::any_io_executor ex, MultiSyncConfig config, AdapterEventSender events,
                                     core::CancelToken stop, core::TimeSource& time) {
  return core::spawn(std::move(ex), run_multisync(std::move(config), std::move(events), std::move(stop), &time));
}

}  // namespace lw::multisync
