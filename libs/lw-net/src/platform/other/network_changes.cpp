// Without a network watch of the platform's own: kept answers go by time.
#include "network_changes.hpp"

namespace lw::net::detail {

std::function<bool()> system_network_changes() { return {}; }

}  // namespace lw::net::detail
