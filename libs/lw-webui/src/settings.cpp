// The settings page's routes: GET and POST /api/config, POST /api/restart.
#include "lw/webui/settings.hpp"

#include <array>
#include <system_error>

#include "lw/config/save.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/webui/router.hpp"
#include "lw/webui/server.hpp"
#include "lw/wire/error.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/record.hpp"

namespace lw::webui {
namespace {

constexpr std::string_view kSettingsTarget = "lw_webui::settings";
// The names a settings body may carry, in the order the refusal text lists them.
// read_settings_body checks against this list before its record reader runs, so a field added to
// the reader but not here is refused as unknown.
constexpr std::array<std::string_view, 7> kSettingsMembers{"player",    "web_port",   "log_level", "interface",
                                                           "media_dir", "videos_dir", "show_dir"};
// Indexed by the numeric value of config::PlayerKind in get_settings_handler. The order must
// follow that enum, and a new kind needs a label here, or the lookup gives a wrong name or runs
// past the end.
constexpr std::array<std::string_view, 4> kPlayerLabels{"FPP", "xSchedule", "EZPlayer", "LOR"};

std::string_view player_word(config::PlayerKind kind) { return config::wire_word(kind); }

// Reads through the 32-bit reader and narrows afterwards, so that 70000 is refused as an invalid
// u16 instead of wrapping round to 4464.
wire::ReadResult<std::uint16_t> read_u16(const wire::Value& v) {
  auto n = wire::read_u32(v);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n > 0xFFFF) return std::unexpected(wire::invalid_value(v, "u16"));
  return static_cast<std::uint16_t>(*n);
}

std::string_view example_folder(bool windows) { return windows ? "C:\\Users\\you\\Documents\\Show" : "/home/you/show"; }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Looks at the text alone and does not touch the disk. On Windows two leading backslashes pass,
// and so does a drive letter followed by a colon and a separator: C:/Show passes, C:Show does not,
// because it depends on the drive's current directory. Elsewhere a leading slash is enough.
bool is_full_folder_path(std::string_view text, bool windows) {
  if (!windows) return text.starts_with('/');
  if (text.starts_with("\\\\")) return true;
  const bool letter = !text.empty() && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
  return text.size() >= 3 && letter && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// Two unset paths are equal, and an unset path differs from a set one. After the first test both
// sides have a value or neither has, so reading b once a is known to be set is valid.
bool same_optional_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || config::same_path(*a, *b);
}

wire::Value optional_path(const std::optional<std::filesystem::path>& path) {
  return path ? wire::Value(path->string()) : wire::Value(nullptr);
}

constexpr std::string_view kNoSettings = "settings are not available on this connector";

// The error_code overload reports failure instead of throwing, so a path that cannot be examined
// counts as no folder and the save is refused with a message.
bool folder_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Turns the parsed JSON into optional fields. A field the body does not name stays unset, which
// validate_setting takes as "leave this setting as it is".
std::expected<SettingsBody, std::string> read_settings_body(const wire::Value& value) {
  if (value.is_object()) {
    // Unknown names are caught before the record reader so that the refusal can list the accepted
    // ones and point at the position of the offending value. A value that is not an object skips
    // this loop and is left for the reader to judge.
    for (const wire::Member& m : value.as_object()) {
      if (std::find(kSettingsMembers.begin(), kSettingsMembers.end(), m.name) != kSettingsMembers.end()) continue;
      std::string text = "unknown field `" + m.name + "`, expected one of ";
      for (std::size_t i = 0; i < kSettingsMembers.size(); ++i)
        text += (i == 0 ? "`" : ", `") + std::string(kSettingsMembers[i]) + "`";
      return std::unexpected(wire::located(wire::ReadError{text, std::nullopt}, m.value.position()).text());
    }
  }
  SettingsBody body;
  auto read = wire::RecordReader("SettingsBody")
                  .optional("player", body.player)
                  .optional("web_port", body.web_port, read_u16)
                  .optional("log_level", body.log_level)
                  .optional("interface", body.interface)
                  .optional("media_dir", body.media_dir)
                  .optional("videos_dir", body.videos_dir)
                  .optional("show_dir", body.show_dir)
                  .array_form(0)
                  .read(value);
  if (!read) return std::unexpected(read.error().text());
  return body;
}

// Windows overrides whatever support the context holds, so code that needs the effective value has
// to come through here and not read context.fpp directly.
config::FppSupport fpp_of(const WebContext& context) {
  return context.windows ? config::FppSupport::none : context.fpp;
}

namespace {

// The player a run starts with: the configured one, and on an FPP box FPP
// also for a player text the connector does not know (the run does the same,
// so that a show never stops on a typo).
std::expected<std::optional<config::PlayerKind>, config::UnknownPlayer> running_player_of(
    const config::ConnectorConfig& config, config::FppSupport fpp) {
  auto player = config::configured_player(config, fpp);
  // The error is replaced by FPP under default_player alone. Under the other two kinds of support
  // it is passed on, and the callers turn it into an unset player or into text for the page.
  if (!player && fpp == config::FppSupport::default_player) return config::PlayerKind::Fpp;
  return player;
}

}  // namespace

// Takes from a configuration the values that a run is compared by. An unknown player that is not
// replaced by FPP leaves r.player unset, so it compares equal to a run that started without a
// player.
ResolvedSettings resolve_settings(const config::ConnectorConfig& config, config::FppSupport fpp) {
  ResolvedSettings r;
  if (auto player = running_player_of(config, fpp)) r.player = *player;
  r.media_dir = config.media_dir;
  r.videos_dir = config.videos_dir;
  r.show_dir = config.show_dir;
  return r;
}

// Compares the configuration with what the running process started with, not with the previous
// contents of the file: changing a folder and then changing it back ends with false again. The log
// level and the interface take no part in the comparison.
bool needs_restart(const WebContext& context, const config::ConnectorConfig& config) {
  const ResolvedSettings now = resolve_settings(config, fpp_of(context));
  if (now.player != context.startup.player) return true;
  if (!same_optional_path(now.media_dir, context.startup.media_dir) ||
      !same_optional_path(now.videos_dir, context.startup.videos_dir) ||
      !same_optional_path(now.show_dir, context.startup.show_dir))
    return true;
  const std::uint16_t port = config.web_port.value_or(kDefaultWebPort);
  // Zero stands for "no port known", either because there is no page_port or because it still
  // holds zero. The port then cannot ask for a restart; otherwise the configured or default port
  // must equal the one in use.
  const std::uint16_t in_use = context.page_port ? context.page_port->load() : 0;
  return in_use != 0 && in_use != port;
}

// Brings a pasted folder into the form that is stored. A quoted "C:\Show\" loses its quotes and
// then its last separator and becomes C:\Show. An empty result is meaningful: validate_setting
// takes it as a request to remove the setting.
std::string normalize_folder(std::string_view text) {
  std::string s = core::trim_white_space(text);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = core::trim_white_space(s.substr(1, s.size() - 2));
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) {
    if (s.size() == 3 && s[1] == ':') break;  // a drive root keeps its separator
    // At most two characters are left here. A lone "/" stays as the root, since an empty string
    // would remove the setting, and "//" becomes "/".
    if (s.size() <= 2) {
      if (s.size() == 2) s.pop_back();
      break;
    }
    s.pop_back();
  }
  return s;
}

// The one source for which players may be chosen: the page's list, the check on saving and the
// unknown-player text use it, so they cannot disagree. The order here is the order shown.
std::vector<config::PlayerKind> offered_players(config::FppSupport fpp) {
  using config::PlayerKind;
  switch (fpp) {
    case config::FppSupport::none: return {PlayerKind::Xschedule, PlayerKind::Ezplayer, PlayerKind::Lor};
    case config::FppSupport::when_chosen: return {PlayerKind::Xschedule, PlayerKind::Ezplayer};
    case config::FppSupport::default_player: break;
  }
  return {PlayerKind::Fpp, PlayerKind::Xschedule, PlayerKind::Ezplayer, PlayerKind::Lor};
}

namespace {

// Called for a known player that offered_players leaves out. Under none that is FPP, and under
// when_chosen it is Light-O-Rama or FPP; default_player offers all four and does not get here.
std::string not_offered_text(config::PlayerKind kind, config::FppSupport fpp) {
  if (fpp == config::FppSupport::none)
    return "FPP runs on its own device, not on Windows \u2014 choose xSchedule, EZPlayer or Light-O-Rama";
  const std::string_view choose = "choose xSchedule or EZPlayer";
  if (kind == config::PlayerKind::Lor) return "Light-O-Rama runs on Windows only \u2014 " + std::string(choose);
  return "FPP runs on its own device, and this computer is not one \u2014 " + std::string(choose);
}

// The page shows this beside the player chooser: it names only the players
// the chooser offers on this computer, not every word the file may hold.
std::string unknown_player_text(const config::UnknownPlayer& unknown, config::FppSupport fpp) {
  const std::vector<config::PlayerKind> offered = offered_players(fpp);
  std::string list;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // Puts " or " before the last name and a comma before the earlier ones: three players read "a,
    // b or c", two read "a or b".
    if (i > 0) list += i + 1 == offered.size() ? " or " : ", ";
    list += player_word(offered[i]);
  }
  return "unknown [v2] player `" + unknown.text + "` (expected " + list + ")";
}

}  // namespace

// Checks the fields in a fixed order and stops at the first refusal, which names the field so that
// the page can place the message. Nothing is written here: the caller gets the complete list of
// edits or none, so one bad field keeps the others from being saved too.
std::expected<std::vector<config::ConfigEdit>, SettingRefusal> validate_setting(
    const SettingsBody& body, bool windows, const FolderCheck& is_folder, std::optional<config::FppSupport> fpp) {
  // Without an explicit support value the platform decides: none on Windows, default_player
  // elsewhere.
  const config::FppSupport support = fpp.value_or(windows ? config::FppSupport::none : config::FppSupport::default_player);
  using config::ConfigSection;
  std::vector<config::ConfigEdit> edits;
  if (body.player) {
    auto kind = config::parse_player_kind(*body.player);
    if (!kind)
      return std::unexpected(
          SettingRefusal{"\u201c" + *body.player + "\u201d is not a show player this connector knows", "player"});
    auto offered = offered_players(support);
    if (std::find(offered.begin(), offered.end(), *kind) == offered.end())
      return std::unexpected(SettingRefusal{not_offered_text(*kind, support), "player"});
    // The word of the parsed kind is stored, not the text as it was sent.
    edits.push_back(config::config_edit_set(ConfigSection::SectionV2, "player", player_word(*kind)));
  }
  if (body.web_port) {
    // Only the lower bound needs a test, because the field is 16 bits wide and read_u16 has
    // already refused anything above 65535.
    if (*body.web_port < 1024) return std::unexpected(SettingRefusal{"choose a port from 1024 to 65535", "web_port"});
    edits.push_back(config::config_edit_set(ConfigSection::SectionV2, "web_port", std::to_string(*body.web_port)));
  }
  if (body.log_level) {
    // Trimmed and upper-cased before the comparison, so " warn " is accepted and stored as WARN.
    // Only ASCII letters are changed.
    std::string level = core::trim_white_space(*body.log_level);
    for (char& c : level)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR")
      return std::unexpected(SettingRefusal{"the log level is DEBUG, INFO, WARN or ERROR", "log_level"});
    edits.push_back(config::config_edit_set(ConfigSection::TopLevel, "LogLevel", level));
  }
  if (body.interface) {
    std::string name = core::trim_white_space(*body.interface);
    if (name.size() > kMaxInterfaceBytes)
      return std::unexpected(SettingRefusal{"a network interface name is at most " +
                                                std::to_string(kMaxInterfaceBytes) + " bytes long",
                                            "interface"});
    // An empty name and "Default" both mean no particular interface, which the file expresses by
    // having no Interface key.
    if (name.empty() || name == "Default") {
      edits.push_back(config::config_edit_remove(ConfigSection::TopLevel, "Interface"));
    } else if (has_line_break(name)) {
      return std::unexpected(SettingRefusal{"not a network interface name", "interface"});
    } else {
      edits.push_back(config::config_edit_set(ConfigSection::TopLevel, "Interface", name));
    }
  }
  // Pairs each key with a pointer to its field so that the three folders share one set of checks.
  // The key serves both as the name in the file and as the field named in a refusal.
  const std::pair<std::string_view, const std::optional<std::string>*> folders[] = {
      {"media_dir", &body.media_dir}, {"videos_dir", &body.videos_dir}, {"show_dir", &body.show_dir}};
  for (const auto& [key, value] : folders) {
    if (!*value) continue;
    std::string folder = normalize_folder(**value);
    if (folder.size() > kMaxFolderPathBytes)
      return std::unexpected(SettingRefusal{
          "a folder path is at most " + std::to_string(kMaxFolderPathBytes) + " bytes long", std::string(key)});
    // Sent but empty removes the key, while a field that was not sent was skipped above and leaves
    // the key alone.
    if (folder.empty()) {
      edits.push_back(config::config_edit_remove(ConfigSection::SectionV2, key));
      continue;
    }
    if (has_line_break(folder) || !is_full_folder_path(folder, windows))
      return std::unexpected(
          SettingRefusal{"use a full folder path, like " + std::string(example_folder(windows)), std::string(key)});
    // Asked last, once the text is known to be a full path. A relative one would be looked up from
    // the process's current directory and could match by accident.
    if (!is_folder(std::filesystem::path(folder)))
      return std::unexpected(SettingRefusal{folder + " is not a folder on this computer", std::string(key)});
    edits.push_back(config::config_edit_set(ConfigSection::SectionV2, key, folder));
  }
  return edits;
}

// Answers with the file's settings next to the state of the running process, so player and
// running_player, or web_port and web_port_in_use, may differ until a restart. Members are
// appended in name order, with the optional ones in their place.
Response get_settings_handler(const WebState& state) {
  if (!state.context) return error_json(404, kNoSettings);
  const WebContext& context = *state.context;
  config::ConnectorConfig file;
  wire::Object out;
  if (auto read = config::read_config(state.config_path)) {
    file = std::move(*read);
  } else {
    // A file that does not exist yet is a normal state and is not reported. Other read errors go
    // out as config_error, and the reply is still built from the default configuration in `file`.
    const auto* io = std::get_if<config::warning::Read>(&read.error());
    if (io == nullptr || io->error != std::errc::no_such_file_or_directory)
      out.push_back({"config_error", wire::Value(config::display_config_warning(read.error()))});
  }
  wire::Array detected;
  for (config::PlayerKind kind : context.detected) detected.push_back(wire::Value(player_word(kind)));
  wire::Array players;
  for (config::PlayerKind kind : offered_players(fpp_of(context))) {
    const bool found = std::find(context.detected.begin(), context.detected.end(), kind) != context.detected.end();
    players.push_back(object({{"detected", wire::Value(found)},
                              {"label", wire::Value(kPlayerLabels[static_cast<std::size_t>(kind)])},
                              {"value", wire::Value(player_word(kind))}}));
  }
  // For an unknown player text, default_player support gives player FPP plus player_unknown. Other
  // support gives a null player with both player_error and player_unknown set.
  std::optional<config::PlayerKind> player;
  std::optional<std::string> player_error;
  std::optional<std::string> player_unknown;
  if (auto p = running_player_of(file, fpp_of(context))) {
    player = *p;
  } else {
    // Away from an FPP box a player the connector does not know runs
    // nothing: the page says so (the value as written, in its own words)
    // and asks for the choice.
    player_error = unknown_player_text(p.error(), fpp_of(context));
  }
  // The value as written, also where it runs FPP: the page names the typo.
  if (auto configured = config::configured_player(file, fpp_of(context)); !configured)
    player_unknown = configured.error().text;
  const std::uint16_t in_use = context.page_port ? context.page_port->load() : 0;
  out.push_back({"detected", wire::Value(std::move(detected))});
  out.push_back({"interface", file.Interface ? wire::Value(*file.Interface) : wire::Value(nullptr)});
  out.push_back({"log_level", wire::Value(file.LogLevel.value_or("INFO"))});
  out.push_back({"media_dir", optional_path(file.media_dir)});
  out.push_back({"platform", wire::Value(context.windows ? "windows" : "linux")});
  out.push_back({"player", player ? wire::Value(player_word(*player)) : wire::Value(nullptr)});
  if (player_error) out.push_back({"player_error", wire::Value(*player_error)});
  if (player_unknown) out.push_back({"player_unknown", wire::Value(*player_unknown)});
  out.push_back({"players", wire::Value(std::move(players))});
  out.push_back({"restart_available", wire::Value(static_cast<bool>(context.restart_hook))});
  out.push_back({"restart_required", wire::Value(needs_restart(context, file))});
  out.push_back({"running_player", context.startup.player ? wire::Value(player_word(*context.startup.player))
                                                          : wire::Value(nullptr)});
  out.push_back({"show_dir", optional_path(file.show_dir)});
  out.push_back({"show_dir_default",
                 context.show_dir_default ? wire::Value(*context.show_dir_default) : wire::Value(nullptr)});
  out.push_back({"videos_dir", optional_path(file.videos_dir)});
  out.push_back({"web_port", wire::Value(wire::Number::from_u64(file.web_port.value_or(kDefaultWebPort)))});
  out.push_back({"web_port_in_use", in_use != 0 ? wire::Value(wire::Number::from_u64(in_use)) : wire::Value(nullptr)});
  return json_response(200, wire::Value(std::move(out)));
}

// Works in stages: shape of the body, validation, port check, writing, then reading the file back.
// The file is not changed before the first three have passed.
Response save_settings_handler(const Request& request, const WebState& state) {
  auto json = read_json_body(request);
  if (!json) return std::move(json.error());
  auto body = read_settings_body(*json);
  if (!body) return body_shape_refusal(body.error());
  if (!state.context) return error_json(404, kNoSettings);
  const WebContext& context = *state.context;
  auto edits = validate_setting(*body, context.windows, folder_exists, fpp_of(context));
  if (!edits)
    return json_response(422, object({{"field", wire::Value(edits.error().field)},
                                      {"message", wire::Value(edits.error().message)}}));
  const std::uint16_t in_use = context.page_port ? context.page_port->load() : 0;
  // The port the page itself is served on is not probed, since this process holds it and the probe
  // would find it taken. Saving the form with an unchanged port therefore works.
  if (body->web_port && *body->web_port != in_use) {
    const bool free = state.port_available ? state.port_available(*body->web_port) : web_port_available(*body->web_port);
    if (!free)
      return json_response(
          422, object({{"field", wire::Value("web_port")},
                       {"message", wire::Value("port " + std::to_string(*body->web_port) +
                                               " is already in use by another program")}}));
  }
  // An empty list still reads the file: a malformed one is reported.
  std::expected<void, config::ConfigWarning> saved;
  if (!edits->empty()) {
    saved = config::update_config_file(state.config_path, *edits, page_save_options(state));
  } else if (auto current = config::read_config(state.config_path);
             !current && config_save_reply(state.config_path, current.error()).first != 500) {
    saved = std::unexpected(current.error());
  }
  if (!saved) {
    auto [status, text] = config_save_reply(state.config_path, saved.error());
    return message_response(text, status);
  }
  std::string keys;
  for (const config::ConfigEdit& e : *edits) keys += (keys.empty() ? "" : ", ") + e.key;
  // Logs the names of the changed keys, not their values. state.saves is used without a test and
  // must be set.
  state.saves->info(kSettingsTarget, "settings saved via web UI", "", {{"keys", keys}});
  // The answer is worked out from the file as it now stands, because the request may name only
  // some settings. If this read fails the reply is 500, although the edits may already be in the
  // file.
  auto reread = config::read_config(state.config_path);
  if (!reread) return message_response(config::display_config_warning(reread.error()), 500);
  return json_response(200, object({{"restart_required", wire::Value(needs_restart(context, *reread))},
                                    {"status", wire::Value("success")}}));
}

Response restart_handler(const Request& request, const WebState& state) {
  // Nothing from the body is used, but a request that read_json_body refuses does not reach the
  // hook.
  auto json = read_json_body(request);
  if (!json) return std::move(json.error());
  if (!state.context || !state.context->restart_hook) return error_json(404, "this connector cannot restart itself");
  log::info(kSettingsTarget, "restart requested from the web UI");
  // The hook runs before the reply is built, so it has to return, and leave the process running
  // long enough, for the 202 to be sent.
  state.context->restart_hook();
  return json_response(202, object({{"restarting", wire::Value(true)}}));
}

}  // namespace lw::webui
