// Pairing, auto-provisioning, the switch call-home and the version-file pin
// refresh: started by a run against loopback fakes of the service, a device
// token issued by pairing or by auto-provisioning moves the link onto it, and
// every one of them ends with the run's root token.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lw/app/run.hpp"
#include "lw/app/run_services.hpp"
#include "lw/clock/manual_clock.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fakes/link_service.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "run_rig.hpp"
#include "runtime_fixture.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

// One player with the two paths expected for it: the plugin folder first, then the restart script.
struct RestartPathsCase {
  const char* name;
  config::PlayerKind player;
  RestartPaths expected;
};

class RestartPathsTest : public ::testing::TestWithParam<RestartPathsCase> {};

// The two roots are told apart by name, so the result shows which one was used: Fpp gives
// /plugin/scripts/restart_lumenweft.sh, while Lor gives /state/no-fpp-plugin/restart_lumenweft.sh,
// with no scripts folder in between.
TEST_P(RestartPathsTest, NameThePluginOrItsStandIn) {
  EXPECT_EQ(restart_paths(GetParam().player, "/state", "/plugin"), GetParam().expected);
}

// The name becomes part of the test's name, so it must be unique here and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Players, RestartPathsTest,
    ::testing::Values(
        RestartPathsCase{"Fpp", config::PlayerKind::Fpp, {"/plugin", "/plugin/scripts/restart_lumenweft.sh"}},
        RestartPathsCase{"Xschedule", config::PlayerKind::Xschedule,
                         {"/state/no-fpp-plugin", "/state/no-fpp-plugin/restart_lumenweft.sh"}},
        RestartPathsCase{"Lor", config::PlayerKind::Lor,
                         {"/state/no-fpp-plugin", "/state/no-fpp-plugin/restart_lumenweft.sh"}}),
    [](const ::testing::TestParamInfo<RestartPathsCase>& info) { return std::string(info.param.name); });

// A file that cannot be opened reads as an empty string rather than an error, so a poll may call
// this before the file has been written.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the whole path and ignores the method: a GET and a POST to the same path both count.
std::size_t requests_to(const fakes::Server& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
  return n;
}

// Hands back a copy, or nullopt when nothing has asked for the path; callers make sure a request
// has arrived before they dereference it.
std::optional<fakes::Request> first_request_to(const fakes::Server& server, std::string_view path) {
  for (const auto& r : server.requests()) {
    if (r.path == path) return r;
  }
  return std::nullopt;
}

// The tests script the fake's answers and look up its requests through the same constants, so the
// two cannot drift apart.
constexpr std::string_view kProvisionPath = "/api/connector/provision";
constexpr std::string_view kSwitchPath = "/api/connector/switch";
constexpr std::string_view kReleaseVersionPath = "/connectorapi/release/version";

// Starts the services directly, without a whole run: the test itself supplies the runtime, the
// configuration and link watches and the root token that a run would otherwise own.
TEST(RunServices, StartAgainstTheSiteAndEndWithTheRoot) {
  test_support::TempDir dir;
  fakes::Server site;
  site.script("GET", std::string(kReleaseVersionPath), {.body = R"({"version":"2.1.7"})"});
  site.script("POST", std::string(kSwitchPath), {.body = R"({"protocol":"v2","connector_id":"c","display_id":"d"})"});
  // The refusal is what the hook later reports as not_eligible.
  site.script("POST", std::string(kProvisionPath), {.status = 403});
  const auto plugin = dir.path() / "plugin";
  std::filesystem::create_directories(plugin / "scripts");
  std::ofstream(plugin / "scripts" / "restart_lumenweft.sh") << "#!/bin/sh\n";
  const auto config_path = dir.path() / "plugin.fpp-lumenweft";
  // Token stands above [v2] because a key below that header would belong to the section. The
  // stream is a temporary, so the file is closed by the end of this statement, before load_config
  // reads it.
  std::ofstream(config_path) << "Token = v1-tok\nV2 = 1\n[v2]\nplayer = fpp\n";
  config::ConnectorConfig conf = load_config(config_path);
  // Must come before the settings are made from conf, so that they are built from the fake site's
  // address.
  test_rig::point_services_at(conf, site.url(""));
  const RunSettings settings = default_service_endpoints(conf, config::PlayerKind::Fpp);

  // Declared after conf and settings, which the services get by address, and before the services:
  // locals go in reverse order, so the runtime's thread is joined while both are still there.
  test_rig::RuntimeThread runtime;
  auto config_watch = core::Watch<config::ConnectorConfig>::make(conf);
  uplink::LinkStatus active = uplink::new_link_status();
  // Set before the watch is made, so the first value its receiver can see is already an active
  // link; no real link exists in this test.
  active.state = "active";
  auto link_watch = core::Watch<uplink::LinkStatus>::make(active);
  core::CancelToken root;
  core::Notify saved;
  RunServices services = start_run_services(RunServicesInputs{
      &conf, config_path, &settings, restart_paths(config::PlayerKind::Fpp, dir.path(), plugin),
      std::move(config_watch.receiver), std::move(link_watch.receiver), saved,
      provision::ProvisionRuntime{.executor = runtime.executor()}, root});
  // These two are optional and are dereferenced further down, so the test stops here if either was
  // not started.
  ASSERT_TRUE(services.call_home.has_value());
  ASSERT_TRUE(services.pin_refresh.has_value());

  // The pin refresh writes the stable version from the site's release API.
  EXPECT_TRUE(test_rig::eventually([&] { return read_text(plugin / "lumenweft_version.txt") == "2.1.7\n"; }));
  // The call-home tells the site with the account token, once the link is up.
  ASSERT_TRUE(test_rig::eventually([&] { return requests_to(site, kSwitchPath) == 1; }));
  // The wait above saw one request to this path, so the optional holds a value.
  EXPECT_EQ(first_request_to(site, kSwitchPath)->header("authorization"), "Bearer v1-tok");
  // Auto-provisioning asked the site, which refused for now; the page's hook
  // shows it with the next attempt an hour away.
  const std::function<webui::AutoProvisionView()> hook =
      auto_provision_hook(services.auto_provision.status, core::real_time());
  // Polled, because the site records the request before the refusal has travelled back and reached
  // the status.
  ASSERT_TRUE(test_rig::eventually([&] { return hook().state == "not_eligible"; }));
  EXPECT_EQ(requests_to(site, kProvisionPath), 1u);
  ASSERT_TRUE(hook().retry_in_s.has_value());
  // An hour is 3600 s; the bound leaves up to 100 s for the time between the refusal and this
  // reading.
  EXPECT_GT(*hook().retry_in_s, 3500u);
  EXPECT_TRUE(std::holds_alternative<webui::pairing::Idle>(pairing_service(services.provisioner)->pairing_status()))
      << "nothing started a pairing";

  // Looked at before the cancel, so that the end seen below can be put down to the root token and
  // not to a task that had already stopped.
  EXPECT_FALSE(services.pin_refresh->is_finished()) << "it waits for its next check";
  EXPECT_FALSE(services.auto_provision.task.is_finished()) << "it waits for its next attempt";
  root.cancel();
  EXPECT_TRUE(test_rig::eventually([&] {
    return services.pin_refresh->is_finished() && services.auto_provision.task.is_finished() &&
           services.call_home->is_finished();
  }));
}

// Player and missing Token each rule out one service: Xschedule gets no pin refresh, and a file
// without Token gets no call-home. Auto-provisioning still has a task, which must end with the
// root.
TEST(RunServices, ThePinRefreshIsForFppAlone) {
  test_support::TempDir dir;
  fakes::Server site;
  const auto config_path = dir.path() / "plugin.fpp-lumenweft";
  std::ofstream(config_path) << "V2 = 1\n";
  config::ConnectorConfig conf = load_config(config_path);
  test_rig::point_services_at(conf, site.url(""));
  const RunSettings settings = default_service_endpoints(conf, config::PlayerKind::Xschedule);
  // Even where a restart script exists for it.
  const RestartPaths restart = restart_paths(config::PlayerKind::Xschedule, dir.path(), "/unused");
  std::filesystem::create_directories(restart.plugin_dir);
  std::ofstream(restart.restart_script) << "#!/bin/sh\n";

  test_rig::RuntimeThread runtime;
  auto config_watch = core::Watch<config::ConnectorConfig>::make(conf);
  auto link_watch = core::Watch<uplink::LinkStatus>::make(uplink::new_link_status());
  core::CancelToken root;
  RunServices services = start_run_services(RunServicesInputs{
      &conf, config_path, &settings, restart, std::move(config_watch.receiver), std::move(link_watch.receiver),
      core::Notify{}, provision::ProvisionRuntime{.executor = runtime.executor()}, root});
  EXPECT_FALSE(services.pin_refresh.has_value());
  EXPECT_FALSE(services.call_home.has_value()) << "no Token: nothing to call home with";
  root.cancel();
  EXPECT_TRUE(test_rig::eventually([&] { return services.auto_provision.task.is_finished(); }));
  // Counted after the auto-provisioning task has ended, so no late request from it can slip past
  // the check.
  EXPECT_EQ(site.request_count(), 0u);
}

// A whole run whose every service address is the fake service on loopback;
// LOR (the idle adapter) unless the test names another player.
struct LinkedRun {
  // Members are built in this order, and config_path needs dir. Tests declare the rig before their
  // RunThread, so the run's thread is joined before the fake service and the folder go.
  test_support::EnvGuard env_guard;
  test_support::TempDir dir;
  fakes::LinkService service;
  std::filesystem::path config_path = dir.path() / "plugin.fpp-lumenweft";
  TrayStatusHandle tray = new_tray_status();

  // Set in the constructor, before a test can start its run, so that the page is bound to
  // loopback.
  LinkedRun() { env_guard.set("LW_WEB_BIND", "127.0.0.1"); }

  // Writes the configuration file (the credential-save hook writes into
  // it) with `top` above [v2].
  config::ConnectorConfig write_config(const std::string& top, std::string_view player = "lor") {
    std::filesystem::create_directories(dir.path() / "media");
    const std::string base = service.authority_url();
    // With `top` as "Token = v1-tok\n" the file starts with that line, then [v2], then player =
    // lor. The fake's addresses are in the file too, so reading it again still leads to loopback.
    std::ofstream(config_path) << top << "[v2]\nplayer = " << player << "\nlumen_socket = "
                               << (dir.path() / "LUMEN").string() << "\nrf_log = " << (dir.path() / "rf.log").string()
                               << "\nsite_url = " << base << "\nbootstrap_url = " << base
                               << "\nsupport_url = " << base << "/support-upload\nfpp_api_url = " << base
                               << "/api\nmedia_dir = " << (dir.path() / "media").string()
                               << "\nstate_dir = " << dir.path().string() << "\n";
    config::ConnectorConfig conf = load_config(config_path);
    // Changed in memory only: port 0 lets the kernel choose, and tests learn the real port from
    // the tray's page_port.
    conf.web_port = 0;
    return conf;
  }

  // The default of Windows suits LOR, which the setup page offers only there; an FPP run has to
  // pass false, since fpp is refused on Windows.
  RunEnvironment env(bool on_windows = true) const {
    RunEnvironment e;
    e.on_windows = on_windows;
    // Each call makes a fresh manual clock and ignores the cancel token, so a run does not depend
    // on a real clock source.
    e.start_clock = [](core::CancelToken) { return std::make_shared<clock::ManualClock>(); };
    e.fpp_plugin_dir = dir.path() / "plugin";
    return e;
  }

  bool connected() const { return read_tray_status(*tray).code == TrayStatusCode::Connected; }
};

TEST(RunServicesInARun, AutoProvisioningMovesTheLinkOntoTheIssuedDeviceToken) {
  log::ScopedCapture capture;
  LinkedRun rig;
  // Scripted before the run starts, because auto-provisioning may ask as soon as it is up.
  rig.service.server().script(
      "POST", std::string(kProvisionPath),
      {.body = R"({"device_token":"dev-tok","display_id":"d1","connector_id":"c1"})"});
  rig.service.server().script("POST", std::string(kSwitchPath),
                              {.body = R"({"protocol":"v2","connector_id":"c1","display_id":"d1"})"});
  const config::ConnectorConfig conf = rig.write_config("Token = v1-tok\n");
  test_rig::RunThread run(conf, rig.config_path, rig.tray, rig.env());

  // Connected comes only at the end of a chain: the site issues the token, the run takes it up,
  // and the link exchanges it. Hence the explicit 20 s limit.
  ASSERT_TRUE(test_rig::eventually([&] { return rig.connected(); }, 20s));
  // Comparing the whole list also shows that no other device token was exchanged on the way.
  EXPECT_EQ(rig.service.exchanged_device_tokens(), std::vector<std::string>{"dev-tok"});
  // Read from disk again: conf is the copy from before the run and would not show what the run
  // saved.
  const config::ConnectorConfig saved = load_config(rig.config_path);
  EXPECT_EQ(saved.device_token, std::optional<std::string>("dev-tok"));
  EXPECT_EQ(saved.display_id, std::optional<std::string>("d1"));
  const auto provision = first_request_to(rig.service.server(), kProvisionPath);
  ASSERT_TRUE(provision.has_value());
  EXPECT_EQ(provision->header("authorization"), "Bearer v1-tok");
  // With the link up, the call-home tells the site that v2 serves the display.
  ASSERT_TRUE(test_rig::eventually([&] { return requests_to(rig.service.server(), kSwitchPath) == 1; }));
  EXPECT_EQ(first_request_to(rig.service.server(), kSwitchPath)->header("authorization"), "Bearer v1-tok");
  // The page reads auto-provisioning through its hook.
  const wire::Value state =
      test_rig::json_of(test_rig::request("GET", rig.tray->page_port.load(), "/api/switch-state").body);
  ASSERT_NE(state.find("auto_provision"), nullptr);
  EXPECT_TRUE(state.find("auto_provision")->find("state")->is_string());

  rig.tray->quit_token.cancel();
  EXPECT_EQ(run.join(), RunOutcome::Quit);
  // Counted after the join, when the run can send nothing more: the issued token did not lead to a
  // second request.
  EXPECT_EQ(requests_to(rig.service.server(), kProvisionPath), 1u);
  EXPECT_EQ(capture.count("shutdown complete"), 1u);
}

TEST(RunServicesInARun, PairingFromThePageMovesTheLinkOntoThePairedDeviceToken) {
  LinkedRun rig;
  fakes::Server& server = rig.service.server();
  // The status answer is already "claimed", so the awaiting state lasts only until the run first
  // polls; the 1000 ms interval gives the test time to see it.
  server.script("POST", "/device/pairing/start",
                {.body = R"({"pairing_id":"p1","code":"ABCD1","poll_interval_ms":1000})"});
  server.script("POST", "/device/pairing/status",
                {.body = R"({"state":"claimed","device_token":"paired-tok","display_id":"d1"})"});
  // No Token, so pairing is the only way this run can get a device token.
  const config::ConnectorConfig conf = rig.write_config("");
  test_rig::RunThread run(conf, rig.config_path, rig.tray, rig.env());
  // The port reads 0 until the page listens, so a request sent earlier would have nowhere to go.
  ASSERT_TRUE(test_rig::eventually([&] { return rig.tray->page_port.load() != 0; }));
  const std::uint16_t port = rig.tray->page_port.load();
  EXPECT_EQ(read_tray_status(*rig.tray).code, TrayStatusCode::NotPaired);

  // The body is "{}" and not empty because the helper adds the JSON content type only to a request
  // with a body.
  const net::HttpResponse started = test_rig::request("POST", port, "/api/provision/start", "{}");
  EXPECT_EQ(started.status, 200u) << started.body;
  // The start request may return before the code has arrived, so the state is polled; a reply
  // without a state counts as not yet.
  ASSERT_TRUE(test_rig::eventually([&] {
    const wire::Value status = test_rig::json_of(test_rig::request("GET", port, "/api/provision/status").body);
    return status.find("state") != nullptr && status.find("state")->as_string() == "awaiting_approval";
  }));
  const wire::Value awaiting = test_rig::json_of(test_rig::request("GET", port, "/api/provision/status").body);
  EXPECT_EQ(awaiting.find("user_code")->as_string(), "ABCD1");
  // The claim link is on the site.
  EXPECT_TRUE(awaiting.find("verification_uri_complete")->as_string().starts_with(rig.service.authority_url()));

  ASSERT_TRUE(test_rig::eventually([&] { return rig.connected(); }, 20s));
  EXPECT_EQ(rig.service.exchanged_device_tokens(), std::vector<std::string>{"paired-tok"});
  const wire::Value done = test_rig::json_of(test_rig::request("GET", port, "/api/provision/status").body);
  EXPECT_EQ(done.find("state")->as_string(), "succeeded");
  // No account token: auto-provisioning and the call-home never asked the site.
  EXPECT_EQ(requests_to(server, kProvisionPath), 0u);
  EXPECT_EQ(requests_to(server, kSwitchPath), 0u);
  // Not an FPP box: the rollback route is there but has nothing to roll back.
  const wire::Value switch_state = test_rig::json_of(test_rig::request("GET", port, "/api/switch-state").body);
  EXPECT_FALSE(switch_state.find("rollback_available")->as_bool());
  // The route exists but answers 501 here, in step with rollback_available being false.
  EXPECT_EQ(test_rig::request("POST", port, "/api/rollback", "{}").status, 501u);

  rig.tray->quit_token.cancel();
  EXPECT_EQ(run.join(), RunOutcome::Quit);
}

TEST(RunServicesInARun, AnFppRunRefreshesTheVersionPinFromTheSitesReleaseApi) {
  LinkedRun rig;
  rig.service.server().script("GET", std::string(kReleaseVersionPath), {.body = R"({"version":"2.1.7"})"});
  const auto plugin = rig.dir.path() / "plugin";
  std::filesystem::create_directories(plugin / "scripts");
  // The script sits where restart_paths puts it for Fpp, and env() names the same plugin folder;
  // the page's rollback_available below rests on it.
  std::ofstream(plugin / "scripts" / "restart_lumenweft.sh") << "#!/bin/sh\n";
  config::ConnectorConfig conf = rig.write_config("V2 = 1\n", "fpp");
  // fppd answers at once, so the FPP start-up does not hold the page back
  // through its probe's retries.
  fakes::FakeFppd fppd(std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "api");
  // Overrides the address from the file, which points at the link service, in the run's copy only.
  // The fake is declared before the run and so outlives it.
  conf.fpp_api_url = fppd.base_url();
  test_rig::RunThread run(conf, rig.config_path, rig.tray, rig.env(false));

  EXPECT_TRUE(test_rig::eventually([&] { return read_text(plugin / "lumenweft_version.txt") == "2.1.7\n"; }));
  ASSERT_TRUE(test_rig::eventually([&] { return rig.tray->page_port.load() != 0; }));
  // The page knows the plugin's restart script and the site's release API.
  const wire::Value state =
      test_rig::json_of(test_rig::request("GET", rig.tray->page_port.load(), "/api/switch-state").body);
  EXPECT_TRUE(state.find("rollback_available")->as_bool());
  // The release version path continues this base: /connectorapi followed by /release/version.
  EXPECT_EQ(state.find("update_base_url")->as_string(), rig.service.authority_url() + "/connectorapi");

  rig.tray->quit_token.cancel();
  EXPECT_EQ(run.join(), RunOutcome::Quit);
  // Counted once the run has ended, so one request is the total for the whole run.
  EXPECT_EQ(requests_to(rig.service.server(), kReleaseVersionPath), 1u);
}

}  // namespace
}  // namespace lw::app
