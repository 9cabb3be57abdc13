/*
 * Reads and writes the exchange bundle through one shared field list, so both directions agree on
 * names, order and which fields may be absent. It also builds the exchange request and the HTTP
 * client that provisioning uses.
 */
#include "lw/provision/exchange.hpp"

#include <string>
#include <utility>

#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"
#include "request.hpp"

namespace lw::provision {

namespace {

// The bundle's fields, listed once: RecordReader reads them and RecordWriter
// writes them (Ref is the bundle, const when writing).
struct ExchangeBundleFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& b) const {
    return f.required("token", b.token)
        .required("authority_url", b.authority_url)
        .required("display_id", b.display_id)
        .required("connector_id", b.connector_id)
        .optional("owner_email", b.owner_email)
        .defaulted("expires_in", b.expires_in)
        .optional("display_name", b.display_name);
  }
};
constexpr ExchangeBundleFields exchange_bundle_fields;

}  // namespace

std::expected<ExchangeBundle, wire::ReadError> read_exchange_bundle(std::string_view json) {
  return detail::read_answer<ExchangeBundle>(
      json, "ExchangeBundle", [](wire::RecordReader& r, ExchangeBundle& b) { exchange_bundle_fields(r, b); });
}

std::string write_exchange_bundle(const ExchangeBundle& bundle) {
  wire::Writer out;
  {
    // The inner block destroys the RecordWriter before out.take() runs, so anything it writes on
    // destruction is part of the result.
    wire::RecordWriter fields(out);
    exchange_bundle_fields(fields, bundle);
  }
  return out.take();
}

std::string write_exchange_request(std::string_view device_token) {
  wire::Writer out;
  out.begin_object();
  out.member("device_token", device_token);
  out.end_object();
  return out.take();
}

std::expected<net::HttpClientPtr, std::string> provision_http_client() {
  auto client = net::build_http_client(kProvisionTimeoutSecs, 0);
  // The error becomes plain text here, the form in which pairing and auto-provisioning pass a
  // failed client on.
  if (!client) return std::unexpected("http client: " + client.error().message);
  return std::move(*client);
}

}  // namespace lw::provision
