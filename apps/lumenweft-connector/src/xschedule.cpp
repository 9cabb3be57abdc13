/*
 * Reads xSchedule's show folder and its Force Local IP setting from the registry; that setting can
 * keep sync packets from reaching the connector. The watch repeats the read on a pool,
 * evaluate_force_local_ip turns the result into an unknown, clear or set check, and a changed
 * check is logged and sent as a player report. Registry results keep three outcomes apart: an
 * error, no value, and a value.
 */
#include "lw/app/xschedule.hpp"

#include <expected>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "lw/app/text_input.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/core/version.hpp"
#include "lw/log/log.hpp"

namespace lw::app {
namespace {

constexpr std::string_view kXscheduleTarget = "lumenweft_connector::xschedule";
constexpr std::size_t kCheckTextLimit = 128;

// Tells an entry that does not exist, which is a normal state, from a read that failed.
bool is_missing(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// A registry text as a folder when it is not blank.
RegistryFolder folder_if_set(const RegistryText& value) {
  // An error passes through unchanged, while absent and blank texts both become an empty folder.
  if (!value) return std::unexpected(value.error());
  if (!*value || core::trim_white_space(**value).empty()) return std::optional<std::filesystem::path>();
  // Trimming only decides whether the text is blank; the path is built from the text as stored.
  return std::optional<std::filesystem::path>(std::filesystem::path(**value));
}

// An absent detail reads as an empty string, so the log lines need no check of their own.
std::string detail_of(const uplink::PlayerCheck& check, const std::string& name) {
  auto it = check.detail.find(name);
  return it == check.detail.end() ? std::string() : it->second;
}

void log_check_change(const std::optional<uplink::PlayerCheck>& previous, const uplink::PlayerCheck& next) {
  if (next.state == "unknown") {
    const std::string reason = detail_of(next, "reason");
    log::info(kXscheduleTarget, "xSchedule's Force Local IP cannot be checked", {{"reason", reason}});
  } else if (next.state == "clear") {
    // Logged only on the way from set to clear. A first clear check, or one that follows unknown,
    // stays silent.
    if (previous && previous->state == "set") log::info(kXscheduleTarget, "xSchedule's Force Local IP is blank again");
  } else {
    const std::string ip = detail_of(next, "ip");
    const std::string on_this_host = detail_of(next, "on_this_host");
    const std::string message = "xSchedule's Force Local IP is set to " + ip +
                                "; Lumenweft may not receive xSchedule's sync packets. Set it to blank (Edit > "
                                "Options) per the setup guide.";
    log::warn(kXscheduleTarget, message, {{"on_this_host", on_this_host}});
  }
}

// Work item for the pool. It shares ownership of the registry, which therefore stays alive for as
// long as the read may run.
struct ReadForceLocalIp {
  std::shared_ptr<const XscheduleRegistry> registry;
  RegistryText operator()() const { return registry->read_xschedule_force_local_ip(); }
};

}  // namespace

RegistryText read_registry_text(const platform::Registry& registry, std::string_view key_path,
                                std::string_view value_name) {
  auto key = registry.open(platform::RegistryRoot::current_user, key_path);
  if (!key) {
    // A missing key, like a missing value below, is a success without text. Returning an error
    // here would make evaluate_force_local_ip report "unknown" instead of "clear".
    if (is_missing(key.error())) return std::optional<std::string>();
    return std::unexpected("HKCU\\" + std::string(key_path) + ": " + key.error().message());
  }
  platform::TextRead value = (*key)->read_text(value_name);
  if (!value) {
    if (is_missing(value.error())) return std::optional<std::string>();
    return std::unexpected(std::string(value_name) + ": " + value.error().message());
  }
  return *value;
}

RegistryText StoredXscheduleRegistry::read_xschedule_force_local_ip() const {
  return read_registry_text(*registry_, "Software\\xSchedule", "xLightsLocalIP");
}

RegistryFolder StoredXscheduleRegistry::xschedule_show_folder() const {
  RegistryFolder scheduler = folder_if_set(read_registry_text(*registry_, "Software\\xSchedule", "SchedulerLastDir"));
  // Returns on an error as well as on a folder that was found. xLights' folder is consulted only
  // when xSchedule's was read and is absent or blank, so a failed read is not hidden by the
  // fallback.
  if (!scheduler || *scheduler) return scheduler;
  return folder_if_set(read_registry_text(*registry_, "Software\\xLights", "LastDir"));
}

std::optional<std::filesystem::path> resolve_xschedule_show_folder(const XscheduleRegistry& registry) {
  RegistryFolder folder = registry.xschedule_show_folder();
  // The caller gets nullopt both for a failed read and for no folder; only the debug line tells
  // them apart.
  if (!folder) {
    log::debug(kXscheduleTarget, "xSchedule's show folder not read", {{"reason", folder.error()}});
    return std::nullopt;
  }
  if (*folder) {
    const std::string shown = (**folder).string();
    log::info(kXscheduleTarget, "using xSchedule's show folder", {{"show_dir", shown}});
  }
  return *folder;
}

uplink::PlayerCheck evaluate_force_local_ip(const RegistryText& value, const multisync::Ipv4Set& addresses) {
  uplink::PlayerCheck check;
  check.key = std::string(kForceLocalIpKey);
  if (!value) {
    check.state = "unknown";
    check.detail["reason"] = first_chars(value.error(), kCheckTextLimit);
    return check;
  }
  // An absent value and one made of blanks both end up empty here and count as clear.
  const std::string trimmed = *value ? core::trim_white_space(**value) : std::string();
  if (trimmed.empty()) {
    check.state = "clear";
    return check;
  }
  check.state = "set";
  // Cut before parsing, so the address that is tested is the same text that is reported.
  const std::string ip = first_chars(trimmed, kCheckTextLimit);
  boost::system::error_code ec;
  const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(ip, ec);
  // Text that is no IPv4 address, such as "abc", is still a set value; it just yields "false"
  // here.
  const bool on_this_host = !ec && addresses.contains(address);
  check.detail["ip"] = ip;
  check.detail["on_this_host"] = on_this_host ? "true" : "false";
  return check;
}

uplink::PlayerReport force_local_ip_check_report(uplink::PlayerCheck check,
                                                 std::optional<uplink::PlayerPlatform> platform) {
  uplink::PlayerReport report;
  report.platform = std::move(platform);
  report.v = 1;
  report.player = config::PlayerKind::Xschedule;
  report.connector_version = std::string(core::kVersion);
  report.checks.push_back(std::move(check));
  return report;
}

boost::asio::awaitable<void> watch_xschedule_force_local_ip(ForceLocalIpWatch watch, PlayerReportSender reports,
                                                            core::CancelToken stop) {
  // The check reported last. It starts empty, so the first pass reports whatever it finds, even a
  // clear check.
  std::optional<uplink::PlayerCheck> last;
  std::optional<uplink::PlayerPlatform> platform;
  if (watch.platform) {
    // Read once, on the pool, and reused in each report. A failure here is rethrown and ends the
    // watch, unlike a failed registry read in the loop.
    auto reading = watch.pool->run(watch.platform);
    auto read = co_await std::move(reading);
    if (!read) read.error().rethrow();
    platform = std::move(*read);
  }
  for (;;) {
    ReadForceLocalIp read{watch.registry};
    auto reading = watch.pool->run(std::move(read));
    std::expected<RegistryText, core::TaskFailure> read_value = co_await std::move(reading);
    if (!read_value && read_value.error().is_cancelled()) co_return;  // the pool shut down: the run is ending
    // A read that failed is a check state of its own.
    RegistryText value = read_value ? std::move(*read_value)
                                    : RegistryText(std::unexpected("registry read failed: " + read_value.error().what()));
    // Fetched on each pass, because `on_this_host` can change while the registry value stays the
    // same.
    const multisync::Ipv4Set addresses = watch.addresses();
    uplink::PlayerCheck check = evaluate_force_local_ip(value, addresses);
    // Passes that find clear, clear, set send two reports, for the first and the third.
    if (!last || *last != check) {
      log_check_change(last, check);
      // The order matters: the log line needs the previous check, and the copy must be made before
      // `check` is moved into the report.
      last = check;
      reports.send(force_local_ip_check_report(std::move(check), platform));
    }
    // The period counts from the end of this pass, so a slow registry read delays the next pass
    // and passes do not pile up.
    const core::SteadyTime due = watch.time->steady_now() + watch.period;
    auto woke = co_await core::select<"stop", "due">(core::on_cancelled(stop), core::on_deadline(*watch.time, due));
    if (woke.is<"stop">()) co_return;
  }
}

}  // namespace lw::app
