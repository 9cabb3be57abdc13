#pragma once
// What pairing and auto-provisioning share about the credentials they handle:
// where a credential may be sent, and the one callable through which a newly
// issued device token reaches the configuration file and the service link.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/random.hpp"
#include "lw/core/time.hpp"
#include "lw/net/http_client.hpp"
#include "lw/provision/exchange.hpp"

namespace lw::provision {

// Whether sending a credential (the account token, a device secret) to `url`
// would put it on a network in the clear: plain http to a host that is not
// loopback (127.0.0.0/8, ::1, "localhost"). Such a request is never made.
// Anything else is left to the HTTP client, which speaks only http and https
// and fails on an address it cannot use.
bool is_cleartext_remote(std::string_view url);

// Saves a device token and its display id; nothing on success, otherwise the
// text of what went wrong. Blocking file work: pairing and auto-provisioning
// call it on their runtime's blocking pool and wait for it there.
using CredentialSaver =
    std::function<std::expected<void, std::string>(std::string_view device_token, std::string_view display_id)>;

// The saver over the configuration file at `config_path`: writes [v2]
// device_token and display_id in one save. On success it wakes the waiters
// of `changed` (and leaves a permit, so that a watcher between two waits
// still sees the change); on failure it returns the warning's display text
// and wakes nobody.
CredentialSaver make_credential_saver(std::filesystem::path config_path, core::Notify changed);

// Builds the HTTP client of one request or pairing attempt; the program
// gives provision_http_client, tests a scripted client.
using ProvisionClientFactory = std::function<std::expected<net::HttpClientPtr, std::string>()>;

// What pairing runs and the auto-provisioning task run on: the runtime that
// their tasks are spawned on, the clocks every wait uses, the random source
// of device secrets and back-off jitter, the HTTP client factory and the
// pool that runs the credential saver off the runtime's threads. The time
// and random sources and the pool must outlive every task started with them.
struct ProvisionRuntime {
  boost::asio::any_io_executor executor;
  core::TimeSource* time = &core::real_time();
  core::RandomSource* random = &core::system_random();
  ProvisionClientFactory make_client = provision_http_client;
  core::BlockingPool* blocking = &core::default_blocking_pool();
};

}  // namespace lw::provision
