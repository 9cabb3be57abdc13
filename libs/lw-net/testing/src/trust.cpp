/*
 * Puts the PEM text into the builder's configuration, replacing any earlier test roots.
 */
#include "lw/net/testing/trust.hpp"

#include "client_config.hpp"

namespace lw::net {

void HttpClientTestAccess::trust_only(HttpClientBuilder& builder, std::string pem) {
  builder.config_->test_roots_pem = std::move(pem);
}

}  // namespace lw::net
