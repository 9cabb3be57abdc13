/*
 * Keeps the local switch that turns viewer control off, as a small JSON file mirrored by a
 * DisableCell in memory. Loading reads the file, parses it into a LocalDisable and falls back to
 * the default value on failure, so the caller gets a usable cell either way. Later changes go
 * through save_local_disable, which compares against the cell, writes the file and then updates
 * the cell.
 */
#include "lw/fpp/disable.hpp"

#include "lw/log/log.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"
#include "state_file.hpp"

namespace lw::fpp {
namespace {

constexpr std::string_view kDisableLogTarget = "lw_fpp_control::disable";
constexpr wire::ParseLimits kDisableFileLimits{.max_bytes = 64u << 10, .max_elements = 64};

// The id as the log line shows an optional: None or Some("id").
std::string optional_id_text(const std::optional<std::string>& id) {
  if (!id) return "None";
  return "Some(\"" + *id + "\")";
}

}  // namespace

std::string local_disable_json(const LocalDisable& value) {
  wire::Writer w;
  w.begin_object();
  w.member("disabled", value.disabled);
  w.member("preserved_directive_id", value.preserved_directive_id);
  w.end_object();
  return w.take();
}

wire::ReadResult<LocalDisable> read_local_disable(const wire::Value& v) {
  LocalDisable out;
  auto r = wire::RecordReader("LocalDisable")
               .defaulted("disabled", out.disabled)
               .optional("preserved_directive_id", out.preserved_directive_id)
               .array_form(0)
               .read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

wire::ReadResult<LocalDisable> parse_local_disable(std::string_view text) {
  auto value = wire::parse(text, kDisableFileLimits);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_local_disable(*value);
}

// A missing file is the normal case and is silent, while an unreadable or malformed one is logged.
// Both leave the default value in the cell, with the path set so that a later save knows where to
// write.
DisableCell load_local_disable(const std::filesystem::path& path) {
  DisableCell cell{.path = path, .value = {}};
  auto text = detail::read_state_file(path, kDisableFileLimits.max_bytes);
  if (!text) {
    if (!detail::is_missing(text.error()))
      log::warn(kDisableLogTarget, "local_disable.json is unreadable; viewer control stays enabled",
                {{"path", path.string()}, {"error", text.error().message()}});
    return cell;
  }
  auto parsed = parse_local_disable(*text);
  if (!parsed) {
    const std::string problem = parsed.error().text();
    log::warn(kDisableLogTarget, "local_disable.json is unreadable; viewer control stays enabled",
              {{"path", path.string()}, {"error", problem}});
    return cell;
  }
  cell.value = std::move(*parsed);
  if (cell.value.disabled) {
    const std::string preserved = optional_id_text(cell.value.preserved_directive_id);
    log::warn(kDisableLogTarget, "viewer control is LOCALLY DISABLED (§13.5); reversible only at the display",
              {{"preserved", preserved}});
  }
  return cell;
}

// The result is false when nothing changed and no write took place, true after a write, or the
// write error.
std::expected<bool, std::error_code> save_local_disable(DisableCell& cell, const LocalDisable& next) {
  if (next == cell.value) return false;
  if (std::error_code ec = detail::write_state_file(cell.path, local_disable_json(next)))
    return std::unexpected(ec);
  // Memory follows the file: after a failed write the cell keeps its old value, so the same call
  // can be repeated and is not mistaken for no change.
  cell.value = next;
  return true;
}

LocalDisable engaged_local_disable(std::optional<std::string_view> preserved_directive_id) {
  LocalDisable out{.disabled = true, .preserved_directive_id = std::nullopt};
  // An empty id counts as no id, so the file holds either real text or nothing.
  if (preserved_directive_id && !preserved_directive_id->empty())
    out.preserved_directive_id = std::string(*preserved_directive_id);
  return out;
}

std::expected<bool, std::error_code> record_preserved_directive(
    DisableCell& cell, std::optional<std::string_view> preserved_directive_id) {
  // Without an engaged disable there is nothing to attach the id to. When engaged, the new id
  // replaces the old one, and passing none clears it.
  if (!cell.value.disabled) return false;
  return save_local_disable(cell, engaged_local_disable(preserved_directive_id));
}

}  // namespace lw::fpp
