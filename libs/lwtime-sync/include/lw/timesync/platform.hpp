#pragma once
// Process-wide facts of the sync library. The engine expresses monotonic
// times as nanoseconds since monotonic_origin(), the same origin the clock
// model uses.
#include "lw/clock/time_base.hpp"

namespace lw::timesync {

using lw::clock::monotonic_origin;

}  // namespace lw::timesync
