/*
 * Builds the collaborators a link session needs, spawns the session as a task on a private
 * io_context and runs that context on one thread until destruction. Callers stay on their own
 * threads: they push reports into the channel's sender, read the link state through a watch, and
 * may spawn further work on the same context, which then competes with the session for its single
 * thread.
 */
#pragma once
// A link session on its own thread, on real time, as in the program, whose
// credential points at a fake service's authority URL (in this process or in
// another). Shared by the uplink benchmarks.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lw/core/task.hpp"
#include "lw/uplink/session.hpp"

namespace lw::bench {

class LiveSession {
 public:
  explicit LiveSession(const std::string& authority_url)
      : work_(boost::asio::make_work_guard(io_)),
        reports_(core::Channel<uplink::ConnectorReport>::bounded(uplink::kReportChannelCapacity)),
        credentials_(core::Watch<uplink::LinkCredential>::make(
            uplink::LinkCredential{uplink::DeviceToken{authority_url, "device-1"}})),
        status_(core::Watch<uplink::LinkStatus>::make(uplink::new_link_status())) {
    uplink::SessionHandles handles;
    // The tracker and media list start out new for each session, so nothing carries over from one
    // benchmark's session to the next.
    handles.inbound.tracker = std::make_shared<core::Guarded<timeline::TimelineTracker>>("tracker lock", "run");
    handles.inbound.catalogue = std::make_shared<core::Guarded<media::MediaList>>("catalog lock");
    handles.inbound.readiness = std::make_shared<NoReadiness>();
    handles.inbound.uploads = std::make_shared<NoUploads>();
    handles.inbound.instance_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    uplink::SessionArgs args{uplink::make_uplink_settings(uplink::SourceDescriptor{}, 1, 1000),
                             handles,
                             std::move(reports_.receiver),
                             credentials_.receiver,
                             uplink::new_link_control(core::real_time()),
                             std::make_shared<core::WatchSender<uplink::LinkStatus>>(std::move(status_.sender)),
                             stop_,
                             {}};
    task_ = core::spawn(io_, uplink::run_authority_session(std::move(args)));
    // Started last: handlers on io_ run only inside run(), so the session's cannot run before the
    // members above are built. The work guard keeps run() from returning when the context is
    // briefly idle.
    runner_ = std::thread([this] { io_.run(); });
  }

  // Must run on a thread other than runner_, which has to keep driving io_ while the session winds
  // down and is then joined here.
  ~LiveSession() {
    using namespace std::chrono_literals;
    stop_.cancel();
    // The wait is bounded: a session still unfinished after 5 s is abandoned by io_.stop(), so
    // that join() cannot hang on it.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!task_.is_finished() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    work_.reset();
    io_.stop();
    runner_.join();
  }

  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // The session's runtime: one thread, as in the program.
  boost::asio::io_context& io() { return io_; }

  // The channel the session takes reports from.
  core::Sender<uplink::ConnectorReport>& reports() { return reports_.sender; }
  // The link's state as its status page shows it ("active", "backing_off", ...).
  std::string state() const {
    // The lambda returns the text by value, so the caller gets its own copy and holds no reference
    // into the watched status.
    return status_.receiver.borrow([](const uplink::LinkStatus& s) { return s.state; });
  }

 private:
  // Readiness notices and upload requests are discarded, so neither adds work to what is measured.
  struct NoReadiness final : uplink::MediaReadinessSink {
    void mark_media_ready(const std::string&) override {}
    void replace_ready_media(const std::vector<std::string>&, const std::vector<std::string_view>&) override {}
  };
  struct NoUploads final : uplink::UploadIntake {
    void enqueue_upload(uplink::SourceUploadRequest) override {}
  };

  // Declared ahead of work_, whose initialiser takes its executor: members are built in
  // declaration order.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // The constructor moves the receiver into the session; only the sender is used here afterwards.
  // For status_ it is the reverse.
  core::Channel<uplink::ConnectorReport> reports_;
  core::Watch<uplink::LinkCredential> credentials_;
  core::Watch<uplink::LinkStatus> status_;
  core::CancelToken stop_;
  core::Task<void> task_;
  std::thread runner_;
};

}  // namespace lw::bench
