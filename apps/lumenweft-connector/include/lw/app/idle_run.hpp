#pragma once
// A run that serves nothing: it waits on its own runtime for the first stop
// source (ctrl-c, termination signal, Quit, restart) and ends with that
// source's outcome. It stands in for the connector's run until that is wired.
#include "lw/app/connector_thread.hpp"

namespace lw::app {

// Blocks the calling thread. Logs the stop event as a run does.
RunOutcome idle_run(const RunInputs& inputs);

}  // namespace lw::app
