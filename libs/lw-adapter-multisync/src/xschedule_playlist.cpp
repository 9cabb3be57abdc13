/*
 * Reads xSchedule's playlists from a show folder and turns their steps into media names and files.
 * The XML is scanned tag by tag, keeping just the playlist, label and items of each step. The two
 * collect functions then work on base names without touching the disk, while resolve_audio_steps
 * looks the files up through one ShowPathSearch and lists the media it finds. The white-space
 * tests expect valid UTF-8, so the file's bytes are repaired before they are parsed.
 */
#include "lw/multisync/xschedule_playlist.hpp"

#include <charconv>
#include <functional>

#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/media/media_file.hpp"
#include "lw/multisync/show_paths.hpp"
#include "lw/core/read_only_file.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlaylistTarget = "lw_adapter_multisync::xschedule_playlist";

// Bytes of the Unicode White_Space code point starting at `i` (valid UTF-8),
// or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Past the end this gives 0, which matches none of the cases below, so the tests need no length
  // checks of their own.
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = byte(0);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;                    // U+0085, U+00A0
  if (c == 0xe1 && byte(1) == 0x9a && byte(2) == 0x80) return 3;                     // U+1680
  if (c == 0xe2 && byte(1) == 0x80 && (byte(2) >= 0x80 && byte(2) <= 0x8a)) return 3;  // U+2000..U+200A
  // U+2028, U+2029 and U+202F.
  if (c == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9 || byte(2) == 0xaf)) return 3;
  if (c == 0xe2 && byte(1) == 0x81 && byte(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view drop_leading_white_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

bool is_blank(std::string_view s) { return drop_leading_white_space(s).empty(); }

// A character reference's code point: "#x41", "#X+41", "#65", "#+65".
std::optional<char32_t> character_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.front() == 'x' || digits.front() == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  // from_chars accepts no plus sign, so one is dropped here; a second one, as in "#++65", reaches
  // it and makes the reference invalid.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // "#65z" stops before the end of the digits and a number beyond 32 bits sets ec; both are
  // refused, and the caller keeps the text as written.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Surrogates and values above U+10FFFF have no valid UTF-8 form; append_utf8 relies on their
  // being refused here.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return char32_t(value);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    // For U+00E9, 0xE9 >> 6 is 3 and gives 0xC3, and 0xE9 & 0x3F is 0x29 and gives 0xA9.
    out += char(0xc0 | (c >> 6));
    out += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += char(0xe0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  } else {
    out += char(0xf0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3f));
    out += char(0x80 | ((c >> 6) & 0x3f));
    out += char(0x80 | (c & 0x3f));
  }
}

// One pass from left to right: a decoded entity is never decoded again.
std::string decode_value(std::string_view value) {
  if (value.find('&') == std::string_view::npos) return std::string(value);
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '&') {
      out += value[i++];
      continue;
    }
    const std::size_t semi = value.find(';', i + 1);
    if (semi == std::string_view::npos) {
      out += value[i++];
      continue;
    }
    const std::string_view name = value.substr(i + 1, semi - i - 1);
    std::optional<char32_t> c;
    if (name == "lt") c = U'<';
    else if (name == "gt") c = U'>';
    else if (name == "amp") c = U'&';
    else if (name == "quot") c = U'"';
    else if (name == "apos") c = U'\'';
    else c = character_reference(name);
    // In "a & b &lt; c" the first ampersand pairs with the semicolon of "&lt;" and names nothing
    // known. Copying only that ampersand lets the real entity behind it still be decoded.
    if (!c) {
      out += value[i++];  // the rest of the would-be entity is copied as text
      continue;
    }
    append_utf8(out, *c);
    // Continues behind the semicolon, so "&amp;lt;" becomes "&lt;" and not "<".
    i = semi + 1;
  }
  return out;
}

std::optional<std::string> non_blank(std::optional<std::string> value) {
  // An attribute that is present but blank is treated like a missing one.
  if (value && is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::size_t StepKeyHash::operator()(const std::pair<std::string, std::string>& k) const noexcept {
  // The golden ratio's fraction at the width of size_t (32 bits on armhf).
  constexpr std::size_t kGolden = sizeof(std::size_t) >= 8 ? std::size_t(0x9e3779b97f4a7c15ull) : std::size_t(0x9e3779b9u);
  const std::size_t a = std::hash<std::string>{}(k.first);
  // The shifted bits of the first hash make the order of the two strings count, so a swapped pair
  // generally lands elsewhere.
  return a ^ (std::hash<std::string>{}(k.second) + kGolden + (a << 6) + (a >> 2));
}

std::optional<std::string> decode_xml_attribute(std::string_view attributes, std::string_view name) {
  std::string_view rest = attributes;
  for (;;) {
    rest = drop_leading_white_space(rest);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = core::trim_white_space(rest.substr(0, eq));
    rest = drop_leading_white_space(rest.substr(eq + 1));
    // A value without quotes ends the search, so attributes behind it are not found even if they
    // are well formed.
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
    const std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    // The closing quote is looked for in the raw text and decoding comes after, so a &quot; inside
    // the value does not end it. The first attribute of that name wins.
    if (key == name) return decode_value(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  }
}

std::vector<XScheduleStep> parse_xschedule_xml(std::string_view text) {
  std::vector<XScheduleStep> result;
  // Set between the tags of a PlayList; steps met while it is empty are ignored.
  std::optional<std::string> playlist;
  std::optional<XScheduleStep> step;
  bool first_item_seen = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = text.substr(lt);
    // Searching from the "<" itself, as xSchedule's own reader would not:
    // "<!-->" is a whole comment here.
    std::string_view terminator;
    // The two longer openings must be tested before "<!", which they also start with; otherwise a
    // comment would end at the first ">" inside it.
    if (rest.starts_with("<!--")) terminator = "-->";
    else if (rest.starts_with("<![CDATA[")) terminator = "]]>";
    else if (rest.starts_with("<?")) terminator = "?>";
    else if (rest.starts_with("<!")) terminator = ">";
    if (!terminator.empty()) {
      const std::size_t end = text.find(terminator, lt);
      // An unfinished construct ends the parse, and the steps completed before it are still
      // returned.
      if (end == std::string_view::npos) break;
      pos = end + terminator.size();
      continue;
    }

    std::size_t i = lt + 1;
    // Tracks the open quote, so the ">" in Name="a>b" does not end the tag.
    char quote = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= text.size()) break;
    const std::string_view inner = text.substr(lt + 1, i - lt - 1);
    pos = i + 1;

    enum class Kind { open, close, self } kind = Kind::open;
    std::string_view body = inner;
    if (inner.starts_with('/')) {
      kind = Kind::close;
      body.remove_prefix(1);
    } else if (inner.ends_with('/')) {
      // Only a slash right before the ">" counts; a value ending in a slash still has its quote
      // behind it.
      kind = Kind::self;
      body.remove_suffix(1);
    }
    std::size_t name_end = 0;
    while (name_end < body.size() && white_space_at(body, name_end) == 0) ++name_end;
    const std::string_view name = body.substr(0, name_end);
    const std::string_view attributes = body.substr(name_end);
    if (name.empty()) continue;

    // An unnamed step takes its label from its first item. This runs before the tag is handled
    // below, and each tag starting with PLI counts, even one that adds no item.
    if (step && !first_item_seen && kind != Kind::close && name.starts_with("PLI")) {
      first_item_seen = true;
      if (step->label.empty()) {
        if (name == "PLIAudio") {
          std::string base = base_file_name(decode_xml_attribute(attributes, "AudioFile").value_or(""));
          const std::size_t dot = base.rfind('.');
          // Song.mp3 becomes Song, while a name whose only dot is in front, such as .mp3, stays
          // whole.
          if (dot != std::string::npos && dot != 0) base.resize(dot);
          step->label = base.empty() ? "Audio" : base;
        } else {
          step->label = non_blank(decode_xml_attribute(attributes, "Name")).value_or("<unnamed>");
        }
      }
    }

    if (name == "PlayList") {
      if (kind == Kind::open) playlist = decode_xml_attribute(attributes, "Name").value_or("");
      else if (kind == Kind::close) playlist.reset();
    } else if (name == "PlayListStep") {
      if (kind == Kind::open) {
        // A step still open here was not closed and is dropped with its items.
        step.reset();
        if (playlist) {
          step = XScheduleStep{*playlist, decode_xml_attribute(attributes, "Name").value_or(""), {}};
          first_item_seen = false;
        }
      } else if (kind == Kind::close && step) {
        // A step without usable items is left out, so a returned step has at least one.
        if (!step->items.empty()) {
          if (step->label.empty()) step->label = "<unnamed>";
          result.push_back(std::move(*step));
        }
        step.reset();
      }
    } else if (kind != Kind::close && step && (name == "PLIFSEQ" || name == "PLIFSEQVideo")) {
      // Without an FSEQFile there is no item; a blank AudioFile becomes nullopt, which means no
      // override.
      if (auto fseq = non_blank(decode_xml_attribute(attributes, "FSEQFile")))
        step->items.emplace_back(
            XScheduleSequence{std::move(*fseq), non_blank(decode_xml_attribute(attributes, "AudioFile"))});
    } else if (kind != Kind::close && step && name == "PLIAudio") {
      if (auto audio = non_blank(decode_xml_attribute(attributes, "AudioFile")))
        step->items.emplace_back(XScheduleAudio{std::move(*audio)});
    }
  }
  return result;
}

std::optional<std::vector<XScheduleStep>> read_xschedule_playlists(const fs::path& show_folder) {
  const fs::path file = show_folder / "xlights.xschedule";
  auto opened = core::ReadOnlyFile::open(file);
  std::expected<std::string, core::FileError> bytes =
      opened ? opened->read_all(kMaxPlaylistFileBytes) : std::unexpected(opened.error());
  if (!bytes) {
    // No file is normal: xSchedule not set up, or another player's show.
    if (bytes.error().code != std::errc::no_such_file_or_directory)
      log::warn(kPlaylistTarget, "unable to read xSchedule's playlists",
                {{"file", media::path_text(file)}, {"error", bytes.error().text}});
    return std::nullopt;
  }
  // An empty list means a readable file without usable steps, whereas nullopt means the file could
  // not be read.
  return parse_xschedule_xml(core::to_valid_utf8(*bytes));
}

AudioOnlySteps collect_audio_only_steps(std::span<const XScheduleStep> steps) {
  AudioOnlySteps out;
  for (const XScheduleStep& step : steps) {
    // An empty step would otherwise pass as audio only, and front() below needs an item.
    if (step.items.empty()) continue;
    bool audio_only = true;
    for (const XScheduleItem& item : step.items) audio_only = audio_only && std::holds_alternative<XScheduleAudio>(item);
    if (!audio_only) continue;
    std::string name = base_file_name(std::get<XScheduleAudio>(step.items.front()).audio_file);
    if (name.empty()) continue;
    // The name comes from the step's first item. When two steps share playlist and label, the
    // earlier one stays.
    out.try_emplace({step.playlist, step.label}, std::move(name));
  }
  return out;
}

AudioOverrides collect_audio_overrides(std::span<const XScheduleStep> steps) {
  AudioOverrides out;
  for (const XScheduleStep& step : steps)
    for (const XScheduleItem& item : step.items) {
      const auto* seq = std::get_if<XScheduleSequence>(&item);
      if (!seq || !seq->audio_file) continue;
      std::string fseq = base_file_name(seq->fseq_file);
      std::string audio = base_file_name(*seq->audio_file);
      // Keyed by base name, so Show1/a.fseq and Show2/a.fseq share one entry and the first
      // override met is kept.
      if (!fseq.empty() && !audio.empty()) out.try_emplace(std::move(fseq), std::move(audio));
    }
  return out;
}

ShowMediaList resolve_audio_steps(std::span<const XScheduleStep> steps, const std::optional<fs::path>& show_folder,
                                  std::span<const fs::path> media_folders, const ShowIndexSettings& settings) {
  // One search serves all steps, so a file used by several steps is looked up once and relocations
  // gather for a single report.
  ShowPathSearch search = new_show_path_search(show_folder, settings);
  set_search_media_folders(search, {media_folders.begin(), media_folders.end()});
  ShowMediaList out;
  for (const XScheduleStep& step : steps)
    for (const XScheduleItem& item : step.items) {
      std::optional<fs::path> found;
      if (const auto* audio = std::get_if<XScheduleAudio>(&item)) {
        found = relocate_show_files(search, audio->audio_file);
        // A playlist may name any file: only media files are listed.
        if (found && !media::is_media_file(*found)) found.reset();
        if (!found) log::debug(kPlaylistTarget, "audio step's file not found; skipping", {{"audio", audio->audio_file}});
      } else {
        const auto& seq = std::get<XScheduleSequence>(item);
        // Gives the override's file when one is set, else the media named inside the fseq.
        found = resolve_fseq_entry(search, seq.fseq_file, seq.audio_file);
      }
      if (!found) continue;
      if (std::optional<std::string> name = media::file_name_text(*found))
        add_show_media(out, std::move(*name), std::move(*found));
    }
  // Must come after the loop, when the set of relocations is complete; the label keeps this scan's
  // memory apart from that of other scans.
  report_relocations(search, "playlists");
  return out;
}

}  // namespace lw::multisync
