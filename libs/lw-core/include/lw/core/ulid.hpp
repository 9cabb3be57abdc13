#pragma once
// ULIDs: 48 bits of milliseconds since the Unix epoch and 80 random bits,
// written as 26 characters of Crockford's base 32 (upper case). Used for the
// run's identifier and the link's session identifiers.
#include <string>

#include "lw/core/random.hpp"
#include "lw/core/time.hpp"

namespace lw::core {

// A new ULID's text. Times before the epoch count as 0.
std::string new_ulid(WallTime now, RandomSource& random);
std::string new_ulid();  // wall clock and system_random()

}  // namespace lw::core
