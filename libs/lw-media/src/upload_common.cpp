// The upload board and the rules shared by every upload form: failure
// classification, the grant URL check, URL joining and the retry delay.
#include <array>
#include <cmath>
#include <cctype>

#include "lw/media/upload.hpp"
#include "upload_text.hpp"

namespace lw::media {

namespace {
// Indexed by the enumerator's value in reason_word, so the words must stay in the order of
// UploadFailureReason; a new reason needs its word at the same place.
constexpr std::array<std::string_view, 9> kReasonWords = {
    "grant_expired",   "grant_rejected",     "transport_exhausted", "too_large", "checksum_mismatch",
    "upload_rejected", "upload_unsupported", "file_unavailable",    "superseded",
};
}  // namespace

std::string_view upload_phase_word(const UploadStatus& status) noexcept {
  // Indexed by the alternative the variant holds, so a change in the order of UploadStatus must be
  // repeated here.
  static constexpr std::array<std::string_view, 4> words = {"queued", "uploading", "done", "failed"};
  return words[status.index()];
}

// The last status set for an id replaces the one before it. The key string is built only when the
// id is new.
void UploadBoard::set_upload_status(std::string_view media_id, UploadStatus status) {
  auto guard = mutex_.lock();
  auto it = entries_.find(media_id);
  if (it == entries_.end()) {
    entries_.emplace(std::string(media_id), std::move(status));
  } else {
    it->second = std::move(status);
  }
}

// Only an upload that is sending counts; a queued one does not.
bool UploadBoard::any_upload_active() const {
  auto guard = mutex_.lock();
  for (const auto& [id, status] : entries_)
    if (std::holds_alternative<UploadUploading>(status)) return true;
  return false;
}

// Copies the entries under the lock, so the caller can go through them while uploads keep changing
// the board.
std::vector<std::pair<std::string, UploadStatus>> UploadBoard::upload_board_snapshot() const {
  auto guard = mutex_.lock();
  return {entries_.begin(), entries_.end()};
}

std::string_view reason_word(UploadFailureReason reason) noexcept {
  return kReasonWords[static_cast<std::size_t>(reason)];
}

// Maps an error status and its error word to what the caller does next: retryable repeats the same
// request, restart begins the multipart upload anew, abort gives it up at the service. A 503 is
// only retryable, while a 404 with "upload_not_found" sets both restart and abort, so
// protocol_upload restarts once and aborts the second time. A 403 sets none of them, which leaves
// the resume record on disk.
UploadFailure classify_upload_answer(std::uint16_t status, std::string_view error) {
  using R = UploadFailureReason;
  UploadFailure f{.message = detail::upload_text(status, " ", error)};
  auto set = [&f](R reason, bool retryable, bool restart, bool abort) {
    f.reason = reason;
    f.retryable = retryable;
    f.restart = restart;
    f.abort = abort;
    return f;
  };
  if (status == 400) return error == "checksum_mismatch" ? set(R::checksum_mismatch, false, false, true)
                                                          : set(R::upload_rejected, false, false, true);
  if (status == 403) return set(error == "grant_expired" ? R::grant_expired : R::grant_rejected, false, false, false);
  if (status == 404) return error == "upload_not_found" ? set(R::transport_exhausted, false, true, true)
                                                         : set(R::upload_rejected, false, false, true);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return set(R::transport_exhausted, true, false, false);
  if (status == 413) return set(R::too_large, false, false, true);
  return set(R::upload_rejected, false, false, true);
}

// Checks run from parsing to scheme to hash, and the first that fails gives the message.
std::expected<net::Url, UploadFailure> check_grant_url(const UploadJob& job) {
  auto unsupported = [](std::string message) {
    return std::unexpected(UploadFailure{.message = std::move(message), .reason = UploadFailureReason::upload_unsupported});
  };
  std::expected<net::Url, net::UrlError> url = net::parse_url(job.upload_url);
  if (!url) return unsupported(detail::upload_text("grant URL: ", net::display_text(url.error())));
  // The parser keeps an IPv6 host without its brackets.
  const std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (url->scheme != "https" && !(url->scheme == "http" && loopback))
    return unsupported(detail::upload_text("grant URL scheme ", url->scheme));
  const std::size_t slash = url->path.rfind('/');
  // The last path segment must equal the hash: "/u/abc" fits a file whose hash is "abc",
  // "/u/abc/x" does not.
  if (slash == std::string::npos || url->path.substr(slash + 1) != job.source_content_hash)
    return unsupported("grant URL is not for this file's hash");
  return std::move(*url);
}

std::string join_grant_url(std::string_view base, std::span<const std::string> segments) {
  base = base.substr(0, base.find('#'));
  const std::size_t q = base.find('?');
  std::string out(base.substr(0, q));
  const std::string_view query = q == std::string_view::npos ? std::string_view() : base.substr(q);
  // The path is what follows the authority ("scheme://host:port").
  const std::size_t authority = out.find("://");
  // The search starts after "://", or its slashes would be taken for the start of the path.
  const std::size_t path_at = out.find('/', authority == std::string::npos ? 0 : authority + 3);
  const bool root_only = path_at != std::string::npos && path_at + 1 == out.size();
  // A path of exactly "/" takes the first segment without a second slash.
  if (root_only) out.pop_back();
  bool appended = false;
  for (const std::string& segment : segments) {
    // A URL parser would resolve these as steps within the path, so they are left out.
    if (segment == "." || segment == "..") continue;
    out += '/';
    appended = true;
    // Bytes are taken unsigned, since isalnum needs a value that is not negative and c >> 4 must
    // stay below 16. A "/" within a segment becomes "%2F" and a "%" becomes "%25".
    for (unsigned char c : segment) {
      const bool keep = std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos;
      if (keep) {
        out += char(c);
      } else {
        static constexpr char hex[] = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  }
  if (root_only && !appended) out += '/';
  out += query;
  return out;
}

// Doubles the base k times, caps it at 60 s and takes a random share from half of that upwards.
// With a base of 1 s, k = 1 and u = 0.5 the delay is 2 * 0.75 = 1.5 s.
core::SteadyClock::duration upload_retry_delay(core::SteadyClock::duration base, std::uint32_t k,
                                               core::RandomSource& random) {
  using namespace std::chrono;
  const double cap = 60.0;
  // Limits the shift: 1 s * 64 is already over the cap, and a large k would shift past the width
  // of the number.
  const std::uint32_t s = std::min<std::uint32_t>(k, 6);
  double d = duration<double>(base).count() * double(std::uint64_t(1) << s);
  if (!(d <= cap)) d = cap;
  const double u = random.next_unit();
  return duration_cast<core::SteadyClock::duration>(duration<double>(d * (0.5 + 0.5 * u)));
}

}  // namespace lw::media
