/*
 * Derives from the read configuration the settings a run works with and the credential its link
 * uses. Optional values are filled with defaults here, so later code need not know which were
 * missing. The bootstrap address, the connector id and the credential texts share one trimming
 * rule, under which a value of blanks counts as absent. A reloaded configuration can be compared
 * with the credential in use to learn whether the link must change.
 */
#include "lw/app/endpoints.hpp"

#include <utility>
#include <variant>

#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

// The trimmed text when it is not blank.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& value) {
  // A missing value and one made of blanks give the same empty answer, so callers have one case to
  // handle.
  if (!value) return std::nullopt;
  std::string text = core::trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string bootstrap_url_of(const config::ConnectorConfig& config) {
  return trimmed_non_blank(config.bootstrap_url).value_or(std::string(kDefaultBootstrapUrl));
}

std::string connector_id_of(const config::ConnectorConfig& config, config::PlayerKind player) {
  // Trim with the Unicode rule first, so a connector id of exotic blanks
  // counts as blank here too.
  return config::default_connector_name(trimmed_non_blank(config.connector_id), player);
}

}  // namespace

std::string media_dirs_text(const std::vector<std::filesystem::path>& dirs) {
  std::string text = "[";
  for (const std::filesystem::path& dir : dirs) {
    // A length above 1 means that something follows the opening bracket, so the separator goes
    // between entries and not before the first. An empty list gives "[]".
    if (text.size() > 1) text += ", ";
    log::append_quoted(text, dir.string());
  }
  text += ']';
  return text;
}

RunSettings default_service_endpoints(const config::ConnectorConfig& config, config::PlayerKind player) {
  RunSettings settings;
  settings.connector_id = connector_id_of(config, player);
  settings.media_dirs = config::media_folders(config);
  settings.state_dir = state_dir_of(config);
  // value_or replaces a missing value only: a text that is present but blank is kept as it stands,
  // unlike the bootstrap address below.
  settings.support_url = config.support_url.value_or(std::string(kDefaultSupportUrl));
  settings.fpp_api_url = config.fpp_api_url.value_or(std::string(kDefaultFppApiUrl));
  settings.site_url = config.site_url.value_or(std::string(kDefaultSiteUrl));
  settings.bootstrap_url = bootstrap_url_of(config);
  // Reads settings.site_url, so it must stay after the line that fills it.
  settings.release_api_base = release_api_base(settings.site_url);
  // This and the display id are copied untrimmed and may be empty; resolve_credential does its own
  // trimming when it decides on a credential.
  settings.authority_url = config.authority_url;
  settings.display_id = config.display_id;
  settings.rf_log = config.rf_log.value_or(std::filesystem::path(fpp_adapter::kDefaultRfLogPath));
  settings.playlist = config.playlist;
  settings.heartbeat_interval_ms = config.heartbeat_interval_ms.value_or(kDefaultHeartbeatIntervalMs);
  settings.web_port = config.web_port.value_or(kDefaultWebPort);
  settings.switch_call_home = config::switch_call_home_enabled(config);
  settings.player = player;
  return settings;
}

uplink::LinkCredential resolve_credential(const config::ConnectorConfig& config, config::PlayerKind player) {
  // A device token takes precedence, even when the three static values are also complete.
  if (auto token = trimmed_non_blank(config.device_token)) {
    return uplink::DeviceToken{bootstrap_url_of(config), std::move(*token)};
  }
  auto authority = trimmed_non_blank(config.authority_url);
  auto display = trimmed_non_blank(config.display_id);
  auto token = trimmed_non_blank(config.Token);
  // The static form needs all three texts. With an authority and a display but a token of blanks,
  // the result is no credential rather than a partial one.
  if (authority && display && token) {
    return uplink::StaticCredential{std::move(*authority), std::move(*display), connector_id_of(config, player),
                                    std::move(*token)};
  }
  return std::monostate{};
}

std::optional<uplink::LinkCredential> credential_changed(const std::optional<uplink::LinkCredential>& previous,
                                                         const config::ConnectorConfig& config,
                                                         config::PlayerKind player) {
  uplink::LinkCredential next = resolve_credential(config, player);
  // No earlier decision and an earlier decision of "none" are treated alike, so a start without a
  // credential reports no change.
  const bool previous_none = !previous || std::holds_alternative<std::monostate>(*previous);
  if (previous_none && std::holds_alternative<std::monostate>(next)) return std::nullopt;
  // Same mode and the same texts (the variant compares its members byte by
  // byte) is no change; anything else is.
  if (previous && *previous == next) return std::nullopt;
  // May hold monostate: going from a token to nothing is a change, and the caller learns that the
  // credential is gone. An empty optional means no change instead.
  return next;
}

std::string release_api_base(std::string_view site_url) {
  // Blanks go first, since one at the end would hide the slashes after which the path is joined.
  // "site// " becomes "site" plus the path, and a text of slashes alone falls back to the built-in
  // base.
  std::string site = core::trim_white_space(site_url);
  while (site.ends_with('/')) site.pop_back();
  if (site.empty()) return std::string(kReleaseApiBase);
  return site + std::string(kReleaseApiPath);
}

webui::PinRefreshSettings pin_refresh_target(std::filesystem::path config_path, std::filesystem::path plugin_dir,
                                             std::filesystem::path restart_script, std::string release_api_base) {
  // The struct's order differs from the parameter order: the release base comes second here and
  // last in the signature.
  return webui::PinRefreshSettings{std::move(config_path), std::move(release_api_base), std::move(plugin_dir),
                                   std::move(restart_script)};
}

}  // namespace lw::app
