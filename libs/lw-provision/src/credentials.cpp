#include "lw/provision/credentials.hpp"

#include <array>
#include <utility>

#include "lw/config/save.hpp"
#include "lw/config/warning.hpp"
#include "lw/net/url.hpp"

namespace lw::provision {

bool is_cleartext_remote(std::string_view url) {
  const auto parsed = net::parse_url(url);
  return parsed && parsed->scheme == "http" && !net::host_is_loopback(*parsed);
}

CredentialSaver make_credential_saver(std::filesystem::path config_path, core::Notify changed) {
  return [path = std::move(config_path), changed = std::move(changed)](
             std::string_view device_token, std::string_view display_id) -> std::expected<void, std::string> {
    // The web page's edits may not touch the credential; this is the one
    // writer that does, through the same locked save.
    const std::array<std::pair<std::string, std::string>, 2> settings{
        {{"device_token", std::string(device_token)}, {"display_id", std::string(display_id)}}};
    auto saved = config::set_v2_settings(path, settings);
    if (!saved) return std::unexpected(config::display_config_warning(saved.error()));
    changed.notify_waiters();
    changed.notify_one();
    return {};
  };
}

}  // namespace lw::provision
