#pragma once
// The JSON form of a ClockQuality, as the status page and the service link's
// `source_clock` member carry it: an object with, in this order,
// "offset_uncertainty_ms" (number), "freq_uncertainty_ppm" (number),
// "last_sync_age_ms" (unsigned integer) and "lock_state" (its wire text).
#include <string>

#include "lw/clock/clock.hpp"

namespace lw::wire {
class Writer;
}

namespace lw::clock {

// Writes the object as the next value of `writer` (after a key, in an array,
// or as the whole document).
void write_quality(wire::Writer& writer, const ClockQuality& quality);

// The object alone, compact.
std::string quality_to_json(const ClockQuality& quality);

}  // namespace lw::clock
