#pragma once
// The service's endpoints, the FPP-side paths and the numeric settings of one
// run, each a configured value or its built-in default, and the session
// credential the configuration yields.
//
// A value "as configured" is the key's text as it stands whenever the key is
// present (an empty text included); only connector_id and bootstrap_url are
// trimmed of Unicode white space and fall back to their defaults when blank.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/app/state_files.hpp"
#include "lw/config/config.hpp"
#include "lw/fpp/client.hpp"
#include "lw/fpp_adapter/fpp_adapter.hpp"
#include "lw/uplink/exchange.hpp"
#include "lw/webui/pin_refresh.hpp"
#include "lw/webui/settings.hpp"

namespace lw::app {

// Built-in service addresses. Each has its configuration key ([v2]
// site_url, bootstrap_url, support_url), except the release API, which lives
// on the site and follows the configured site_url. The hosts are build
// settings (cmake/LwServiceHosts.cmake, with the clock service's hosts);
// their defaults are placeholders under the reserved ".invalid" domain.
inline constexpr std::string_view kDefaultSiteUrl = "https://" LW_SITE_HOST;
inline constexpr std::string_view kDefaultBootstrapUrl = "https://" LW_EDGE_HOST;
inline constexpr std::string_view kDefaultSupportUrl = "https://" LW_LOGS_HOST "/support-upload";
inline constexpr std::string_view kReleaseApiPath = "/connectorapi";
inline constexpr std::string_view kReleaseApiBase = "https://" LW_SITE_HOST "/connectorapi";
inline constexpr std::uint64_t kDefaultHeartbeatIntervalMs = 10000;
// The FPP-side and page defaults belong to the components that use them.
using fpp::kDefaultFppApiUrl;
using webui::kDefaultWebPort;

struct RunSettings {
  std::string connector_id;
  std::vector<std::filesystem::path> media_dirs;
  std::filesystem::path state_dir;
  std::string support_url;
  std::string fpp_api_url;
  std::string site_url;
  std::string bootstrap_url;
  // The release API on the site: release_api_base(site_url).
  std::string release_api_base;
  std::optional<std::string> authority_url;
  std::optional<std::string> display_id;
  std::filesystem::path rf_log;
  std::optional<std::string> playlist;
  std::uint64_t heartbeat_interval_ms = kDefaultHeartbeatIntervalMs;
  std::uint16_t web_port = kDefaultWebPort;
  bool switch_call_home = true;
  config::PlayerKind player = config::PlayerKind::Fpp;

  friend bool operator==(const RunSettings&, const RunSettings&) = default;
};

// The media folders as one field of the start line, in their debug form: a
// bracketed list of quoted paths separated by ", " (["/a", "/b"]; [] when
// none), each quoted as the log quotes a text. Logged as log::DebugText, so
// that the line does not quote the list a second time.
std::string media_dirs_text(const std::vector<std::filesystem::path>& dirs);

RunSettings default_service_endpoints(const config::ConnectorConfig& config, config::PlayerKind player);

// The release API of the site at `site_url` (trailing "/" removed): its path
// kReleaseApiPath on that site; the built-in kReleaseApiBase when the site
// URL is blank.
std::string release_api_base(std::string_view site_url);

// The session credential: a device token (with the bootstrap URL as its
// authority URL) wins over a complete static set (authority URL, display id
// and top-level Token all non-blank after trimming); otherwise none. Every
// text is trimmed.
uplink::LinkCredential resolve_credential(const config::ConnectorConfig& config, config::PlayerKind player);

// What the configuration's credential is now, when it differs from
// `previous` (none: there was none); nullopt when nothing changed. Going from
// a credential to none answers the empty credential; from none to none is no
// change. Texts compare byte by byte.
std::optional<uplink::LinkCredential> credential_changed(const std::optional<uplink::LinkCredential>& previous,
                                                         const config::ConnectorConfig& config,
                                                         config::PlayerKind player);

// What the version-file pin refresh runs on: the paths its launcher gives and
// the run's release API base.
webui::PinRefreshSettings pin_refresh_target(std::filesystem::path config_path, std::filesystem::path plugin_dir,
                                             std::filesystem::path restart_script, std::string release_api_base);

}  // namespace lw::app
