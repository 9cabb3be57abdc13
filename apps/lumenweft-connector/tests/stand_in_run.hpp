#pragma once
// A stand-in for the connector's run in the entry and tray tests: it serves
// nothing and waits on its own runtime for the first stop source (ctrl-c,
// termination signal, Quit, restart), then logs that event as a run does and
// ends with its outcome.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/app/connector_thread.hpp"
#include "lw/app/stop_sources.hpp"

namespace lw::app_test {

// Blocks the calling thread.
inline lw::app::RunOutcome stand_in_run(const lw::app::RunInputs& inputs) {
  boost::asio::io_context io;
  lw::app::StopSignals signals = lw::app::subscribe_stop_signals(*inputs.tray);
  std::optional<lw::app::StopEvent> event;
  std::exception_ptr failure;
  {
    lw::app::ProcessSignals process_signals(io.get_executor(), signals.ctrl_c, signals.sigterm);
    boost::asio::co_spawn(io, lw::app::setup_stop_signal(std::move(signals)),
                          [&](std::exception_ptr error, lw::app::StopEvent stop) {
                            failure = error;
                            if (!error) event = stop;
                            // The signal registrations keep the context busy.
                            io.stop();
                          });
    io.run();
  }
  if (failure) std::rethrow_exception(failure);
  return lw::app::log_stop_event(*event);
}

}  // namespace lw::app_test
