#pragma once
// Limits roomy enough for every document the tests write by hand.
#include "lw/wire/parse.hpp"

namespace lw::wire {

inline constexpr ParseLimits kTestLimits{.max_bytes = 1 << 20, .max_elements = 1 << 16};

}  // namespace lw::wire
