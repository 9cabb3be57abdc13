// The non-finite doubles the clock's tests feed in, defined once so that every
// test file of the component can share one translation unit.
#pragma once

#include <limits>

namespace lw::clock::testing {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace lw::clock::testing
