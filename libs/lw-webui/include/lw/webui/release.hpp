#pragma once
// The release client: the version record of an update channel and the
// connector's Linux build for this box, verified against its published
// SHA-256 and left as a staged file beside the installed program; and the
// small file and process operations on the FPP plugin's files. Log target
// lw_webui::release.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/config/config.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/time.hpp"
#include "lw/webui/http.hpp"

namespace lw::webui::release {

enum class UpdateChannel : std::uint8_t { Stable = 0, Beta = 1 };

// "release" or "release-beta": the channel's folder in the release API.
std::string_view channel_folder(UpdateChannel channel);

// The single failure of every release operation.
namespace error {
struct UnsupportedArchitecture { std::string arch; };
struct InvalidUpdateChannel { std::string text; };
struct ConfigUnreadable { std::string detail; };
struct VersionUnavailable { std::string detail; };
struct DownloadUnavailable { std::string detail; };
struct DigestVerificationFailed { std::string detail; };
struct ArtifactInvalid { std::string detail; };
struct StagingFailed { std::error_code error; std::string text; };
}  // namespace error
using ReleaseError =
    std::variant<error::UnsupportedArchitecture, error::InvalidUpdateChannel, error::ConfigUnreadable,
                 error::VersionUnavailable, error::DownloadUnavailable, error::DigestVerificationFailed,
                 error::ArtifactInvalid, error::StagingFailed>;

// An input/output failure as a release error; `text` defaults to the
// system's wording of the code.
ReleaseError staging_failed(std::error_code error, std::string text = {});

std::string release_error_message(const ReleaseError& error);
// "unsupported_architecture", "invalid_update_channel", ...
std::string_view release_error_code(const ReleaseError& error);
std::uint16_t release_error_status(const ReleaseError& error);

// The reply of a rollback whose fetch failed: the variant's status and
// {"error": code, "message": text}; logs ERROR (target lw_webui) "rollback
// aborted; nothing was changed" with `error` and `code`.
Response fetch_failure_reply(ReleaseError error);

// Absent, blank, "stable" -> Stable; "beta" -> Beta (white space around
// ignored, letter case not); anything else: InvalidUpdateChannel.
[[nodiscard]] std::expected<UpdateChannel, ReleaseError> read_update_channel(const std::optional<std::string>& value);

// The configured [update] base_url, used unchanged when present (even empty);
// otherwise the default.
std::string resolve_release_base(const config::ConnectorConfig& config, std::string_view default_base);
// Both bases equal once white space around and trailing "/" are removed.
bool same_release_base(std::string_view a, std::string_view b);
std::string release_version_url(std::string_view base, UpdateChannel channel);
std::string release_download_url(std::string_view base, UpdateChannel channel, std::string_view arch);

// Where the architecture comes from: `dpkg --print-architecture`, and when
// that gives nothing usable, `uname -m`. Programs are replaceable for tests;
// both are started without a shell, with fixed arguments.
struct ArchitectureProbe {
  std::string dpkg = "dpkg";
  std::string uname = "uname";
};
// "amd64", "arm64" or "armhf"; amd64 when neither program answers; any other
// name: UnsupportedArchitecture. Blocking.
[[nodiscard]] std::expected<std::string, ReleaseError> probe_architecture(const ArchitectureProbe& probe = {});
// probe_architecture on `blocking` (which must outlive the wait), awaited; a
// probe that does not run to its end is StagingFailed "architecture probe
// did not run: ...".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ReleaseError>> detect_architecture(
    ArchitectureProbe probe, core::BlockingPool& blocking = core::default_blocking_pool());

// The staged file of a download. Destroying it while `installed` is false
// removes the name (never what a link there leads to; a failed removal is
// ignored).
class StagedDownload {
 public:
  explicit StagedDownload(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagedDownload();
  StagedDownload(StagedDownload&& other) noexcept;
  StagedDownload& operator=(StagedDownload&&) = delete;
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool installed = false;

 private:
  std::filesystem::path path_;
};

inline constexpr std::string_view kStagedFileName = ".lumenweft-connector.staged";
inline constexpr std::uint64_t kMaxBuildBytes = 67'108'864;
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::chrono::seconds kTransferLimit{1800};
inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr std::size_t kMaxDigestBytes = 4096;

// The version text of the channel's record, trimmed; VersionUnavailable
// otherwise. Up to 3 attempts, 500 ms x attempt apart, on `time`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ReleaseError>> fetch_release_version(std::string base,
                                                                                        UpdateChannel channel,
                                                                                        core::TimeSource& time);

// Downloads the Linux build for `arch` into "<install_dir>/.lumenweft-connector.staged"
// (made afresh 0755 by the folder's descriptor: whatever was left at the
// name is removed and the file created with O_EXCL, so nothing planted there
// is written through), checks that it is an ELF
// program for `arch` and that its SHA-256 matches the published digest.
// Up to 3 attempts for unavailable downloads.
[[nodiscard]] boost::asio::awaitable<std::expected<StagedDownload, ReleaseError>> download_release(std::string base,
                                                                                      std::filesystem::path install_dir,
                                                                                      std::string arch,
                                                                                      UpdateChannel channel,
                                                                                      core::TimeSource& time);

// File and process operations on the plugin's files (blocking, short).

// Writes `text` and one LF to `target` through a sibling temporary file that
// is flushed and renamed over it; the folder is then flushed. Concurrent
// writers of one target each use a temporary file of their own.
[[nodiscard]] std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view text);
// Forces a folder's entries to the device; failures are logged at DEBUG only.
void sync_directory(const std::optional<std::filesystem::path>& folder);
// The file's UTF-8 text, trimmed; none when absent, unreadable (a link in a
// folder others may write is not followed), longer than 4 KiB, not UTF-8 or
// blank.
std::optional<std::string> read_version_file(const std::filesystem::path& path);
// Whether `path` (symbolic links followed) is an existing regular file.
bool path_is_file(const std::filesystem::path& path);
// Starts `program` with the single argument "--force", detached (see
// platform::spawn_detached); its process id or the start failure.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> spawn_detached_restart(const std::filesystem::path& program);

}  // namespace lw::webui::release
