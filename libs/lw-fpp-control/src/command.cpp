/*
 * Builds the FPP command that inserts one playlist item and posts it, repeating the post within a
 * time window while the request has demonstrably not reached the daemon.
 */
#include "lw/fpp/command.hpp"

#include <climits>
#include <utility>

#include "lw/log/log.hpp"
#include "shell_log_target.hpp"

namespace lw::fpp {

namespace asio = boost::asio;

FppCommandRequest build_insert_command(InsertMode mode, std::string playlist_name, std::uint64_t index) {
  // FPP is given a position one higher than the index, and the same one as start and end, so that
  // a single item is inserted: index 4 gives "5" and "5".
  const std::string position = std::to_string(index + 1);
  FppCommandRequest out;
  out.command = mode == InsertMode::after_current ? "Insert Playlist After Current" : "Insert Playlist Immediate";
  out.args = {std::move(playlist_name), position, position, "false"};
  return out;
}

asio::awaitable<FppResult<void>> post_insert_command(FppClientPtr client, NowMsHook now_ms, std::string directive_id,
                                                     FppCommandRequest request, std::uint64_t window_ms) {
  const std::int64_t start = now_ms();
  // Limits the window to what still fits in an int64, so a huge window_ms ends at INT64_MAX
  // instead of overflowing.
  const std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX - (start < 0 ? 0 : start));
  const std::int64_t deadline = start + static_cast<std::int64_t>(window_ms < room ? window_ms : room);
  for (;;) {
    auto attempt = post_fpp_command(client, request);
    FppResult<std::string> answer = co_await std::move(attempt);
    if (answer) co_return FppResult<void>{};
    // Only an error from before sending may be retried; after a timeout or an error status a
    // second post could insert the item twice. The deadline is checked after each attempt, so at
    // least one is made even with a window of zero.
    if (!answer.error().never_sent() || now_ms() >= deadline) co_return std::unexpected(std::move(answer.error()));
    const std::string error_text = answer.error().text();
    log::warn(kShellLogTarget, "insert POST failed on transport; retrying inside the tail window",
              {{"directive_id", directive_id}, {"error", error_text}});
    auto pause = client->time().sleep_for(kInsertRetryPause);
    co_await std::move(pause);
  }
}

}  // namespace lw::fpp
