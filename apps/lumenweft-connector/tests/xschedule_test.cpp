/*
 * Tests how the connector reads xSchedule's Force Local IP and show folder from the registry,
 * judges the address and reports it. The first half calls the evaluation, registry-read and folder
 * functions directly, mostly through tables of cases against an in-memory registry. The second
 * half runs the watch as a task on a runtime thread: a test changes the registry, waits until a
 * matching report arrives through the watch channel, lets further checks pass, and only then
 * counts log lines. Each watch test cancels the stop token and waits for the task, because the
 * task works with objects the test owns.
 */
#include "lw/app/xschedule.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "lw/core/task.hpp"
#include "lw/log/capture.hpp"
#include "runtime_fixture.hpp"

namespace xschedule_test {

using lw::app::RegistryText;
using lw::platform::MemoryRegistry;
using lw::platform::RegistryRoot;
using lw::uplink::PlayerCheck;

constexpr RegistryRoot kHkcu = RegistryRoot::current_user;
// Expected reasons are built from kDenied.message(), since the wording of a system error differs
// between platforms.
const std::error_code kDenied = std::make_error_code(std::errc::permission_denied);

// A fixed address set keeps on_this_host independent of the interfaces of the machine that runs
// the tests.
lw::multisync::Ipv4Set host_addresses() {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::make_address_v4("192.168.1.20")};
}

struct ForceLocalIpCase {
  const char* name;
  // Holds one of three things: a text, an empty optional when the value is missing, or an
  // unexpected string that says why the read failed.
  RegistryText value;
  std::string state;
  std::map<std::string, std::string> detail;
};

class ForceLocalIpTable : public testing::TestWithParam<ForceLocalIpCase> {};

// The whole detail map is compared, so an extra entry fails a row just as a missing one does.
TEST_P(ForceLocalIpTable, Evaluates) {
  const auto& row = GetParam();
  const PlayerCheck check = lw::app::evaluate_force_local_ip(row.value, host_addresses());
  EXPECT_EQ(check.key, "xschedule.force_local_ip");
  EXPECT_EQ(check.state, row.state);
  EXPECT_EQ(check.detail, row.detail);
  EXPECT_TRUE(check.further.empty());
}

// Twelve characters over the 128 that the LongValueCut row expects to be kept.
const std::string kLong(140, '1');

INSTANTIATE_TEST_SUITE_P(
    Values, ForceLocalIpTable,
    testing::Values(
        ForceLocalIpCase{"Missing", std::optional<std::string>(), "clear", {}},
        ForceLocalIpCase{"Blank", std::optional<std::string>("   "), "clear", {}},
        ForceLocalIpCase{"Loopback", std::optional<std::string>("127.0.0.1"), "set",
                         {{"ip", "127.0.0.1"}, {"on_this_host", "true"}}},
        ForceLocalIpCase{"OwnInterfaceTrimmed", std::optional<std::string>(" 192.168.1.20 "), "set",
                         {{"ip", "192.168.1.20"}, {"on_this_host", "true"}}},
        ForceLocalIpCase{"OtherComputer", std::optional<std::string>("10.0.0.7"), "set",
                         {{"ip", "10.0.0.7"}, {"on_this_host", "false"}}},
        ForceLocalIpCase{"NotAnAddress", std::optional<std::string>("my-pc"), "set",
                         {{"ip", "my-pc"}, {"on_this_host", "false"}}},
        ForceLocalIpCase{"LongValueCut", std::optional<std::string>(kLong), "set",
                         {{"ip", std::string(128, '1')}, {"on_this_host", "false"}}},
        ForceLocalIpCase{"Unreadable", RegistryText(std::unexpected(std::string("HKCU\\Software\\xSchedule: denied"))),
                         "unknown", {{"reason", "HKCU\\Software\\xSchedule: denied"}}}),
    [](const auto& info) { return info.param.name; });

TEST(ForceLocalIpReport, CarriesTheOneCheck) {
  const PlayerCheck check = lw::app::evaluate_force_local_ip(std::optional<std::string>(), {});
  const lw::uplink::PlayerReport report = lw::app::force_local_ip_check_report(check);
  EXPECT_EQ(report.v, 1u);
  EXPECT_EQ(report.player, lw::config::PlayerKind::Xschedule);
  EXPECT_EQ(report.player_version, "");
  // Pinned as a literal, so this test fails whenever the reported version changes.
  EXPECT_EQ(report.connector_version, "2.2.0");
  EXPECT_FALSE(report.platform);
  EXPECT_FALSE(report.plugin);
  ASSERT_EQ(report.checks.size(), 1u);
  EXPECT_EQ(report.checks[0], check);
}

// The prefix of a failure text tells which step failed: the value's name when reading the value
// failed, the key's path with its root when the key could not be opened.
TEST(ReadRegistryText, MissingKeyOrValueIsNothingOtherFailuresAreTexts) {
  MemoryRegistry registry;
  EXPECT_EQ(lw::app::read_registry_text(registry, "Software\\xSchedule", "xLightsLocalIP"),
            RegistryText(std::optional<std::string>()));
  // The key now exists without the value, which must read the same as no key at all.
  registry.add_key(kHkcu, "Software\\xSchedule");
  EXPECT_EQ(lw::app::read_registry_text(registry, "Software\\xSchedule", "xLightsLocalIP"),
            RegistryText(std::optional<std::string>()));
  registry.set_value_error(kHkcu, "Software\\xSchedule", "xLightsLocalIP", kDenied);
  EXPECT_EQ(lw::app::read_registry_text(registry, "Software\\xSchedule", "xLightsLocalIP"),
            RegistryText(std::unexpected("xLightsLocalIP: " + kDenied.message())));
  registry.add_key(kHkcu, "Software\\Closed");
  registry.set_open_error(kHkcu, "Software\\Closed", kDenied);
  EXPECT_EQ(lw::app::read_registry_text(registry, "Software\\Closed", "x"),
            RegistryText(std::unexpected("HKCU\\Software\\Closed: " + kDenied.message())));
}

struct ShowFolderCase {
  const char* name;
  // May be null for a row that needs an empty registry.
  std::function<void(MemoryRegistry&)> setup;
  // Empty both when no folder is stored and when a read failed; the expected log counts tell the
  // two apart.
  std::optional<std::filesystem::path> folder;
  std::size_t info_lines;
  std::size_t debug_lines;
};

class ShowFolderTable : public testing::TestWithParam<ShowFolderCase> {};

TEST_P(ShowFolderTable, Resolves) {
  const auto& row = GetParam();
  MemoryRegistry registry;
  // Calling an empty std::function throws, so the NeitherExists row depends on this test.
  if (row.setup) row.setup(registry);
  lw::app::StoredXscheduleRegistry xschedule(registry);
  lw::log::ScopedCapture capture;
  EXPECT_EQ(lw::app::resolve_xschedule_show_folder(xschedule), row.folder);
  EXPECT_EQ(capture.count("using xSchedule's show folder"), row.info_lines);
  EXPECT_EQ(capture.count("xSchedule's show folder not read"), row.debug_lines);
  // The total equals the two expected counts, so a log line of any other kind fails the row.
  EXPECT_EQ(capture.records().size(), row.info_lines + row.debug_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, ShowFolderTable,
    testing::Values(
        ShowFolderCase{"SchedulerLastDirAsStored",
                       [](MemoryRegistry& r) {
                         // The trailing space must survive, unlike in the Force Local IP value.
                         // The xLights folder is stored too, to show that xSchedule's own entry
                         // wins.
                         r.set_text(kHkcu, "Software\\xSchedule", "SchedulerLastDir", "C:\\Show ");
                         r.set_text(kHkcu, "Software\\xLights", "LastDir", "C:\\Other");
                       },
                       std::filesystem::path("C:\\Show "), 1, 0},
        ShowFolderCase{"BlankSchedulerDirFallsBackToXlights",
                       [](MemoryRegistry& r) {
                         r.set_text(kHkcu, "Software\\xSchedule", "SchedulerLastDir", "   ");
                         r.set_text(kHkcu, "Software\\xLights", "LastDir", "D:\\Xmas");
                       },
                       std::filesystem::path("D:\\Xmas"), 1, 0},
        ShowFolderCase{"NeitherExists", nullptr, std::nullopt, 0, 0},
        ShowFolderCase{"ErrorStopsAtOnce",
                       [](MemoryRegistry& r) {
                         // A usable xLights folder is present, yet the result is empty: a failed
                         // read ends the search, while a blank value lets it go on.
                         r.set_value_error(kHkcu, "Software\\xSchedule", "SchedulerLastDir", kDenied);
                         r.set_text(kHkcu, "Software\\xLights", "LastDir", "D:\\Xmas");
                       },
                       std::nullopt, 0, 1}),
    [](const auto& info) { return info.param.name; });

// The watch over a registry the test changes while it runs.
class ForceLocalIpWatchTest : public testing::Test {
 protected:
  // Starts the watch. A test sets platform_ before this call, because the watch is given its value
  // here. The channel begins with an empty optional, so published() stays false until the first
  // report.
  void start() {
    auto [sender, receiver] = lw::core::Watch<std::optional<lw::uplink::PlayerReport>>::make(std::nullopt);
    receiver_.emplace(std::move(receiver));
    lw::app::ForceLocalIpWatch watch;
    watch.registry = std::make_shared<lw::app::StoredXscheduleRegistry>(registry_);
    watch.period = std::chrono::milliseconds(5);
    // Doubles as the check counter. settle() also follows blank and unreadable values, so it
    // relies on the watch asking for the addresses on every check, whatever the value.
    watch.addresses = [this] {
      ++checks_;
      return host_addresses();
    };
    watch.platform = platform_;
    task_ = lw::core::spawn(runtime_.executor(),
                            lw::app::watch_xschedule_force_local_ip(std::move(watch), std::move(sender), stop_));
  }
  void TearDown() override {
    // The watch's callback captures this fixture, so the task has to end before the members are
    // destroyed. Tests that have already cancelled the token cancel it again here.
    stop_.cancel();
    lw::app::test_rig::eventually([this] { return task_.valid() && task_.is_finished(); });
  }
  // Waits until the published check has this state (and ip, when given).
  bool published(const std::string& state, const std::string& ip = "") {
    return lw::app::test_rig::eventually([&] {
      auto report = receiver_->get();
      if (!report || report->checks.size() != 1) return false;
      const PlayerCheck& check = report->checks[0];
      if (check.state != state) return false;
      return ip.empty() || (check.detail.contains("ip") && check.detail.at("ip") == ip);
    });
  }
  // Waits until the watch has run three more checks, each of which could
  // have logged again.
  void settle() {
    // With 7 checks counted so far, this waits for the tenth. A failed assertion leaves only this
    // helper; the calling test carries on.
    const int from = checks_.load();
    ASSERT_TRUE(lw::app::test_rig::eventually([&] { return checks_.load() >= from + 3; }));
  }
  void set_ip(const std::string& value) { registry_.set_text(kHkcu, "Software\\xSchedule", "xLightsLocalIP", value); }

  // Declared before runtime_ and task_, and therefore destroyed after them.
  MemoryRegistry registry_;
  // Atomic because the watch increments it on the runtime's thread while the test thread polls it.
  std::atomic<int> checks_{0};  // the watch's checks so far
  std::function<std::optional<lw::uplink::PlayerPlatform>()> platform_;
  lw::app::test_rig::RuntimeThread runtime_;
  lw::core::CancelToken stop_;
  // Optional because the channel is only made in start().
  std::optional<lw::core::WatchReceiver<std::optional<lw::uplink::PlayerReport>>> receiver_;
  lw::core::Task<void> task_;
};

constexpr const char* kBlankAgain = "xSchedule's Force Local IP is blank again";
// The address is part of the message, so warnings for two addresses are counted separately.
const std::string kSetWarning(const std::string& ip) {
  return "xSchedule's Force Local IP is set to " + ip +
         "; Lumenweft may not receive xSchedule's sync packets. Set it to blank (Edit > Options) per the setup "
         "guide.";
}

TEST_F(ForceLocalIpWatchTest, EachChangeIsLoggedOnce) {
  // Capturing begins before start(), so that a line logged by the very first check would be seen.
  lw::log::ScopedCapture capture;
  start();
  ASSERT_TRUE(published("clear"));
  settle();
  EXPECT_TRUE(capture.records().empty()) << "a first clear check logs nothing";

  set_ip("127.0.0.1");
  ASSERT_TRUE(published("set", "127.0.0.1"));
  settle();
  auto warnings = capture.with_message(kSetWarning("127.0.0.1"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, lw::log::Level::warn);
  EXPECT_EQ(warnings[0].field("on_this_host"), "true");

  set_ip("10.1.2.3");
  ASSERT_TRUE(published("set", "10.1.2.3"));
  settle();
  ASSERT_EQ(capture.count(kSetWarning("10.1.2.3")), 1u);
  EXPECT_EQ(capture.with_message(kSetWarning("10.1.2.3"))[0].field("on_this_host"), "false");

  // A single space is enough to count as blank again.
  set_ip(" ");
  ASSERT_TRUE(published("clear"));
  settle();
  EXPECT_EQ(capture.count(kBlankAgain), 1u);

  registry_.set_value_error(kHkcu, "Software\\xSchedule", "xLightsLocalIP", kDenied);
  ASSERT_TRUE(published("unknown"));
  settle();
  auto unknown = capture.with_message("xSchedule's Force Local IP cannot be checked");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("reason"), "xLightsLocalIP: " + kDenied.message());
  // Two warnings, one blank-again line and one cannot-be-checked line; nothing else was logged
  // throughout.
  EXPECT_EQ(capture.records().size(), 4u);
}

// The player card names the computer xSchedule runs on, with every report.
TEST_F(ForceLocalIpWatchTest, ReportsTheComputerItRunsOn) {
  lw::uplink::PlayerPlatform computer;
  computer.name = "LENOVO";
  computer.model = "ThinkPad T14 Gen 3";
  computer.os = "Debian GNU/Linux 12 (bookworm)";
  // The callback holds this local by reference, so the test waits for the task to finish before it
  // returns.
  std::atomic<int> reads = 0;
  platform_ = [&reads, computer] {
    ++reads;
    return std::optional(computer);
  };
  start();
  ASSERT_TRUE(published("clear"));
  EXPECT_EQ(receiver_->get()->platform, std::optional(computer));
  set_ip("10.1.2.3");
  ASSERT_TRUE(published("set", "10.1.2.3"));
  EXPECT_EQ(receiver_->get()->platform, std::optional(computer));
  stop_.cancel();
  ASSERT_TRUE(lw::app::test_rig::eventually([this] { return task_.is_finished(); }));
  // At least two reports carried the computer by now, so a read per report would have counted more
  // than one.
  EXPECT_EQ(reads, 1) << "read once, not every period";
}

TEST_F(ForceLocalIpWatchTest, StopsOnTheToken) {
  start();
  // Waiting for a report first makes sure the token stops a watch that is already running.
  ASSERT_TRUE(published("clear"));
  stop_.cancel();
  EXPECT_TRUE(lw::app::test_rig::eventually([this] { return task_.is_finished(); }));
}

// A registry whose read throws: the failure becomes the check's reason.
class ThrowingRegistry final : public lw::app::XscheduleRegistry {
 public:
  // The exception's text must reappear in the check's reason, after "registry read failed: ".
  RegistryText read_xschedule_force_local_ip() const override { throw std::runtime_error("hive unloaded"); }
  lw::app::RegistryFolder xschedule_show_folder() const override { return std::optional<std::filesystem::path>(); }
};

TEST(ForceLocalIpWatchFailure, AFailedReadIsAnUnknownCheck) {
  lw::app::test_rig::RuntimeThread runtime;
  auto [sender, receiver] = lw::core::Watch<std::optional<lw::uplink::PlayerReport>>::make(std::nullopt);
  lw::app::ForceLocalIpWatch watch;
  watch.registry = std::make_shared<ThrowingRegistry>();
  lw::core::CancelToken stop;
  lw::log::ScopedCapture capture;
  auto task = lw::core::spawn(runtime.executor(),
                              lw::app::watch_xschedule_force_local_ip(std::move(watch), std::move(sender), stop));
  // The report has to be present before the next line dereferences it.
  ASSERT_TRUE(lw::app::test_rig::eventually([&] { return receiver.get().has_value(); }));
  const PlayerCheck check = receiver.get()->checks.at(0);
  EXPECT_EQ(check.state, "unknown");
  EXPECT_EQ(check.detail.at("reason"), "registry read failed: hive unloaded");
  stop.cancel();
  // The log is counted after the task has ended, so no later check can add to it.
  EXPECT_TRUE(lw::app::test_rig::eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(capture.count("xSchedule's Force Local IP cannot be checked"), 1u);
}

}  // namespace xschedule_test
