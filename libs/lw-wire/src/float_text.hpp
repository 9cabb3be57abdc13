#pragma once
// Shortest round-trip decimal form of a finite double, laid out in fixed
// notation for decimal exponents -5..15 and exponent notation otherwise.
// Used by the writer (exponent sign always written: 1e+16) and by error texts
// (exponent sign only when negative: 1e16).
#include <string>

namespace lw::wire::detail {

enum class ExponentSign { always, negative_only };

// `value` must be finite.
void append_float(std::string& out, double value, ExponentSign sign);

}  // namespace lw::wire::detail
