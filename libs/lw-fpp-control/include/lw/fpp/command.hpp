#pragma once
// The insert: one item of the interactive pool put into fppd's running
// playlist by a POST of "Insert Playlist After Current" or "Insert Playlist
// Immediate" to /command.
//
// An insert is never posted twice for one directive by this code: a failed
// attempt is repeated only when the request surely never reached fppd
// (connection refused, unreachable). After a time-out or a lost answer fppd
// may have carried the insert out, so the error goes back to the caller,
// which must look at the pending-insert mirror before it posts again.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/fpp/client.hpp"

namespace lw::fpp {

enum class InsertMode : std::uint8_t { after_current, immediate };

// {"command": by mode, "args": [playlist, N, N, "false"]} with N the 1-based
// position (index + 1, unsigned 64-bit) in decimal.
FppCommandRequest build_insert_command(InsertMode mode, std::string playlist_name, std::uint64_t index);

// The compact JSON body: "command" first, then "args".
inline std::string serialize_fpp_command(const FppCommandRequest& request) { return to_json(request); }

// The service time in milliseconds (the shell's clock hook).
using NowMsHook = std::function<std::int64_t()>;

inline constexpr std::chrono::milliseconds kInsertRetryPause{250};

// Posts the insert (2 s per attempt). A 2xx answer is success, its body
// unread; any other status fails at once. A request that surely never left is
// tried again every 250 ms until a failure is seen at or after now + window
// (the first attempt is always made), each retry announced by a warn line.
// Any other transport failure (time-out, lost answer) ends at once with its
// error: FppError::never_sent() is false for it.
[[nodiscard]] boost::asio::awaitable<FppResult<void>> post_insert_command(FppClientPtr client, NowMsHook now_ms,
                                                            std::string directive_id, FppCommandRequest request,
                                                            std::uint64_t window_ms);

}  // namespace lw::fpp
