/*
 * Reads a release's version and downloads its Linux build into a staged file, and turns each kind
 * of failure into a message, a code and an HTTP status. The public fetch functions build an
 * address and give with_retries an attempt to repeat. A download attempt streams chunks through
 * take_chunk, which counts, hashes and writes them, while watch_stall races the request; both
 * share one Transfer. The StagedDownload is handed out only after the ELF check and the digest
 * comparison have passed, and until it is marked installed its destructor removes the file.
 */
#include "lw/webui/release.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/core/first_of.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/net/http_client.hpp"
#include "lw/net/status_text.hpp"
#include "lw/net/url.hpp"
#include "lw/platform/process.hpp"
#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"
#include "log_target.hpp"

namespace lw::webui::release {

namespace asio = boost::asio;

namespace {

constexpr unsigned kAttempts = 3;
constexpr std::size_t kMaxVersionBytes = 64 * 1024;
constexpr std::size_t kElfHeadBytes = 20;  // through e_machine

// Joins one lambda per error type into a single visitor. std::visit compiles only if every
// alternative is covered, so a new error type cannot be forgotten in release_error_message.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Brings a configured base to one form, so that addresses can be joined with a single slash: "
// base// " becomes "base".
std::string prepared_base(std::string_view base) {
  std::string text = core::trim_white_space(base);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A text as a quoted string: quotes and backslashes escaped, control
// characters as escapes.
// The JSON reader's description of a string is the word "string" and the
// quoted text; the quoted text is what is wanted here.
std::string quoted_text(std::string_view text) {
  std::string described = wire::describe(wire::Value(std::string(text)));
  constexpr std::string_view kWord = "string ";
  if (described.starts_with(kWord)) described.erase(0, kWord.size());
  return described;
}

// Decides what with_retries repeats. Bad digests, wrong binaries and local staging errors end the
// run at once. Whatever an attempt reports as unavailable is repeated, and that includes an HTTP
// 404 or a refused address.
bool is_retried(const ReleaseError& error) {
  return std::holds_alternative<error::VersionUnavailable>(error) ||
         std::holds_alternative<error::DownloadUnavailable>(error);
}

// Release addresses are https; plain http only to this computer (a test's
// or a developer's local server), so nothing on the way can swap the build.
std::optional<std::string> refuse_insecure(std::string_view address) {
  // The result is the reason to refuse; nullopt means the address may be used.
  auto url = net::parse_url(address);
  if (!url) return "not an absolute address";
  if (url->scheme == "https") return std::nullopt;
  if (url->scheme == "http" && net::host_is_loopback(*url)) return std::nullopt;
  return "refusing a release address that is not https";
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// One GET of a short text, capped at `max_bytes` and raced against the
// request limit on `time` (the client may have no time-out of its own). The
// body of a 2xx answer, or why there is none: the client's error text or
// "HTTP 404 Not Found" (the body is read first).
asio::awaitable<std::expected<std::string, std::string>> get_short_text(net::HttpClientPtr client, std::string url,
                                                                         std::size_t max_bytes,
                                                                         core::TimeSource& time) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.max_response_bytes = max_bytes;
  auto sending = client->async_send(std::move(request));
  auto expiry = core::on_sleep(time, kRequestLimit);
  auto raced = core::first_of<"answer", "expired">(std::move(sending), std::move(expiry));
  auto ended = co_await std::move(raced);
  if (ended.is<"expired">()) {
    co_return std::unexpected("no answer within " + std::to_string(kRequestLimit.count()) + " s");
  }
  // Two layers again: the request may have failed without an answer, or been answered with a
  // status outside 200 to 299.
  net::HttpResult& answer = ended.get<"answer">();
  if (!answer) co_return std::unexpected(std::move(answer.error().message));
  if (!is_success(answer->status)) co_return std::unexpected("HTTP " + net::status_with_reason(answer->status));
  co_return std::move(answer->body);
}

// Runs one attempt up to three times while it fails with a retried variant.
template <class T, class Attempt>
asio::awaitable<std::expected<T, ReleaseError>> with_retries(Attempt attempt, core::TimeSource& time) {
  // Holds the latest retried error. The loop is left only after kAttempts such failures, so `last`
  // is set at the final co_return as long as kAttempts is at least 1.
  std::optional<ReleaseError> last;
  for (unsigned n = 1; n <= kAttempts; ++n) {
    // Called anew each round, because an awaitable can be awaited only once.
    auto pending = attempt();
    std::expected<T, ReleaseError> result = co_await std::move(pending);
    if (result) {
      if (n > 1) log::info(kReleaseLogTarget, "release fetch succeeded on retry", {{"attempt", n}});
      co_return result;
    }
    if (!is_retried(result.error())) co_return result;
    const std::string message = release_error_message(result.error());
    log::debug(kReleaseLogTarget, "release fetch failed; retrying", {{"error", message}, {"attempt", n}});
    last = std::move(result.error());
    if (n < kAttempts) {
      // The pause grows with the attempt: 500 ms after the first failure, 1000 ms after the
      // second, none after the third.
      auto wait = time.sleep_for(std::chrono::milliseconds(500) * n);
      co_await std::move(wait);
    }
  }
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<std::expected<std::string, ReleaseError>> version_attempt(std::string address,
                                                                          core::TimeSource& time) {
  // Captures `address` by reference, which holds because the parameter is a copy living in this
  // coroutine's frame.
  auto unavailable = [&address](std::string_view why) {
    return std::unexpected(ReleaseError(error::VersionUnavailable{address + ": " + std::string(why)}));
  };
  if (auto refused = refuse_insecure(address)) co_return unavailable(*refused);
  auto client = net::build_http_client(kRequestLimit);
  if (!client) co_return unavailable(client.error().message);
  auto pending = get_short_text(*client, address, kMaxVersionBytes, time);
  std::expected<std::string, std::string> answer = co_await std::move(pending);
  if (!answer) co_return unavailable(answer.error());
  const std::string& body = *answer;
  // The byte limit equals the one used for the fetch, so a body that got this far is not refused
  // for its size here.
  auto parsed = wire::parse(body, wire::ParseLimits{.max_bytes = kMaxVersionBytes, .max_elements = 10'000});
  // Only an object with a non-blank string `version` counts: {"version": " 1.4.0 "} gives "1.4.0".
  // Bad JSON, a missing field, a number or a blank text all fall through to the one error below,
  // which quotes the body.
  if (parsed && parsed->is_object()) {
    if (const wire::Value* version = parsed->find("version"); version != nullptr && version->is_string()) {
      std::string trimmed = core::trim_white_space(version->as_string());
      if (!trimmed.empty()) co_return trimmed;
    }
  }
  co_return unavailable("no version field in " + quoted_text(body));
}

// What this box runs: the ELF class (1: 32-bit, 2: 64-bit) and machine.
struct ElfTarget {
  unsigned char elf_class;
  std::uint16_t machine;
};
// Maps the names probe_architecture can return to the values check_elf expects in the file's
// header. An architecture added there needs a line here too.
std::optional<ElfTarget> elf_target_of(std::string_view arch) {
  if (arch == "amd64") return ElfTarget{2, 62};
  if (arch == "arm64") return ElfTarget{2, 183};
  if (arch == "armhf") return ElfTarget{1, 40};
  return std::nullopt;
}

std::string hex_list(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    // Without the cast, a byte of 0x80 or above could be a negative char and index before the
    // digit table.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text + "]";
}

// Lower-case on purpose: download_attempt compares the result as plain text with the word
// expected_digest has lower-cased.
std::string hex_digest(const unsigned char* digest, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xf];
  }
  return text;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Closes the file on every early exit of a download attempt. An fd of -1 means nothing is owned; a
// copy of this struct would close the same descriptor twice.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The state of one transfer, written by the client's driver thread while the
// body arrives and read by the attempt once the request has ended (the
// client is done with its callbacks by then). Only `last_chunk` is read
// while the transfer runs.
struct Transfer {
  // Borrowed: the attempt's FdCloser owns the descriptor and closes it.
  int fd = -1;
  std::uint64_t received = 0;
  // The first bytes of the body, at most kElfHeadBytes, kept so that check_elf need not read the
  // file back.
  std::string head;
  // Null if the allocation failed; download_attempt checks that before the first chunk can arrive.
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha{EVP_MD_CTX_new()};
  std::optional<ReleaseError> stopped;  // why the sink ended the transfer
  // Steady-clock ticks of the latest chunk. Atomic because the driver thread stores it while
  // watch_stall loads it.
  std::atomic<std::int64_t> last_chunk{0};
  // Set before the request is sent and only read after that.
  core::SteadyTime deadline;
};

// Ends when no chunk has arrived for the stall limit.
asio::awaitable<void> watch_stall(std::shared_ptr<Transfer> transfer, core::TimeSource& time) {
  for (;;) {
    // The raw count must be in SteadyClock's own duration, the unit in which take_chunk stores it.
    const core::SteadyTime last{core::SteadyClock::duration(transfer->last_chunk.load())};
    const core::SteadyTime due = last + kStallLimit;
    if (time.steady_now() >= due) co_return;
    // Sleeps to the moment the latest known chunk goes stale, then looks again. If a chunk came 5
    // s into the sleep, the next round finds a due time 5 s later and sleeps on, so chunks never
    // have to reset a timer.
    auto wait = time.sleep_until(due);
    co_await std::move(wait);
  }
}

// Takes one chunk of the build: counted, limited, hashed, written whole.
bool take_chunk(Transfer& transfer, std::string_view chunk, const std::string& address, core::TimeSource& time) {
  // Runs on the client's driver thread. Returning false stops the transfer, and each such path
  // first puts the reason in `stopped`, which the attempt reports in place of the client's own
  // error.
  transfer.last_chunk.store(time.steady_now().time_since_epoch().count());
  // Counted before the test, so the chunk that crosses the limit is not written; a build of
  // exactly kMaxBuildBytes still passes.
  transfer.received += chunk.size();
  if (transfer.received > kMaxBuildBytes) {
    transfer.stopped = error::DownloadUnavailable{address + ": larger than " + std::to_string(kMaxBuildBytes) +
                                                  " bytes; refusing"};
    return false;
  }
  // Looked at only when a chunk arrives: this ends a transfer that trickles on too long, while one
  // that falls silent is left to watch_stall.
  if (time.steady_now() > transfer.deadline) {
    transfer.stopped = error::DownloadUnavailable{address + ": still transferring after " +
                                                  std::to_string(kTransferLimit.count()) + "s; refusing"};
    return false;
  }
  // Tops the head up to 20 bytes across chunks: with 16 held and 100 arriving it takes 4, and with
  // 20 held it takes none. The inner min keeps the unsigned subtraction from wrapping.
  const std::size_t want = std::min(chunk.size(), kElfHeadBytes - std::min(kElfHeadBytes, transfer.head.size()));
  transfer.head.append(chunk.substr(0, want));
  // Must come before the write loop, which eats `chunk` from the front and leaves it empty.
  EVP_DigestUpdate(transfer.sha.get(), chunk.data(), chunk.size());
  while (!chunk.empty()) {
    const ssize_t n = ::write(transfer.fd, chunk.data(), chunk.size());
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and could repeat forever, so it is treated as an I/O error with
    // a text of its own.
    if (n <= 0) {
      const std::error_code ec = n < 0 ? std::error_code(errno, std::generic_category())
                                       : std::make_error_code(std::errc::io_error);
      transfer.stopped = staging_failed(ec, n < 0 ? std::string() : "failed to write whole buffer");
      return false;
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The ELF checks: the magic, then the class and machine of this box.
std::optional<ReleaseError> check_elf(const Transfer& transfer, const std::string& address, std::string_view arch) {
  const std::string_view head = transfer.head;
  // The literal is split because E is a hex digit: in one piece, the escape would run on and read
  // 7fE as a single value.
  if (head.size() < 4 || head.substr(0, 4) != "\x7f" "ELF") {
    return error::ArtifactInvalid{address + ": not an ELF binary (first bytes " + hex_list(head.substr(0, 4)) +
                                  ", " + std::to_string(transfer.received) + " bytes total)"};
  }
  const std::optional<ElfTarget> want = elf_target_of(arch);
  // Both conditions guard what follows: bytes 18 and 19 must exist, and `want` must hold a value
  // before it is dereferenced.
  if (head.size() < kElfHeadBytes || !want) {
    return error::ArtifactInvalid{address + ": ELF header cut short (" + std::to_string(transfer.received) +
                                  " bytes total)"};
  }
  const auto byte = [&head](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  // Byte 5 of an ELF header gives the byte order, 1 being little-endian. The machine field at 18
  // and 19 is read accordingly: b7 00 in a little-endian arm64 build gives 0x00b7, which is 183.
  const bool little = byte(5) == 1;
  const std::uint16_t machine = little ? std::uint16_t(byte(18) | (byte(19) << 8))
                                       : std::uint16_t((byte(18) << 8) | byte(19));
  if (byte(4) != want->elf_class || machine != want->machine) {
    return error::ArtifactInvalid{address + ": built for another machine (ELF class " + std::to_string(byte(4)) +
                                  ", machine " + std::to_string(machine) + "; this box is " + std::string(arch) +
                                  ")"};
  }
  return std::nullopt;
}

// The digest file's first word, lower-cased, when it is 64 hex digits.
std::optional<std::string> expected_digest(std::string_view text) {
  // Takes only the first word, so the usual checksum line of digest, blanks and file name is
  // accepted as well as a bare digest.
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t end = start;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  std::string word = core::ascii_lower(text.substr(start, end - start));
  // SHA-256 is 32 bytes, hence 64 hex digits; a shorter or longer word is no digest.
  if (word.size() != 64) return std::nullopt;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return word;
}

// One full try, from an empty file to a checked one. The order is fixed: create the file, stream
// the body, judge the answer, flush and close, check the ELF header, then fetch and compare the
// digest. Each early co_return destroys `staged`, which removes the file, so the next try begins
// from nothing.
asio::awaitable<std::expected<StagedDownload, ReleaseError>> download_attempt(std::string address,
                                                                              std::filesystem::path install_dir,
                                                                              std::string arch,
                                                                              core::TimeSource& time) {
  auto unavailable = [&address](std::string_view why) {
    return std::unexpected(ReleaseError(error::DownloadUnavailable{address + ": " + std::string(why)}));
  };
  if (auto refused = refuse_insecure(address)) co_return unavailable(*refused);
  // Only connecting is limited here. The transfer itself is bounded by the deadline in take_chunk
  // and by watch_stall, as a large build may rightly take long.
  auto client = net::http_client_builder().connect_timeout(std::chrono::seconds(10)).build();
  if (!client) co_return unavailable(client.error().message);

  // Declared before `file`, so it is destroyed after it: on a failure the descriptor is closed
  // first and the name removed second.
  StagedDownload staged(install_dir / kStagedFileName);
  // Shared because the body callback and the stall watch each keep a reference of their own, apart
  // from this coroutine's.
  auto transfer = std::make_shared<Transfer>();
  FdCloser file;
  // Made afresh by the install folder's descriptor: whatever was left at the
  // staged name (a hard link someone planted to another file, a symbolic
  // link) is removed and the file created with O_EXCL, so nothing is ever
  // written through it. Executable from the start, and not inherited by
  // programs this process starts.
  auto folder = core::OwnFolder::open(install_dir);
  if (!folder) co_return std::unexpected(staging_failed(folder.error()));
  auto created = folder->create_file(kStagedFileName, 0755);
  if (!created) co_return std::unexpected(staging_failed(created.error()));
  file.fd = created->release();
  transfer->fd = file.fd;
  if (!transfer->sha || EVP_DigestInit_ex(transfer->sha.get(), EVP_sha256(), nullptr) != 1) {
    co_return std::unexpected(staging_failed(std::make_error_code(std::errc::not_enough_memory), "sha256 unavailable"));
  }
  // Both times must be set before the race starts. With last_chunk still at 0, watch_stall could
  // find the transfer overdue at once.
  transfer->deadline = time.steady_now() + kTransferLimit;
  transfer->last_chunk.store(time.steady_now().time_since_epoch().count());

  net::HttpRequest request;
  request.url = address;
  // Copies the address and shares the transfer, but holds `time` by reference, so the time source
  // must outlive the request.
  request.on_body = [transfer, address, &time](std::string_view chunk) {
    return take_chunk(*transfer, chunk, address, time);
  };
  auto sending = (*client)->async_send(std::move(request));
  auto stall = watch_stall(transfer, time);
  auto raced = core::first_of<"answer", "stalled">(std::move(sending), std::move(stall));
  auto ended = co_await std::move(raced);
  if (ended.is<"stalled">()) {
    co_return unavailable("no data for " + std::to_string(kStallLimit.count()) + "s (stalled after " +
                          std::to_string(transfer->received) + " bytes)");
  }
  net::HttpResult& answer = ended.get<"answer">();
  // Asked before the client's answer, because a transfer the sink stopped has its exact reason
  // here.
  if (transfer->stopped) co_return std::unexpected(std::move(*transfer->stopped));
  if (!answer) co_return unavailable(answer.error().message);
  if (!is_success(answer->status)) co_return unavailable("HTTP " + net::status_with_reason(answer->status));
  // Forces the bytes to the device while an error can still be reported, before anyone gets to use
  // the file.
  if (::fsync(file.fd) != 0) co_return std::unexpected(staging_failed({errno, std::generic_category()}));
  // Ownership is given up before closing. Otherwise the destructor would close the same number
  // again, which by then might belong to another file.
  const int fd = std::exchange(file.fd, -1);
  // close can report a late write error, so its result counts as a staging failure too.
  if (::close(fd) != 0) co_return std::unexpected(staging_failed({errno, std::generic_category()}));
  // Tested ahead of check_elf so that an empty answer counts as unavailable and is retried; an
  // invalid artifact would end the run.
  if (transfer->received == 0) co_return unavailable("empty body");
  // Needs no further request, so it comes before the digest fetch.
  if (auto invalid = check_elf(*transfer, address, arch)) co_return std::unexpected(std::move(*invalid));

  const std::string digest_address = address + ".sha256";
  // Every digest trouble gets this one error type, even a time-out while fetching the digest, and
  // is_retried does not repeat it.
  auto digest_failed = [&digest_address](std::string_view why) {
    return std::unexpected(
        ReleaseError(error::DigestVerificationFailed{digest_address + ": " + std::string(why)}));
  };
  auto digest_pending = get_short_text(*client, digest_address, kMaxDigestBytes, time);
  std::expected<std::string, std::string> digest_text = co_await std::move(digest_pending);
  if (!digest_text) co_return digest_failed(digest_text.error());
  const std::optional<std::string> expected = expected_digest(*digest_text);
  if (!expected) co_return digest_failed("malformed digest");
  // Room for the largest digest OpenSSL knows; digest_size then says how much was filled, 32 bytes
  // for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digest_size = 0;
  EVP_DigestFinal_ex(transfer->sha.get(), digest, &digest_size);
  const std::string computed = hex_digest(digest, digest_size);
  if (computed != *expected) {
    co_return std::unexpected(ReleaseError(
        error::DigestVerificationFailed{address + ": expected " + *expected + ", got " + computed}));
  }
  // The move disarms the local object, so its destructor leaves the file alone and the caller
  // becomes the one to remove it.
  co_return std::move(staged);
}

}  // namespace

std::string_view channel_folder(UpdateChannel channel) {
  return channel == UpdateChannel::Beta ? "release-beta" : "release";
}

// An empty text is replaced by the system's message for the code, so the error has something to
// show even when the caller adds no words.
ReleaseError staging_failed(std::error_code error, std::string text) {
  if (text.empty()) text = error.message();
  return error::StagingFailed{error, std::move(text)};
}

// The details built in this file for network and digest errors start with the address, so a
// message reads "could not download", the address, a colon and the reason.
std::string release_error_message(const ReleaseError& error) {
  return std::visit(
      Overloaded{
          [](const error::UnsupportedArchitecture& e) { return "unsupported architecture: " + e.arch; },
          [](const error::InvalidUpdateChannel& e) {
            return "[update] channel must be exactly `stable` or `beta` (found " + quoted_text(e.text) + ")";
          },
          [](const error::ConfigUnreadable& e) { return "the plugin config could not be read: " + e.detail; },
          [](const error::VersionUnavailable& e) { return "could not read " + e.detail; },
          [](const error::DownloadUnavailable& e) { return "could not download " + e.detail; },
          [](const error::DigestVerificationFailed& e) { return "digest verification failed: " + e.detail; },
          [](const error::ArtifactInvalid& e) {
            return "what the release API served is not a connector binary: " + e.detail;
          },
          [](const error::StagingFailed& e) { return "could not stage the download: " + e.text; },
      },
      error);
}

std::string_view release_error_code(const ReleaseError& error) {
  // Indexed by the variant's position, so the entries must stay in the order of ReleaseError's
  // alternatives. A new alternative needs an entry here and in kStatuses; without one the index
  // would run past the table.
  static constexpr std::string_view kCodes[] = {
      "unsupported_architecture", "invalid_update_channel",     "config_unreadable", "release_unavailable",
      "release_unavailable",      "digest_verification_failed", "artifact_invalid",  "staging_failed"};
  return kCodes[error.index()];
}

std::uint16_t release_error_status(const ReleaseError& error) {
  // Same order as kCodes: 501 for an unknown architecture, 422 for the two config errors, 502 for
  // what the release server did or sent, 500 for a local staging failure.
  static constexpr std::uint16_t kStatuses[] = {501, 422, 422, 502, 502, 502, 502, 500};
  return kStatuses[error.index()];
}

// The text promises that nothing was changed, so this reply fits only failures that come before
// the install step.
Response fetch_failure_reply(ReleaseError error) {
  const std::string message = release_error_message(error);
  const std::string_view code = release_error_code(error);
  static constexpr std::string_view kNote = "Nothing on this box was changed \u2014 it is still running the new connector.";
  // These two errors come from the box's own config, so the text blames that and not the download.
  const bool misconfigured = std::holds_alternative<error::InvalidUpdateChannel>(error) ||
                             std::holds_alternative<error::ConfigUnreadable>(error);
  std::string text = misconfigured ? "this box is misconfigured: " : "could not fetch the classic connector: ";
  text += message + ". " + std::string(kNote);
  log::error(kWebUiLogTarget, "rollback aborted; nothing was changed", {{"error", message}, {"code", code}});
  return json_response(release_error_status(error),
                       object({{"error", wire::Value(std::string(code))}, {"message", wire::Value(text)}}));
}

// An unset and a blank channel both mean stable. The match is exact apart from surrounding white
// space: " beta " is accepted, "Beta" is an error that carries the trimmed text.
std::expected<UpdateChannel, ReleaseError> read_update_channel(const std::optional<std::string>& value) {
  if (!value) return UpdateChannel::Stable;
  std::string text = core::trim_white_space(*value);
  if (text.empty() || text == "stable") return UpdateChannel::Stable;
  if (text == "beta") return UpdateChannel::Beta;
  return std::unexpected(ReleaseError(error::InvalidUpdateChannel{std::move(text)}));
}

std::string resolve_release_base(const config::ConnectorConfig& config, std::string_view default_base) {
  // Returned as configured; trimming is left to the functions that build or compare addresses.
  if (config.base_url) return *config.base_url;
  return std::string(default_base);
}

// Compares text after trimming, so a trailing slash makes no difference but letter case does.
bool same_release_base(std::string_view a, std::string_view b) { return prepared_base(a) == prepared_base(b); }

// With the base "base/" and the beta channel this gives "base/release-beta/version".
std::string release_version_url(std::string_view base, UpdateChannel channel) {
  return prepared_base(base) + "/" + std::string(channel_folder(channel)) + "/version";
}

// For stable and arm64 the path ends in "/release/download/linux/arm64"; download_attempt adds
// ".sha256" to the same address for the digest.
std::string release_download_url(std::string_view base, UpdateChannel channel, std::string_view arch) {
  return prepared_base(base) + "/" + std::string(channel_folder(channel)) + "/download/linux/" + std::string(arch);
}

std::expected<std::string, ReleaseError> probe_architecture(const ArchitectureProbe& probe) {
  // A program's answer: its trimmed output when it ran to a clean exit.
  const auto ask = [](const std::string& program, const std::vector<std::string>& arguments) {
    std::optional<std::string> answer;
    auto ran = platform::run_program(program, arguments, 4096);
    // A program that did not run, a non-zero exit, output that is not UTF-8 and blank output all
    // count as no answer, so the caller has a single case to handle.
    if (ran && ran->exit_status == 0 && core::is_valid_utf8(ran->standard_output)) {
      std::string text = core::trim_white_space(ran->standard_output);
      if (!text.empty()) answer = std::move(text);
    }
    return answer;
  };
  // dpkg goes first because it names the architecture of the installed system, which can differ
  // from the kernel's: a 32-bit system on a 64-bit ARM kernel is armhf to dpkg but aarch64 to
  // uname.
  std::optional<std::string> arch = ask(probe.dpkg, {"--print-architecture"});
  if (!arch) {
    // No dpkg (or a broken one): the kernel's machine name, mapped to the
    // same words.
    if (std::optional<std::string> machine = ask(probe.uname, {"-m"})) {
      if (*machine == "x86_64") {
        arch = "amd64";
      } else if (*machine == "aarch64" || *machine == "arm64") {
        arch = "arm64";
      } else if (machine->starts_with("armv6") || machine->starts_with("armv7") || *machine == "armhf") {
        // A prefix test, as the kernel adds a letter to the name: "armv7l" becomes "armhf".
        arch = "armhf";
      } else {
        // An unknown name is kept as it is, so "riscv64" shows up in the unsupported-architecture
        // error below.
        arch = std::move(machine);
      }
    }
  }
  // amd64 is assumed only when neither program gave an answer.
  std::string name = arch.value_or("amd64");
  if (name == "amd64" || name == "arm64" || name == "armhf") return name;
  return std::unexpected(ReleaseError(error::UnsupportedArchitecture{std::move(name)}));
}

asio::awaitable<std::expected<std::string, ReleaseError>> detect_architecture(ArchitectureProbe probe,
                                                                             core::BlockingPool& blocking) {
  // The probe starts processes and waits for them: never on a runtime thread.
  auto call = [probe = std::move(probe)] { return probe_architecture(probe); };
  auto pending = blocking.run(std::move(call));
  // The outer result tells whether the pool ran the probe, the inner one what the probe found.
  std::expected<std::expected<std::string, ReleaseError>, core::TaskFailure> result = co_await std::move(pending);
  if (!result && result.error().is_cancelled()) result.error().rethrow();  // the pool shut down: the run is ending
  if (!result) {
    // A probe that could not be run is reported as a staging failure, which gives status 500
    // instead of the 501 for an unsupported architecture.
    co_return std::unexpected(staging_failed(std::make_error_code(std::errc::io_error),
                                             "architecture probe did not run: " + result.error().what()));
  }
  co_return std::move(*result);
}

// Setting `installed` is how an owner keeps the file; otherwise it goes when the object does.
StagedDownload::~StagedDownload() {
  // The name itself, by its folder: never what a link put there leads to.
  if (!installed && !path_.empty()) (void)core::remove_own_file(path_);
}

StagedDownload::StagedDownload(StagedDownload&& other) noexcept
    : installed(other.installed), path_(std::move(other.path_)) {
  // The source is marked installed and loses its path, so exactly one object is left to remove the
  // file. Without this, returning a finished download would delete it.
  other.installed = true;
  other.path_.clear();
}

asio::awaitable<std::expected<std::string, ReleaseError>> fetch_release_version(std::string base,
                                                                                 UpdateChannel channel,
                                                                                 core::TimeSource& time) {
  std::string address = release_version_url(base, channel);
  // The lambda owns its copy of the address, since this function returns before the awaitable
  // runs. `time` is held by reference and must outlive the whole fetch.
  auto attempt = [address, &time] { return version_attempt(address, time); };
  return with_retries<std::string>(attempt, time);
}

asio::awaitable<std::expected<StagedDownload, ReleaseError>> download_release(std::string base,
                                                                               std::filesystem::path install_dir,
                                                                               std::string arch,
                                                                               UpdateChannel channel,
                                                                               core::TimeSource& time) {
  std::string address = release_download_url(base, channel, arch);
  // Each attempt gets fresh copies of the arguments and downloads from the first byte; nothing of
  // a broken transfer is resumed.
  auto attempt = [address, install_dir, arch, &time] { return download_attempt(address, install_dir, arch, time); };
  return with_retries<StagedDownload>(attempt, time);
}

}  // namespace lw::webui::release
