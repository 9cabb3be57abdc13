/*
 * Runs a private event loop until the stop coroutine finishes; its handler keeps the error or the
 * event and stops the loop, which is then rethrown or logged as the outcome.
 */
#include "lw/app/idle_run.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace lw::app {

RunOutcome idle_run(const RunInputs& inputs) {
  boost::asio::io_context io;
  StopSignals signals = subscribe_stop_signals(*inputs.tray);
  std::optional<StopEvent> event;
  std::exception_ptr failure;
  {
    // Built before the next statement moves `signals` away, since it reads two members.
    ProcessSignals process_signals(io.get_executor(), signals.ctrl_c, signals.sigterm);
    boost::asio::co_spawn(io, setup_stop_signal(std::move(signals)),
                          [&](std::exception_ptr error, StopEvent stop) {
                            failure = error;
                            if (!error) event = stop;
                            // The signal registrations keep the context busy.
                            io.stop();
                          });
    io.run();
  }
  if (failure) std::rethrow_exception(failure);
  return log_stop_event(*event);
}

}  // namespace lw::app
