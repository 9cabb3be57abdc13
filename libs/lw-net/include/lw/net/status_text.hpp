#pragma once
#include <string>

namespace lw::net {

// An HTTP status as people read it: the three-digit code, a blank and the
// standard reason phrase ("404 Not Found"); a code without a standard phrase
// reads "599 <unknown status code>".
std::string status_with_reason(unsigned status);

}  // namespace lw::net
