#pragma once
// xSchedule's settings in the current user's registry: its show folder, and
// its Force Local IP, which is watched while the player is xSchedule and
// reported as a player check. Log target "lumenweft_connector::xschedule".
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/multisync/listener.hpp"
#include "lw/platform/registry.hpp"
#include "lw/uplink/outbound.hpp"

namespace lw::app {

// A text value read from the registry: the text, nothing (the key or value
// does not exist), or an error text.
using RegistryText = std::expected<std::optional<std::string>, std::string>;
using RegistryFolder = std::expected<std::optional<std::filesystem::path>, std::string>;

// A text value under HKCU `key_path`. A missing key or value gives nothing;
// a key that cannot be opened gives "HKCU\{key}: {error}", a value that
// cannot be read "{name}: {error}". Logs nothing.
RegistryText read_registry_text(const platform::Registry& registry, std::string_view key_path,
                                std::string_view value_name);

class XscheduleRegistry {
 public:
  virtual ~XscheduleRegistry() = default;
  // `xLightsLocalIP` under HKCU Software\xSchedule.
  virtual RegistryText read_xschedule_force_local_ip() const = 0;
  // `SchedulerLastDir` under HKCU Software\xSchedule when not blank, else
  // xLights' `LastDir` when not blank (as stored, untrimmed); the first
  // error is returned at once.
  virtual RegistryFolder xschedule_show_folder() const = 0;
};

// The implementation over a registry (the system's, or a test's), which must
// outlive it.
class StoredXscheduleRegistry final : public XscheduleRegistry {
 public:
  explicit StoredXscheduleRegistry(const platform::Registry& registry) : registry_(&registry) {}
  RegistryText read_xschedule_force_local_ip() const override;
  RegistryFolder xschedule_show_folder() const override;

 private:
  const platform::Registry* registry_;
};

// xSchedule's show folder, or nothing; logs "using xSchedule's show folder"
// when found, and at debug level when the registry could not be read.
std::optional<std::filesystem::path> resolve_xschedule_show_folder(const XscheduleRegistry& registry);

inline constexpr std::string_view kForceLocalIpKey = "xschedule.force_local_ip";

// The check "xschedule.force_local_ip": "unknown" (with "reason"), "clear",
// or "set" (with "ip" and "on_this_host").
uplink::PlayerCheck evaluate_force_local_ip(const RegistryText& value, const multisync::Ipv4Set& addresses);

// The player report that carries the check, and the computer xSchedule runs
// on when it is known.
uplink::PlayerReport force_local_ip_check_report(uplink::PlayerCheck check,
                                                 std::optional<uplink::PlayerPlatform> platform = std::nullopt);

using PlayerReportSender = core::WatchSender<std::optional<uplink::PlayerReport>>;

struct ForceLocalIpWatch {
  std::shared_ptr<const XscheduleRegistry> registry;
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  core::TimeSource* time = &core::real_time();
  core::BlockingPool* pool = &core::default_blocking_pool();
  std::function<multisync::Ipv4Set()> addresses = multisync::local_ipv4_addresses;
  // This computer, read once on the pool (read_host_platform); null: not reported.
  std::function<std::optional<uplink::PlayerPlatform>()> platform;
};

// Reads the Force Local IP at once and then every period until `stop`;
// publishes the player report (with the platform, read once at the start)
// and logs each change of the check.
boost::asio::awaitable<void> watch_xschedule_force_local_ip(ForceLocalIpWatch watch, PlayerReportSender reports,
                                                            core::CancelToken stop);

}  // namespace lw::app
