#pragma once
// The version-file pin refresh: on an FPP plugin install, while the plugin's
// configuration selects this connector (V2 on), keep the plugin's
// "lumenweft_version.txt" equal to the stable release's version, so that
// the plugin's older scripts leave this program alone. Checked when a run
// starts and then 24 hours after each check. Log target
// lumenweft_connector::pin_refresh.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"

namespace lw::webui {

struct PinRefreshSettings {
  std::filesystem::path config_path;
  std::string release_base_url;
  std::filesystem::path plugin_dir;
  std::filesystem::path restart_script;  // its existence marks a plugin install
};

inline constexpr std::chrono::seconds kPinRefreshInterval{86'400};

// Whether the configuration reads and its V2 is on ("1", "on", "yes",
// "true", trimmed, any case); an unreadable file logs ERROR and is false.
bool read_pin_config(const std::filesystem::path& config_path);

// None (logged at DEBUG) when the restart script is not a regular file;
// otherwise the spawned refresh_version_pin.
std::optional<core::Task<void>> start_pin_refresh(boost::asio::any_io_executor executor, PinRefreshSettings settings,
                                                  core::CancelToken stop, core::TimeSource& time);

// The check loop; ends when `stop` is cancelled during a wait.
boost::asio::awaitable<void> refresh_version_pin(PinRefreshSettings settings, core::CancelToken stop,
                                                 core::TimeSource& time);

}  // namespace lw::webui
