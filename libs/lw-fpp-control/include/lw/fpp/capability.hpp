#pragma once
// Which of fppd's features the directives can rely on: one probe attempt
// asks fppd (and the plugin's pending-insert mirror) and the answers become a
// CapabilityRecord. The caller owns the retry schedule; the attempt fails only
// when fppd could not be read at all (any failure of /system/info, a
// transient one of /commands or /fppd/status). Every other shortfall turns a
// capability off instead. Logs to target "lw_fpp_control::capability".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/fpp/client.hpp"
#include "lw/fpp/records.hpp"
#include "lw/wire/write.hpp"

namespace lw::fpp {

// Also the `capabilities` of the service's connector status: the same record
// and the same JSON form.
struct CapabilityRecord {
  std::string fpp_version;
  bool insert_range_commands = false;
  bool status_sequence_identity = false;
  bool queue_item_removal = false;
  bool pending_insert_introspection = false;
  bool pending_insert_cancel = false;
  std::optional<std::int64_t> insert_index_limit;
  friend bool operator==(const CapabilityRecord&, const CapabilityRecord&) = default;
};

// The record as a JSON object, members in field order, the limit left out
// when absent.
std::string to_json(const CapabilityRecord& record);
// The same object, written into a larger message.
void write_json(wire::Writer& w, const CapabilityRecord& record);

// What pending inserts can be observed with: fppd's own /playlists/pending,
// the plugin's mirror, or nothing. Logged as "Stock", "Plugin", "None".
enum class PendingInsertSource : std::uint8_t { stock, plugin, none };
std::string_view source_name(PendingInsertSource source) noexcept;

// The plugin's mirror of the pending insert, read when fppd has none.
inline constexpr std::string_view kPluginPendingInsertPath = "/plugin-apis/Lumenweft/pending-insert";

// Whether a mirror text parses; the directive shell owns its format.
using MirrorParser = std::function<bool(std::string_view text)>;

// Pure; never fails. `status_keys` are the top-level keys of fppd's status
// object, or nothing when it was not read.
CapabilityRecord build_capability_record(const FppSystemInfo& info, const std::vector<FppCommand>& commands,
                                         const std::optional<std::vector<std::string>>& status_keys,
                                         bool stock_pending_insert, bool delete_allowed, bool mirror_readable);

// One attempt. Logs "pending-insert introspection probed" (info) with
// `stock_pending_insert` and `mirror_source`.
[[nodiscard]] boost::asio::awaitable<FppResult<CapabilityRecord>> probe_fpp_capability(FppClientPtr client,
                                                                        MirrorParser mirror_parser);

}  // namespace lw::fpp
