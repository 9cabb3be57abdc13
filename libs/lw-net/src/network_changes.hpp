#pragma once
// Whether the machine's network may have changed, for answers kept while it
// has not (resolve.cpp).
#include <functional>

namespace lw::net::detail {

// A probe answering at each call whether, since its previous call, an
// address, a route or a link came or went, or the resolver's configuration
// (/etc/resolv.conf) changed; true at its first call. It never waits and
// wakes nobody: it reads what the system queued for it meanwhile. Empty
// where no such watch can be had (the caller then goes by time alone).
// Calls must not overlap (the caller holds a lock around them).
std::function<bool()> system_network_changes();

}  // namespace lw::net::detail
