/*
 * Keeps the shared view of EZPlayer: whether it was reached, its port, the show it has open, the
 * last show seen and a configured override folder. Small publishers change that state through the
 * publisher's callbacks, most of which return whether anything changed. An open-show report goes
 * through report_ezplayer_no_show, which stores the folder and, for a new show only, logs it,
 * sends it on and warns if the override names another folder. player_show_status turns one state
 * value into the status object. Folder comparisons here ignore case and separator style.
 */
#include "lw/app/ezplayer_state.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "log_target.hpp"

namespace lw::app {
namespace {

bool same_optional_folder(const std::optional<std::filesystem::path>& a,
                          const std::optional<std::filesystem::path>& b) {
  // Two empty folders count as equal; an empty and a set one never do.
  if (a.has_value() != b.has_value()) return false;
  return !a || paths_equal(*a, *b, PathCase::insensitive);
}

wire::Value text_or_null(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return wire::Value(nullptr);
  return wire::Value(lossy_path_text(*folder));
}

}  // namespace

std::string lossy_path_text(const std::filesystem::path& path) { return core::to_valid_utf8(path.string()); }

void publish_ezplayer_show_folder(EzplayerStatePublisher& state, std::optional<std::filesystem::path> folder) {
  state.send_modify([&folder](EzplayerState& s) { s.override_folder = std::move(folder); });
}

void publish_ezplayer_port(EzplayerStatePublisher& state, std::uint16_t port) {
  // std::exchange stores the new port and yields the old one, so republishing the same port
  // reports no change.
  state.send_if_modified([port](EzplayerState& s) { return std::exchange(s.ezplayer_port, port) != port; });
}

void mark_ezplayer_reachable(EzplayerStatePublisher& state) {
  state.send_if_modified([](EzplayerState& s) { return !std::exchange(s.reached, true); });
}

// Back to "not reached, nothing open". The port, the override and last_open_show survive, so the
// same show reported again afterwards is not treated as new.
void update_ezplayer_state(EzplayerStatePublisher& state) {
  state.send_if_modified([](EzplayerState& s) {
    // Must be computed before the two resets below, which erase what it tests.
    const bool changed = s.open_show.has_value() || s.reached;
    s.open_show.reset();
    s.reached = false;
    return changed;
  });
}

// Returns true only when folder differs from the last show seen, not merely from the open one.
// With A open, then none, then A again, the third call changes open_show but returns false. An
// empty folder leaves last_open_show alone.
bool set_ezplayer_open_show(EzplayerStatePublisher& state, const std::optional<std::filesystem::path>& folder) {
  bool is_new = false;
  state.send_if_modified([&](EzplayerState& s) {
    bool changed = !same_optional_folder(s.open_show, folder);
    s.open_show = folder;
    if (folder && (!s.last_open_show || !paths_equal(*s.last_open_show, *folder, PathCase::insensitive))) {
      s.last_open_show = folder;
      changed = true;
      is_new = true;
    }
    return changed;
  });
  return is_new;
}

// Gives a comparison key, not a usable path. Insensitive mode turns "C:/Shows/Xmas/" into
// "c:\shows\xmas"; the other mode only strips trailing separators.
std::string normalize_path_separators(PathCase mode, const std::filesystem::path& path) {
  std::string text = lossy_path_text(path);
  if (mode == PathCase::insensitive) {
    std::ranges::replace(text, '/', '\\');
    text = core::to_lower(text);
  }
  while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
  return text;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b, PathCase mode) {
  return normalize_path_separators(mode, a) == normalize_path_separators(mode, b);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The text comparison comes first because it needs no disk access and also works for folders
  // that don't exist.
  if (paths_equal(a, b, PathCase::insensitive)) return true;
  std::error_code ec_a, ec_b;
  const std::filesystem::path canonical_a = std::filesystem::canonical(a, ec_a);
  const std::filesystem::path canonical_b = std::filesystem::canonical(b, ec_b);
  // canonical fails for a missing path, so folders whose text differs match only if both can be
  // resolved.
  if (ec_a || ec_b) return false;
  return paths_equal(canonical_a, canonical_b, PathCase::insensitive);
}

std::optional<std::filesystem::path> show_folder_from_value(const wire::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string trimmed = core::trim_white_space(value->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::move(trimmed));
}

// The result is the conflicting override, not a match: empty means no folder, no override, or both
// naming the same folder.
std::optional<std::filesystem::path> ezplayer_show_matches(const EzplayerStatePublisher& state,
                                                           const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::optional<std::filesystem::path> override_folder =
      state.borrow([](const EzplayerState& s) { return s.override_folder; });
  if (!override_folder || same_folder(*override_folder, *folder)) return std::nullopt;
  return override_folder;
}

void report_ezplayer_no_show(EzplayerStatePublisher& state, ShowFolderSender* show_folder,
                             const std::optional<std::filesystem::path>& folder) {
  const bool is_new = set_ezplayer_open_show(state, folder);
  if (!folder) {
    log::info(kEzplayerLogTarget, "ezplayer: EZPlayer has no show open. Open your show in EZPlayer");
    return;
  }
  // Repeated reports of one show stop here, so the send and the mismatch warning happen once per
  // new show.
  if (!is_new) return;
  const std::string shown = lossy_path_text(*folder);
  log::info(kEzplayerLogTarget, "ezplayer: EZPlayer has show " + shown + " open", {{"show", shown}});
  if (show_folder != nullptr) show_folder->send(multisync::EzplayerState{*folder});
  if (auto override_folder = ezplayer_show_matches(state, folder)) {
    const std::string configured = lossy_path_text(*override_folder);
    log::warn(kEzplayerLogTarget,
              "ezplayer: [v2] show_dir is " + configured + ", but EZPlayer has " + shown +
                  " open; the media catalog uses " + configured +
                  ". Clear show_dir to follow EZPlayer, or open that show in EZPlayer",
              {{"show_dir", configured}, {"ezplayer", shown}});
  }
}

wire::Value player_show_status(const EzplayerState& state) {
  // Not reached outranks an open show: the state is "unreachable" even if open_show is set.
  const char* condition = !state.reached ? "unreachable" : (state.open_show ? "open" : "no_show");
  const bool mismatch =
      state.open_show && state.override_folder && !same_folder(*state.open_show, *state.override_folder);
  // Without an override, show_dir falls back to the last show seen, so it stays filled after
  // EZPlayer closes the show, while open_folder turns null.
  const std::optional<std::filesystem::path>& shown = state.override_folder ? state.override_folder
                                                                            : state.last_open_show;
  wire::Object object;
  object.push_back({"mismatch", wire::Value(mismatch)});
  object.push_back({"open_folder", text_or_null(state.open_show)});
  object.push_back({"show_dir", text_or_null(shown)});
  object.push_back({"show_dir_override", text_or_null(state.override_folder)});
  object.push_back({"state", wire::Value(condition)});
  object.push_back({"web_port", wire::Value(wire::Number::from_u64(state.ezplayer_port))});
  return wire::Value(std::move(object));
}

}  // namespace lw::app
