// Credentials must never reach the log buffer, the log files or the support
// bundle. Distinctive values are planted in every flow that handles one
// (pairing, auto-provisioning, the link's credential exchange, the support
// upload), also in failures whose answers echo them back, and every place a
// user could read or send is searched for them afterwards.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "bundle_reader.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/core/watch.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/setup.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/provision/auto.hpp"
#include "lw/provision/credentials.hpp"
#include "lw/provision/pairing.hpp"
#include "lw/uplink/dial.hpp"
#include "lw/uplink/exchange.hpp"
#include "lw/fakes/server.hpp"
#include "lw/webui/router.hpp"
#include "provision_rig.hpp"
#include "lw/webui/support_bundle.hpp"
#include "lw/wire/parse.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeAnswer;

constexpr std::string_view kV1Token = "PLANTED-v1-token-5c1e7a90";
constexpr std::string_view kPairedDeviceToken = "PLANTED-device-token-93bd2011";
constexpr std::string_view kProvisionedDeviceToken = "PLANTED-device-token-4f1a6b3c";
constexpr std::string_view kSessionToken = "PLANTED-session-token-77aa01ef";

using provision::testing::ProvisionRig;

boost::asio::awaitable<uplink::ExchangeResult> exchange_once(std::string device_token, uplink::ExchangeCache* cache,
                                                             core::TimeSource* time,
                                                             uplink::ExchangeClientFactory make_client) {
  uplink::DeviceToken credential{"https://edge.example/", std::move(device_token)};
  co_return co_await uplink::exchange_credential(std::move(credential), *cache, *time, std::move(make_client));
}

// One exchange of the device token with a fresh cache, run to its end.
uplink::ExchangeResult exchange_with_fresh_cache(ProvisionRig& rig) {
  uplink::ExchangeCache cache([](std::uint64_t e) { return e / 2; });
  auto task = core::spawn(rig.io, exchange_once(std::string(kPairedDeviceToken), &cache, &rig.time,
                                                rig.runtime().make_client));
  rig.settle();
  auto result = task.take_result();
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : std::unexpected(uplink::ExchangeError{false, "did not finish"});
}

using DialResult = std::expected<void, uplink::DialError>;

boost::asio::awaitable<void> dial_into(std::optional<DialResult>* out, uplink::SessionCredential credential,
                                       core::TimeSource* time, uplink::DialOptions options) {
  auto dialing = uplink::dial_session(std::move(credential), *time, std::move(options));
  auto outcome = co_await std::move(dialing);
  if (outcome) {
    out->emplace();
  } else {
    out->emplace(std::unexpected(std::move(outcome.error())));
  }
}

// One dial over real loopback sockets to the given addresses in turn. The
// socket is closed before the io_context goes.
DialResult dial_over_loopback(uplink::SessionCredential credential, std::vector<boost::asio::ip::tcp::endpoint> addresses) {
  boost::asio::io_context io;
  core::VirtualTime time;
  std::optional<DialResult> out;
  uplink::DialOptions options;
  options.resolver = [addresses](std::string, std::uint16_t) -> boost::asio::awaitable<net::ResolveResult> {
    co_return addresses;
  };
  auto task = core::spawn(io, dial_into(&out, std::move(credential), &time, std::move(options)));
  // Both dials here end on real I/O (an answer, a refusal), so the virtual
  // clock stands still: stepping it on would let the 5 s connect limit pass
  // while a slow machine is still connecting.
  lw::test_support::run_io_until(io, [&] { return out.has_value(); });
  EXPECT_TRUE(out.has_value()) << "the dial did not end";
  return out ? std::move(*out) : std::unexpected(uplink::DialError{.text = "did not end"});
}

// A loopback address whose port refuses connections: bound once, released.
boost::asio::ip::tcp::endpoint refusing_address() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint();
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expect_no_secret(std::string_view where, std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string_view::npos) << secret << " found in " << where;
}

TEST(SecretLeakTest, NoCredentialReachesTheLogsOrTheSupportBundle) {
  core::IoThreadScope io_thread;  // the configuration saves run on the pool
  test_support::TempDir dir;
  const auto config_path = dir.path() / "config.ini";
  testing::write_file(config_path, "Token = " + std::string(kV1Token) + "\n[v2]\nplayer = fpp\n");

  log::LogBuffer buffer(10000);
  log::ScopedLogging logging(std::string("trace"), buffer, dir.path(), log::LoggingOptions{.stdout_fd = -1});
  log::ScopedCapture capture;
  ProvisionRig rig;
  core::CancelToken cancel;
  core::Notify credentials_changed;
  auto saver = provision::make_credential_saver(config_path, credentials_changed);

  // ---- Pairing: a run whose status answer echoes the credential back in a
  // failure, then a run that is claimed and saves its device token.
  const std::string start_path = "/device/pairing/start";
  const std::string status_path = "/device/pairing/status";
  auto provisioner = provision::new_provisioner(rig.runtime(),
                                                provision::PairingSettings{.api_base = "https://edge.example/",
                                                                           .site_base = "https://site.example/",
                                                                           .device_class = "fpp_connector",
                                                                           .hw_model = "STAGE (FPP)",
                                                                           .app_version = "2.2.0"},
                                                saver, cancel.child());
  rig.http->script("POST", start_path, FakeAnswer::ok(200, R"({"pairing_id":"p1","code":"AAAA"})"));
  rig.http->script("POST", status_path,
                   FakeAnswer::ok(500, R"({"error":"bad","device_token":")" + std::string(kPairedDeviceToken) + "\"}"));
  provisioner->start_pairing();
  rig.advance(4s);
  ASSERT_TRUE(std::holds_alternative<provision::PairingFailed>(provisioner->pairing_status()));
  expect_no_secret("the failure reason", std::get<provision::PairingFailed>(provisioner->pairing_status()).reason,
                   {std::string(kPairedDeviceToken)});

  rig.http->script("POST", start_path, FakeAnswer::ok(200, R"({"pairing_id":"p2","code":"BBBB"})"));
  rig.http->script("POST", status_path,
                   FakeAnswer::ok(200, R"({"state":"claimed","device_token":")" + std::string(kPairedDeviceToken) +
                                           R"(","display_id":"disp-1"})"));
  provisioner->start_pairing();
  rig.advance(4s);
  ASSERT_EQ(provisioner->pairing_status(), provision::PairingState(provision::PairingSucceeded{"disp-1"}));
  auto saved = config::read_config(config_path);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->device_token, kPairedDeviceToken);

  // The device secrets the runs drew, as sent to the service.
  std::vector<std::string> secrets{std::string(kV1Token), std::string(kPairedDeviceToken),
                                   std::string(kProvisionedDeviceToken), std::string(kSessionToken)};
  for (const auto& request : rig.http->requests()) {
    if (!request.url.ends_with(start_path)) continue;
    auto body = wire::parse(request.body, wire::ParseLimits{.max_bytes = 4096, .max_elements = 64});
    ASSERT_TRUE(body.has_value());
    const wire::Value* secret = body->find("device_secret");
    ASSERT_TRUE(secret != nullptr && secret->is_string() && secret->as_string().size() == 64);
    secrets.push_back(secret->as_string());
  }
  ASSERT_EQ(secrets.size(), 6u);

  // ---- Auto-provisioning with the v1 token: a refusal that echoes the
  // bearer credential, then the issued device token after the back-off.
  const std::string provision_path = "/api/connector/provision";
  config::ConnectorConfig v1_only;
  v1_only.Token = std::string(kV1Token);
  auto [config_tx, config_rx] = core::Watch<config::ConnectorConfig>::make(v1_only);
  rig.http->script("POST", provision_path,
                   FakeAnswer::ok(503, "upstream said: Authorization: Bearer " + std::string(kV1Token)));
  rig.http->script("POST", provision_path,
                   FakeAnswer::ok(200, R"({"device_token":")" + std::string(kProvisionedDeviceToken) +
                                           R"(","display_id":"disp-2","connector_id":"conn-2"})"));
  std::vector<std::string> provisioned;
  auto handle = provision::spawn_auto_provision(
      rig.runtime(), provision::AutoProvisionSettings{"https://site.example", "STAGE (FPP)", "2.2.0"}, config_rx,
      [&provisioned](std::string_view token, std::string_view) -> std::expected<void, std::string> {
        provisioned.emplace_back(token);
        return {};
      },
      [] { return std::optional<std::uint64_t>(); }, cancel.child());
  rig.settle();
  rig.advance(3700s);
  ASSERT_EQ(provisioned, std::vector<std::string>{std::string(kProvisionedDeviceToken)});
  EXPECT_EQ(rig.http->unserved("POST", provision_path), 0u);

  // ---- The link's credential exchange: the session credential, then a
  // refusal that echoes both credentials (its text is what the link logs).
  const std::string exchange_path = "/device/authority-token";
  rig.http->script("POST", exchange_path,
                   FakeAnswer::ok(200, R"({"token":")" + std::string(kSessionToken) +
                                           R"(","authority_url":"wss://edge.example/source/disp-1",)"
                                           R"("display_id":"disp-1","connector_id":"conn-1"})"));
  rig.http->script("POST", exchange_path,
                   FakeAnswer::ok(500, std::string(kSessionToken) + " " + std::string(kPairedDeviceToken)));
  const uplink::ExchangeResult first = exchange_with_fresh_cache(rig);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->token, kSessionToken);
  const uplink::ExchangeResult second = exchange_with_fresh_cache(rig);
  ASSERT_FALSE(second.has_value());
  expect_no_secret("the exchange failure", second.error().text, secrets);

  // ---- The link's dial with the session credential: refused with an
  // answer that echoes it, then reached on a fallback address.
  fakes::Server service;
  service.script("GET", "/source/disp-1", {.status = 401, .body = "bad bearer " + std::string(kSessionToken)});
  uplink::SessionCredential session = *first;
  session.url = service.ws_url("/source/disp-1");
  const boost::asio::ip::tcp::endpoint live{boost::asio::ip::make_address("127.0.0.1"), service.port()};
  const DialResult rejected = dial_over_loopback(session, {live});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind, uplink::DialError::Kind::rejected);
  expect_no_secret("the dial failure", rejected.error().text, secrets);
  service.ws_script("/source/disp-1", {.steps = {}, .on_message = fakes::ws_echo()});
  ASSERT_TRUE(dial_over_loopback(session, {refusing_address(), live}).has_value());
  ASSERT_EQ(service.request_count(), 2u);
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer " + std::string(kSessionToken));
  EXPECT_EQ(capture.count("authority reached on a fallback address"), 1u);

  // ---- The support upload, with a configuration that now holds both
  // credentials and a status naming the link.
  auto support_http = std::make_shared<net::testing::FakeHttpClient>(rig.time);
  support_http->script("POST", "/support-upload", FakeAnswer::ok(200));
  WebState state = testing::state_in(dir.path());
  state.config_path = config_path;
  state.support_url = "https://logs.example.test/support-upload";
  state.log_buffer = buffer;
  state.status_reader = [] {
    return wire::Value(wire::Object{{"connected", wire::Value(true)},
                                    {"link", wire::Value(wire::Object{{"display_id", wire::Value("disp-1")},
                                                                      {"session_state", wire::Value("active")}})}});
  };
  SupportUpload upload = support_upload_of(state);
  upload.build_client = [support_http]() -> std::expected<net::HttpClientPtr, net::HttpBuildError> {
    return support_http;
  };
  state.upload_support = support_upload_route(std::move(upload));
  const Router router = build_router(std::move(state));
  const Response reply = router.handle(testing::post(
      "/api/upload-support", R"({"email":"me@example.test","message":"help","token":")" + std::string(kV1Token) + "\"}"));
  ASSERT_EQ(reply.status, 200) << reply.body;

  cancel.cancel();
  rig.settle();

  // ---- Where a user could read or send them.
  const auto sent = support_http->requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto members = testing::unpack_bundle(sent[0].body);
  ASSERT_EQ(members.size(), 4u);
  for (const auto& member : members) expect_no_secret("bundle member " + member.name, member.data, secrets);
  const std::string& config_member = testing::find_member(members, "config.ini")->data;
  // The saver writes "key=value"; both credential lines stay, redacted.
  EXPECT_NE(config_member.find("Token= <redacted>"), std::string::npos) << config_member;
  EXPECT_NE(config_member.find("device_token= <redacted>"), std::string::npos) << config_member;

  const std::string buffered = buffer.text();
  EXPECT_NE(buffered.find("connector linked"), std::string::npos) << "the log buffer saw the pairing";
  EXPECT_NE(buffered.find("support bundle uploaded"), std::string::npos) << "the log buffer saw the upload";
  expect_no_secret("the log buffer", buffered, secrets);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log::log_folder(dir.path()))) {
    ++files;
    expect_no_secret(entry.path().string(), read_all(entry.path()), secrets);
  }
  EXPECT_GE(files, 1u);
  for (const auto& record : capture.records()) {
    expect_no_secret("a log message", record.message, secrets);
    for (const auto& [name, value] : record.fields) expect_no_secret("log field " + name, value, secrets);
  }
}

}  // namespace
}  // namespace lw::webui
