#pragma once
// Follows xSchedule's web API twice a second for what its sync packets
// cannot tell: a pause against a stop, and the playlist steps that play audio
// without a sequence. Each answer becomes a FollowerReport for the MultiSync
// adapter. Log target "lumenweft_connector::xschedule_status"; messages begin
// with "xschedule: ".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/multisync/machine.hpp"
#include "lw/multisync/xschedule_playlist.hpp"

namespace lw::app {

enum class XschedulePlayState { Playing, Paused, Idle };

// One "GetPlayingStatus" answer that xSchedule gave.
struct XscheduleStatus {
  XschedulePlayState state = XschedulePlayState::Idle;
  std::optional<double> position_ms;  // never for Idle
  std::optional<std::string> playlist;
  std::optional<std::string> step;

  friend bool operator==(const XscheduleStatus&, const XscheduleStatus&) = default;
};
// xSchedule asks for its web password.
struct XscheduleNotLoggedIn {
  friend bool operator==(const XscheduleNotLoggedIn&, const XscheduleNotLoggedIn&) = default;
};
// The answer does not come from xSchedule.
struct XscheduleUnrecognised {
  friend bool operator==(const XscheduleUnrecognised&, const XscheduleUnrecognised&) = default;
};
using PlayingStatus = std::variant<XscheduleStatus, XscheduleNotLoggedIn, XscheduleUnrecognised>;

// The text after `"key":"` up to the next double quote, without unescaping;
// nothing when the pattern or the closing quote is missing.
std::optional<std::string> find_quoted_field(std::string_view text, std::string_view key);

// Reads one answer: a JSON object's text members, or for a body that is not
// JSON a scan for the quoted "status", "positionms" and "result".
PlayingStatus read_xschedule_playing_status(std::string_view body);

// The Options tag's WebServerPort in the show folder's xlights.xschedule;
// 80 without a folder, file, attribute or a usable non-zero port.
std::uint16_t read_xschedule_web_port(const std::optional<std::filesystem::path>& show_folder);

// The report for an answer; a step listed in `audio_only` carries its audio
// file, and plays audio only while the state is Playing.
multisync::FollowerReport build_xschedule_status(const XscheduleStatus& status,
                                                 const multisync::AudioOnlySteps& audio_only,
                                                 core::SteadyTime observed_at);

// The audio-only steps of the show folder's playlists, reloaded when the
// playlist file's modification time changes (looked at most every
// `check_every`).
struct AudioOnlyStepCache {
  std::optional<std::filesystem::path> show_folder;
  std::optional<core::SteadyTime> last_check;
  multisync::AudioOnlySteps steps;
  std::optional<std::filesystem::file_time_type> modified;
  std::chrono::nanoseconds check_every = std::chrono::seconds(5);
};
const multisync::AudioOnlySteps& cache_xschedule_playlists(AudioOnlyStepCache& cache, core::SteadyTime now);

struct XscheduleStatusSettings {
  core::TimeSource* time = &core::real_time();
  std::chrono::nanoseconds poll = std::chrono::milliseconds(500);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds password_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds port_reread = std::chrono::seconds(60);
  std::chrono::nanoseconds step_check = std::chrono::seconds(5);
};

// The task body: polls until `stop` fires, the channel closes, or right away
// when no HTTP client can be built.
boost::asio::awaitable<void> run_xschedule_status(std::optional<std::filesystem::path> show_folder,
                                                  core::Sender<multisync::FollowerReport> reports,
                                                  core::CancelToken stop, XscheduleStatusSettings settings);

// The xSchedule follower starter: runs the body as a task on `executor`.
core::Task<void> spawn_xschedule_status(boost::asio::any_io_executor executor,
                                        std::optional<std::filesystem::path> show_folder,
                                        core::Sender<multisync::FollowerReport> reports, core::CancelToken stop,
                                        XscheduleStatusSettings settings = {});

}  // namespace lw::app
