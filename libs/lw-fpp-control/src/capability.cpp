/*
 * Finds out what the FPP daemon at the other end supports and reports it as a CapabilityRecord,
 * which can also be written as JSON. probe_fpp_capability sends its requests one after another,
 * then hands the answers to build_capability_record, which does no I/O and makes the decisions. A
 * failed system info read ends the probe. A failed command list or status read ends it only when
 * the error is transient; otherwise the features that depend on it count as absent.
 */
#include "lw/fpp/capability.hpp"

#include "lw/log/log.hpp"
#include "lw/wire/write.hpp"

namespace lw::fpp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCapabilityTarget = "lw_fpp_control::capability";

const FppCommand* first_command(const std::vector<FppCommand>& commands, std::string_view name) {
  for (const FppCommand& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

const FppCommandArg* first_arg(const FppCommand& command, std::string_view name) {
  for (const FppCommandArg& a : command.args)
    if (a.name == name) return &a;
  return nullptr;
}

// A null command means no range support, so the result of first_command can be passed in
// unchecked. Both arguments must exist and have the exact type text "int".
bool takes_int_range(const FppCommand* command) {
  if (command == nullptr) return false;
  const FppCommandArg* start = first_arg(*command, "startItem");
  const FppCommandArg* end = first_arg(*command, "endItem");
  return start != nullptr && end != nullptr && start->type == "int" && end->type == "int";
}

}  // namespace

void write_json(wire::Writer& w, const CapabilityRecord& r) {
  w.begin_object();
  w.member("fpp_version", r.fpp_version);
  w.member("insert_range_commands", r.insert_range_commands);
  w.member("status_sequence_identity", r.status_sequence_identity);
  w.member("queue_item_removal", r.queue_item_removal);
  w.member("pending_insert_introspection", r.pending_insert_introspection);
  w.member("pending_insert_cancel", r.pending_insert_cancel);
  w.member("insert_index_limit", r.insert_index_limit);
  w.end_object();
}

std::string to_json(const CapabilityRecord& r) {
  wire::Writer w;
  write_json(w, r);
  return w.take();
}

std::string_view source_name(PendingInsertSource source) noexcept {
  switch (source) {
    case PendingInsertSource::stock:
      return "Stock";
    case PendingInsertSource::plugin:
      return "Plugin";
    case PendingInsertSource::none:
      break;
  }
  return "None";
}

CapabilityRecord build_capability_record(const FppSystemInfo& info, const std::vector<FppCommand>& commands,
                                         const std::optional<std::vector<std::string>>& status_keys,
                                         bool stock_pending_insert, bool delete_allowed, bool mirror_readable) {
  CapabilityRecord r;
  r.fpp_version = info.version;
  const FppCommand* after = first_command(commands, "Insert Playlist After Current");
  const FppCommand* immediate = first_command(commands, "Insert Playlist Immediate");
  // One flag covers both insert commands, so an FPP that takes a range in only one of them reports
  // false.
  r.insert_range_commands = takes_int_range(after) && takes_int_range(immediate);
  if (status_keys) {
    for (const std::string& key : *status_keys)
      if (key == "current_sequence") r.status_sequence_identity = true;
  }
  if (after != nullptr) {
    // FPP declares 100 as the maximum when it sets no real limit.
    const FppCommandArg* start = first_arg(*after, "startItem");
    // A declared maximum of 50 is kept as the limit, while 100, a negative value or no maximum
    // leaves the field untouched.
    if (start != nullptr && start->max && *start->max >= 0 && *start->max != 100) r.insert_index_limit = start->max;
  }
  r.pending_insert_introspection = stock_pending_insert || mirror_readable;
  r.queue_item_removal = delete_allowed;
  r.pending_insert_cancel = delete_allowed;
  return r;
}

asio::awaitable<FppResult<CapabilityRecord>> probe_fpp_capability(FppClientPtr client, MirrorParser mirror_parser) {
  FppResult<FppSystemInfo> info = co_await read_fpp_system_info(client);
  if (!info) co_return std::unexpected(std::move(info.error()));

  std::vector<FppCommand> commands;
  FppResult<std::vector<FppCommand>> listed = co_await read_fpp_commands(client);
  if (listed) {
    commands = std::move(*listed);
  } else if (listed.error().is_transient()) {
    // A passing outage must not be recorded as a missing feature, so it ends the probe. A lasting
    // refusal such as a 404 falls through with an empty command list.
    co_return std::unexpected(std::move(listed.error()));
  }

  std::optional<std::vector<std::string>> status_keys;
  FppResult<wire::Value> status = co_await read_fppd_status(client, std::nullopt);
  if (status) {
    // Created before the loop so that a status object without members still gives a present, empty
    // list.
    status_keys.emplace();
    for (const wire::Member& m : status->as_object()) status_keys->push_back(m.name);
  } else if (status.error().is_transient()) {
    co_return std::unexpected(std::move(status.error()));
  }

  // This call returns no error: a failed request shows up as false flags.
  const PendingPlaylistProbe pending = co_await probe_pending_playlist(client);
  PendingInsertSource source = PendingInsertSource::none;
  if (pending.stock_pending_insert) {
    source = PendingInsertSource::stock;
  } else {
    std::string mirror_path(kPluginPendingInsertPath);
    FppResult<std::string> mirror = co_await fetch_fpp_text(client, mirror_path);
    // The mirror is a fallback, asked only when the stock endpoint did not answer. A fetch error,
    // an absent parser or a text the parser rejects all leave the source at none.
    if (mirror && mirror_parser && mirror_parser(*mirror)) source = PendingInsertSource::plugin;
  }
  log::info(kCapabilityTarget, "pending-insert introspection probed",
            {{"stock_pending_insert", pending.stock_pending_insert}, {"mirror_source", source_name(source)}});
  co_return build_capability_record(*info, commands, status_keys, pending.stock_pending_insert,
                                    pending.delete_allowed, source == PendingInsertSource::plugin);
}

}  // namespace lw::fpp
