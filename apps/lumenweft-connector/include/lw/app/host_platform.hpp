#pragma once
// What this computer is, for the player report of a player that runs on it
// (xSchedule, EZPlayer): the machine's maker, its model and the operating
// system, as the page's player card and the service show them.
#include <filesystem>
#include <optional>

#include "lw/uplink/outbound.hpp"

namespace lw::app {

// Reads, below `root` ("/" in the program, a temp folder in tests):
// - os: PRETTY_NAME of etc/os-release (else usr/lib/os-release), else its
//   NAME and VERSION;
// - model: proc/device-tree/model (single-board computers), else
//   sys/class/dmi/id/product_name; name: sys/class/dmi/id/sys_vendor.
// Firmware placeholders ("To be filled by O.E.M.", "Default string", ...)
// count as absent. Each text is trimmed and kept to its first 128
// characters; each file is read up to 4 KiB. Nothing when none of the three
// is known (on Windows, say). Blocking: call it on the blocking pool.
std::optional<uplink::PlayerPlatform> read_host_platform(const std::filesystem::path& root = "/");

}  // namespace lw::app
