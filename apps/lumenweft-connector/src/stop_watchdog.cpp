#include "lw/app/stop_watchdog.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kWatchdogTarget = log::kProgramTarget;
// A log writer that blocks (standard output a pipe nobody reads) must not
// hold the end back: SIGALRM, whose default action ends the process, is the
// backstop while the line is written.
constexpr unsigned kWatchdogLineAllowanceS = 5;

struct PublishedStage {
  std::mutex mutex;
  std::string stage{kRunServingStage};
};

PublishedStage& published_stage() {
  static PublishedStage stage;
  return stage;
}

[[noreturn]] void end_process_at_once(int status) { std::_Exit(status); }

}  // namespace

void publish_stop_stage(std::string_view stage) {
  PublishedStage& published = published_stage();
  const std::lock_guard lock(published.mutex);
  published.stage.assign(stage);
}

std::string current_stop_stage() {
  PublishedStage& published = published_stage();
  const std::lock_guard lock(published.mutex);
  return published.stage;
}

boost::asio::awaitable<void> watch_stop(core::CancelToken stop_began, core::CancelToken closing,
                                        StopWatchSettings settings) {
  const auto began = co_await core::select<"began", "closing">(core::on_cancelled(stop_began),
                                                                 core::on_cancelled(closing));
  if (began.is<"closing">()) co_return;
  const auto waited =
      co_await core::select<"closing", "overdue">(core::on_cancelled(closing), core::on_sleep(*settings.time, settings.bound));
  if (waited.is<"closing">()) co_return;
  const bool real_end = !settings.end_process;
  if (real_end) ::alarm(kWatchdogLineAllowanceS);
  const std::string stage = settings.stage ? settings.stage() : current_stop_stage();
  log::error(kWatchdogTarget, "shutdown did not finish in time; exiting",
             {{"stage", stage},
              {"bound_ms", std::chrono::duration_cast<std::chrono::milliseconds>(settings.bound).count()},
              {"exit_status", kStopOverdueExitStatus}});
  if (real_end) end_process_at_once(kStopOverdueExitStatus);
  settings.end_process(kStopOverdueExitStatus);
}

struct StopWatchdog::Impl {
  boost::asio::io_context io;
  boost::asio::signal_set signals{io};
  core::CancelToken stop_began;
  core::CancelToken closing;
  std::thread thread;
};

StopWatchdog::StopWatchdog(StopWatchSettings settings, ReceivedSignals received)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  boost::system::error_code ec;
  for (const int number : {SIGTERM, SIGINT}) {
    impl.signals.add(number, ec);
    if (ec) log::warn(kWatchdogTarget, "stop watchdog cannot see a signal", {{"signal", number}, {"error", ec.message()}});
  }
  // A signal that the run's own handler sees as well: the process-wide
  // handler hands every signal to each set registered for it, on its own
  // io_context. Only this set is registered all along, so the stop is kept
  // where the connector thread and the next run look before it begins.
  impl.signals.async_wait([began = impl.stop_began, received = std::move(received)](
                              const boost::system::error_code& error, int number) {
    if (error) return;
    (number == SIGINT ? received.ctrl_c : received.sigterm).cancel();
    began.cancel();
  });
  boost::asio::co_spawn(impl.io, watch_stop(impl.stop_began, impl.closing, std::move(settings)),
                        [](const std::exception_ptr& failure) {
                          if (!failure) return;
                          // Whatever the watch threw, of any type, ends here: nothing may
                          // escape into this thread's io.run(), which would end the process.
                          try {
                            log::error(kWatchdogTarget, "stop watchdog failed",
                                       {{"error", core::exception_text(failure)}});
                          } catch (...) {
                            // The line could not be made (no memory): the watch is gone all the same.
                          }
                        });
  impl.thread = std::thread([&impl] {
    ::pthread_setname_np(::pthread_self(), "stop-watchdog");
    impl.io.run();
  });
}

StopWatchdog::~StopWatchdog() {
  Impl& impl = *impl_;
  impl.closing.cancel();
  // The signal wait is the io_context's last work once the watch has ended.
  boost::asio::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.signals.cancel(ignored);
    impl.signals.clear(ignored);
  });
  impl.thread.join();
}

}  // namespace lw::app
