/*
 * Writes a clock quality as one JSON object, with its keys in the order of the calls, either into
 * a caller's writer or as a string of its own.
 */
#include "lw/clock/quality_json.hpp"

#include "lw/wire/write.hpp"

namespace lw::clock {

void write_quality(wire::Writer& writer, const ClockQuality& quality) {
  writer.begin_object();
  writer.member("offset_uncertainty_ms", quality.offset_uncertainty_ms);
  writer.member("freq_uncertainty_ppm", quality.freq_uncertainty_ppm);
  writer.member("last_sync_age_ms", quality.last_sync_age_ms);
  writer.member("lock_state", wire_word(quality.lock_state));
  writer.end_object();
}

std::string quality_to_json(const ClockQuality& quality) {
  wire::Writer writer;
  write_quality(writer, quality);
  return writer.take();
}

}  // namespace lw::clock
