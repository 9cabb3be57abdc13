#include "lw/net/tls_roots.hpp"

#include "client_config.hpp"

namespace lw::net {

// The generated source defines the detail name, which the HTTP client and
// older callers use; the public one is the same text.
std::string_view builtin_roots_pem() noexcept { return detail::builtin_roots_pem(); }

}  // namespace lw::net
