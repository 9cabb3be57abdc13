#pragma once
// The EZPlayer integration's shared view of EZPlayer: the show folder it has
// open and had open last, the configured show_dir override, its web port and
// whether a status connection is up; the folder comparisons the integration
// uses; and the show-status object of the setup page.
// Log target "lumenweft_connector::ezplayer".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lw/core/watch.hpp"
#include "lw/multisync/show_settings.hpp"
#include "lw/wire/value.hpp"

namespace lw::app {

struct EzplayerState {
  std::optional<std::filesystem::path> open_show;       // absent without an open show or a connection
  std::optional<std::filesystem::path> last_open_show;  // kept across closes and connections
  std::optional<std::filesystem::path> override_folder;  // [v2] show_dir
  std::uint16_t ezplayer_port = 0;                        // 0: not known yet
  bool reached = false;                                   // a status connection is up

  friend bool operator==(const EzplayerState&, const EzplayerState&) = default;
};
using EzplayerStatePublisher = core::WatchSender<EzplayerState>;
using EzplayerStateReader = core::WatchReceiver<EzplayerState>;

// The MultiSync adapter's show-folder watch (EZPlayer without show_dir).
using ShowFolderSender = core::WatchSender<multisync::EzplayerState>;

// Each update takes the watch's lock once; readers wake only when the
// update says the view changed.
void publish_ezplayer_show_folder(EzplayerStatePublisher& state, std::optional<std::filesystem::path> folder);
void publish_ezplayer_port(EzplayerStatePublisher& state, std::uint16_t port);
void mark_ezplayer_reachable(EzplayerStatePublisher& state);
// The status connection ended: no open show, not reached.
void update_ezplayer_state(EzplayerStatePublisher& state);
// Sets the open show; true when the folder is new (not the last open show).
bool set_ezplayer_open_show(EzplayerStatePublisher& state, const std::optional<std::filesystem::path>& folder);

enum class PathCase { sensitive, insensitive };

// The comparison key of a path: lossy text, in insensitive mode with "/"
// turned into "\" and lower-cased; trailing separators removed.
std::string normalize_path_separators(PathCase mode, const std::filesystem::path& path);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b, PathCase mode);
// Equal keys ignoring case, or both resolving to canonical paths that are.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A text value not blank after trimming, as a folder; anything else nothing.
std::optional<std::filesystem::path> show_folder_from_value(const wire::Value* value);

// The override when one is set and is not the same folder as `folder`.
std::optional<std::filesystem::path> ezplayer_show_matches(const EzplayerStatePublisher& state,
                                                           const std::optional<std::filesystem::path>& folder);

// Applies the show folder EZPlayer reports open: logs, feeds the show-folder
// watch and warns when it differs from the override.
void report_ezplayer_no_show(EzplayerStatePublisher& state, ShowFolderSender* show_folder,
                             const std::optional<std::filesystem::path>& folder);

// The setup page's object: "mismatch", "open_folder", "show_dir",
// "show_dir_override", "state", "web_port" (keys ascending).
wire::Value player_show_status(const EzplayerState& state);

// A path as text, invalid sequences replaced.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace lw::app
