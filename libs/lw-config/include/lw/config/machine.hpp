#pragma once
// What the machine the connector runs on decides: whether it is an FPP box,
// where its configuration file is, what an absent player setting means there,
// and its host name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lw/config/config.hpp"

namespace lw::config {

// FPP's media folder on an FPP box; its presence is what makes a machine one.
inline constexpr std::string_view kFppMediaFolder = "/home/fpp/media";

// Whether `fpp_media` (FPP's media folder) is an existing folder. Blocking.
bool is_fpp_box(const std::filesystem::path& fpp_media = std::filesystem::path(kFppMediaFolder));

// The machine's configuration file. On an FPP box it is the file FPP's plugin
// settings write and the FPP plugin reads, <fpp_media>/config/
// plugin.fpp-lumenweft; elsewhere config_file_path(), in config_dir(). The
// folder for logs, the lock and state stays config_dir() either way.
// Blocking (looks at the disk).
std::filesystem::path machine_config_file_path(
    const std::filesystem::path& fpp_media = std::filesystem::path(kFppMediaFolder));

// Where the FPP player can run, and what an absent player setting means.
enum class FppSupport : std::uint8_t {
  none,            // the Windows edition: fpp is refused, an absent setting is no player
  when_chosen,     // Linux away from an FPP box: "fpp" runs, an absent setting is no player
  default_player,  // an FPP box: "fpp" runs and an absent setting means fpp
};

// none on Windows; default_player on an FPP box, when_chosen elsewhere.
FppSupport fpp_support(bool windows, bool fpp_box) noexcept;

// The configured player under `support`, or nullopt when none is usable.
[[nodiscard]] std::expected<std::optional<PlayerKind>, UnknownPlayer> configured_player(const ConnectorConfig& config,
                                                                          FppSupport support);

// The machine's host name: the first of HOSTNAME, COMPUTERNAME and the
// content of `hostname_file` (its first 4096 bytes) that is valid UTF-8 and
// not blank, trimmed; nullopt without one. Daemons and services usually have
// neither variable, so the file is what names them. Blocking.
// default_connector_name(id, player) uses it with /etc/hostname.
std::optional<std::string> machine_host_name(const std::filesystem::path& hostname_file = "/etc/hostname");

// default_connector_name with the host name read through `hostname_file`.
std::string default_connector_name(const std::optional<std::string>& connector_id, PlayerKind player,
                                   const std::filesystem::path& hostname_file);

}  // namespace lw::config
