/*
 * Packs the connector's log, configuration and status into a gzip-compressed tar archive and posts
 * it to the support address. A request passes through two stages: prepare_upload runs on the
 * blocking pool, where it checks the body, reads the inputs and has the archive built in memory;
 * the coroutine then sends the finished post and turns the answer into a reply. The configuration
 * text is used twice, to find out whether a token is set and as a redacted copy in the archive.
 * parse_config_line serves both the redaction and the fallback token scan, so a change to it
 * affects both.
 */
#include "lw/core/version.hpp"
#include "lw/webui/support_bundle.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "lw/config/config.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"
#include "log_target.hpp"

namespace lw::webui {
namespace {

constexpr std::string_view kSupportTarget = "lw_webui::support";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kRedacted = "<redacted>";
// In bytes, and applied to the message in data.json; status.json carries the message in full.
constexpr std::size_t kMessageCap = 8192;
// Only the start of a refusal's body goes into the reply.
constexpr std::size_t kAnswerBodyCap = 64 * 1024;
// The tar block size: a member header fills one block, and member data is padded to a multiple of
// it.
constexpr std::size_t kBlock = 512;

// Decodes whole code points, so white space outside ASCII is skipped too. An invalid byte ends the
// skipping and stays in the text.
std::string_view skip_white_space(std::string_view s) {
  while (!s.empty()) {
    const core::Utf8Step step = core::next_utf8(s, 0);
    if (!step.valid || !core::is_white_space(step.code_point)) break;
    s.remove_prefix(step.size);
  }
  return s;
}

// White space, byte order marks, white space again.
std::string_view clean_start(std::string_view s) {
  // A byte order mark at the start of the file would otherwise become part of the first key, and a
  // token on that line would not be recognised.
  s = skip_white_space(s);
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return skip_white_space(s);
}

std::string_view skip_comment_marks(std::string_view s) {
  while (!s.empty() && (s.front() == '#' || s.front() == ';')) s.remove_prefix(1);
  return s;
}

// Splits at "\n", dropping one "\r" before it; no empty last line after a
// final line break.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The callback returns false to end the walk early, as scan_config_token does once it has its
    // answer. Empty text produces no call at all.
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const core::Utf8Step step = core::next_utf8(s, i);
    if (step.valid && core::is_white_space(step.code_point)) break;
    i += step.size;
  }
  return s.substr(0, i);
}

// Returns the line unchanged unless its key is a token key. The part before the value is kept as
// written, so "# Token = abc" becomes "# Token = <redacted>" and support can still see that the
// line was commented out.
std::string redact_line(std::string_view line) {
  if (auto parsed = parse_config_line(line)) {
    if (!is_secret_key(parsed->key)) return std::string(line);
    return parsed->prefix + parsed->separator + " " + std::string(kRedacted);
  }
  // "token value" without a separator, possibly commented out.
  const std::string_view word = first_word(skip_white_space(skip_comment_marks(clean_start(line))));
  if (word.empty() || !is_secret_key(word)) return std::string(line);
  // The helpers above return views into `line`, so subtracting the pointers gives the offset where
  // the word ends. This breaks if one of them is changed to return a copy. "; token abc" becomes
  // "; token <redacted>".
  const auto end = static_cast<std::size_t>(word.data() + word.size() - line.data());
  return std::string(line.substr(0, end)) + " " + std::string(kRedacted);
}

// Octal digits right-aligned in `width - 1` places, then a NUL.
bool put_octal(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  // Fills from the right, three bits at a time: 0600 in a field of width 8 becomes "0000600" and a
  // NUL. If the value has more digits than fit, the field holds just the low ones and the result
  // is false.
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = '\0';
  return value == 0;
}

std::string truncated_message(std::string_view message) {
  if (message.size() <= kMessageCap) return std::string(message);
  // If the first byte to be dropped continues a UTF-8 character, the cut moves back to where that
  // character starts. With a three-byte character at offsets 8191 to 8193, 8191 bytes are kept.
  // The note is added after the cut, so the result can be longer than the cap.
  std::size_t n = kMessageCap;
  while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  return std::string(message.substr(0, n)) + "\xE2\x80\xA6 (truncated; full message in status.json)";
}

std::string status_json(const SupportBundleInput& input) {
  wire::Writer writer(wire::Style::pretty);
  writer.value_sorted(object({{"email", wire::Value(input.email)},
                              {"message", wire::Value(input.message)},
                              {"status", input.status}}));
  return writer.take();
}

std::string data_json(const SupportBundleInput& input) {
  wire::OpenMap data;
  // These two are fallbacks: a status value under the same key replaces them unless it is null.
  // The email, message and token_set entries come from the request and the configuration, not from
  // the status.
  data["connectorType"] = wire::Value("FPP");
  data["connectorVersion"] = wire::Value(core::kVersion);
  if (input.status.is_object()) {
    for (std::string_view key : {"connected", "logLevel", "connectorType", "connectorVersion", "currentFile",
                                 "netInterface", "fileStatus"}) {
      const wire::Value* v = input.status.find(key);
      if (v != nullptr && !v->is_null()) data[std::string(key)] = *v;
    }
  }
  data["email"] = wire::Value(input.email);
  data["message"] = wire::Value(truncated_message(input.message));
  data["token_set"] = wire::Value(input.token_set);
  wire::Writer writer;
  writer.begin_object();
  writer.further_members(data);
  writer.end_object();
  return writer.take();
}

std::string_view reason_or_unknown(unsigned status) {
  std::string_view reason = reason_phrase(status);
  return reason.empty() ? std::string_view("<unknown status code>") : reason;
}

// application/x-www-form-urlencoded: unreserved bytes as they are, blank as
// "+", everything else as %XX.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Taken as unsigned because a plain char may be negative, and the shift below would then give
    // a negative index into kHex. The UTF-8 bytes of a character are encoded one by one, so C3 A9
    // becomes %C3%A9.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The configuration file's text; none when there is no file. What leaves in
// the bundle is read by the rule of the program's own files: no link is
// followed in a folder others may write (anyone there could have made the
// file a link to another user's file), nor a file with other names read.
std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& path) {
  auto file = core::open_own_file(path);
  if (!file) {
    // An absent file is not a failure: the bundle is then built without config.ini. Other errors
    // end the upload with their text.
    if (file.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(path.string() + ": " + file.error().text);
  }
  auto text = file->read_all(config::kMaxConfigBytes);
  if (!text) return std::unexpected(text.error().text);
  if (!core::is_valid_utf8(*text)) return std::unexpected(path.string() + ": stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Splits one line without needing the whole file to be well formed. For `# Token = "abc"` the
// prefix is "# Token ", the separator "=", commented is true, the key is "Token" and the value is
// abc. Blank lines, section headers and lines without a separator give nothing.
std::optional<ConfigLine> parse_config_line(std::string_view line) {
  const std::string_view cleaned = clean_start(line);
  if (cleaned.empty() || cleaned.front() == '[') return std::nullopt;
  // Whichever separator comes first wins. npos is the largest size_t value, so a missing one loses
  // the comparison, and the result is npos just when both are missing.
  const std::size_t separator = std::min(line.find('='), line.find(':'));
  if (separator == std::string_view::npos) return std::nullopt;
  ConfigLine out;
  out.prefix = std::string(line.substr(0, separator));
  out.separator = line[separator];
  const std::string_view before = clean_start(line.substr(0, separator));
  out.commented = before.starts_with('#') || before.starts_with(';');
  out.key = core::trim_white_space(skip_comment_marks(before));
  std::string value = core::trim_white_space(line.substr(separator + 1));
  // One pair of quotes is removed if both ends match. The size test keeps a lone quote character
  // from being taken as both its own start and its own end.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  out.value = std::move(value);
  return out;
}

// Decides which values redact_line hides. Case is ignored, so TOKEN counts as well; another secret
// setting in the configuration has to be added here.
bool is_secret_key(std::string_view key) {
  return core::ascii_iequals(key, "token") || core::ascii_iequals(key, "device_token");
}

std::string redact_config(std::string_view text) {
  std::string out;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    // Breaks go between lines, so the copy has "\n" throughout and none at the end: "a\r\nb\n"
    // becomes "a\nb". The flag is needed because testing out.empty() would lose a blank first
    // line.
    if (!first) out += '\n';
    first = false;
    out += redact_line(line);
    return true;
  });
  return out;
}

// An empty result means that no token is set. The configuration parser has the first say; the line
// scan is a fallback, so that a mistake elsewhere in the file does not hide a token that is there.
std::string scan_config_token(std::string_view text) {
  auto parsed = config::parse_config(text);
  if (parsed) return parsed->Token.value_or(std::string());
  log::warn(kSupportTarget, "support bundle: config did not parse; falling back to a by-key scan for Token",
            {{"err", config::display_config_warning(parsed.error())}});
  std::string token;
  for_each_line(text, [&](std::string_view line) {
    if (clean_start(line).starts_with('[')) return false;  // only lines before the first section
    auto entry = parse_config_line(line);
    // Stricter than the redaction: the key must be spelled exactly "Token" and the line must not
    // be commented out. The first match wins, even with an empty value.
    if (entry && !entry->commented && entry->key == "Token") {
      token = std::move(entry->value);
      return false;
    }
    return true;
  });
  return token;
}

// Keeps the end of the log, at most cap bytes. The start first moves forward past the rest of a
// split UTF-8 character and then past the next line break, so the tail opens with a complete line.
// A tail without a break is kept as it is.
std::string_view support_log_tail(std::string_view log, std::size_t cap) {
  if (log.size() <= cap) return log;
  std::size_t start = log.size() - cap;
  while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) ++start;
  std::string_view rest = log.substr(start);
  const std::size_t nl = rest.find('\n');
  return nl == std::string_view::npos ? rest : rest.substr(nl + 1);
}

// Appends one regular file in ustar form: header block, data, padding. The archive is not touched
// until the header is complete, so a refused member leaves it as it was.
std::expected<void, std::string> append_bundle_member(std::string& archive, std::string_view name,
                                                      std::string_view bytes, std::int64_t mtime) {
  // The ustar name field is 100 bytes long, and a name of exactly 100 fills it without a closing
  // NUL.
  if (name.empty() || name.size() > 100) return std::unexpected("archive member name does not fit: " + std::string(name));
  std::array<char, kBlock> header{};
  std::copy(name.begin(), name.end(), header.begin());
  // Mode 0600, owner and group 0, then size and time. The size field has eleven octal digits, so a
  // member must be smaller than 8 GiB; a time before 1970 is stored as 0.
  bool fits = put_octal(&header[100], 8, 0600) && put_octal(&header[108], 8, 0) && put_octal(&header[116], 8, 0) &&
              put_octal(&header[124], 12, bytes.size()) &&
              put_octal(&header[136], 12, static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  if (!fits) return std::unexpected("archive member too large: " + std::string(name));
  header[156] = '0';
  constexpr std::string_view magic("ustar\0" "00", 8);
  std::copy(magic.begin(), magic.end(), header.begin() + 257);
  // The checksum is taken with its own field read as eight blanks.
  std::fill_n(header.begin() + 148, 8, ' ');
  std::uint64_t sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  // Six digits, a NUL and then a blank, as the format wants. The result needs no check: 512 bytes
  // of at most 255 add up to 130560, below the 262144 that six octal digits can hold.
  put_octal(&header[148], 7, sum);
  header[155] = ' ';
  archive.append(header.data(), header.size());
  archive.append(bytes);
  // 1000 bytes of data leave 488 in the last block and get 24 of padding. The outer remainder
  // turns a full block of padding into none when the size is already a multiple of 512.
  archive.append((kBlock - bytes.size() % kBlock) % kBlock, '\0');
  return {};
}

std::expected<std::string, std::string> gzip_compress(std::string_view bytes) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper; zlib writes no name, no comment and MTIME 0.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : "cannot start"));
  std::string out;
  std::array<unsigned char, 64 * 1024> chunk{};
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // New input is handed over once zlib has used up the previous piece. Pieces are capped at 1
    // GiB because avail_in is narrower than size_t on 64-bit systems.
    if (stream.avail_in == 0 && offset < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      stream.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    // Z_FINISH is asked for as soon as the last piece has been handed over and is repeated until
    // Z_STREAM_END, with an emptied output chunk each round. Empty input starts with Z_FINISH and
    // still yields a valid gzip stream.
    rc = deflate(&stream, offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is not fatal in zlib: it says that this call could make no progress. Other
    // errors must release the stream before returning.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string text = std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : "deflate failed");
      deflateEnd(&stream);
      return std::unexpected(std::move(text));
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

// Builds the archive in memory and compresses it in one go. config.ini is left out when there is
// no configuration, and the first member that does not fit ends the build with its error.
std::expected<std::string, std::string> build_support_bundle(const SupportBundleInput& input) {
  std::string archive;
  std::vector<std::pair<std::string_view, std::string>> members;
  members.emplace_back("lumenweft-connector.log", std::string(support_log_tail(input.log)));
  if (input.config) members.emplace_back("config.ini", redact_config(*input.config));
  members.emplace_back("status.json", status_json(input));
  members.emplace_back("data.json", data_json(input));
  for (const auto& [name, bytes] : members) {
    auto appended = append_bundle_member(archive, name, bytes, input.mtime);
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  // Two zero-filled blocks mark the end of a tar archive.
  archive.append(2 * kBlock, '\0');
  return gzip_compress(archive);
}

// Adds the parameter to the query and ahead of any fragment: "/u?a=1#x" with id and 2 becomes
// "/u?a=1&id=2#x". An address that already ends in "?" or "&" gets no second separator.
std::string with_query_param(std::string_view url, std::string_view name, std::string_view value) {
  const std::size_t hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  std::string out(base);
  if (base.find('?') == std::string_view::npos) {
    out += '?';
  } else if (!base.ends_with('?') && !base.ends_with('&')) {
    out += '&';
  }
  out += form_encode(name) + "=" + form_encode(value);
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

SupportUpload support_upload_of(const WebState& state) {
  return SupportUpload{
      .config_path = state.config_path,
      .support_url = state.support_url,
      .status_reader = state.status_reader,
      .log_buffer = state.log_buffer,
      .build_client = [] { return net::build_http_client(std::chrono::seconds(60)); },
      .unix_seconds =
          [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
          },
  };
}

namespace {

struct PreparedUpload {
  net::HttpClientPtr client;
  net::HttpRequest post;
};

// Everything before the upload: the body, the configuration, the log and the
// status read and the bundle built and compressed. File and CPU work, for
// the blocking pool.
std::expected<PreparedUpload, Response> prepare_upload(const Request& request, const SupportUpload& upload) {
  auto body = read_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  // A token in the body is accepted, but nothing reads it; token_set is worked out from the
  // configuration file.
  std::string email, message, unused_token;
  auto read = wire::RecordReader("UploadSupportBody")
                  .required("email", email)
                  .defaulted("message", message)
                  .defaulted("token", unused_token)
                  .array_form(1)
                  .read(*body);
  if (!read) return std::unexpected(body_shape_refusal(read.error().text()));
  if (email.empty()) return std::unexpected(message_response("Invalid email", 400));

  auto config_text = read_config_text(upload.config_path);
  if (!config_text) return std::unexpected(message_response(config_text.error(), 500));

  SupportBundleInput input;
  input.email = email;
  input.message = std::move(message);
  // Has to come before config_text is moved into the input below. Only whether a token exists is
  // passed on, not its value.
  input.token_set = *config_text && !scan_config_token(**config_text).empty();
  input.log = upload.log_buffer.text();
  input.config = std::move(*config_text);
  // The reader, the clock and the client factory may each be unset. The status is then a default
  // value, the time 0 and the client the standard one.
  input.status = upload.status_reader ? upload.status_reader() : wire::Value();
  input.mtime = upload.unix_seconds ? upload.unix_seconds() : 0;
  auto bundle = build_support_bundle(input);
  if (!bundle) return std::unexpected(message_response(bundle.error(), 500));

  auto client = upload.build_client ? upload.build_client() : net::build_http_client(std::chrono::seconds(60));
  if (!client) return std::unexpected(message_response(client.error().message, 500));

  PreparedUpload prepared{std::move(*client), {}};
  prepared.post.method = "POST";
  prepared.post.url = with_query_param(upload.support_url, "id", email);
  prepared.post.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/x-tar"}};
  prepared.post.body = std::move(*bundle);
  return prepared;
}

}  // namespace

// Request and upload are taken by value because a coroutine's reference parameters can dangle once
// it suspends. The pool is a reference and must outlive the work given to it.
boost::asio::awaitable<Response> upload_support_handler(Request request, SupportUpload upload,
                                                        core::BlockingPool& blocking) {
  // By value: a job that already runs outlives a cancelled request.
  auto prepare = [request = std::move(request), upload] { return prepare_upload(request, upload); };
  auto preparing = blocking.run(std::move(prepare));
  std::expected<std::expected<PreparedUpload, Response>, core::TaskFailure> done = co_await std::move(preparing);
  if (!done) done.error().rethrow();  // the connection's boundary answers it
  std::expected<PreparedUpload, Response>& prepared = *done;
  // The error is a finished reply, such as 400 for an empty email, so it goes out as it is and
  // nothing is sent to support.
  if (!prepared) co_return std::move(prepared.error());

  // The answer's body is read on the client's driver thread, and only for a
  // refusal's reply.
  auto answer_body = std::make_shared<std::string>();
  // The string is shared with the callback, so it stays alive as long as either side holds it.
  // Once the cap is reached the allowance is 0 and further chunks add nothing, but the callback
  // goes on returning true.
  prepared->post.on_body = [answer_body](std::string_view chunk) {
    answer_body->append(chunk.substr(0, kAnswerBodyCap - std::min(kAnswerBodyCap, answer_body->size())));
    return true;
  };
  // The wait for the support endpoint holds no thread: the client's driver
  // thread carries the transfer and resumes this coroutine.
  const net::HttpClientPtr client = prepared->client;
  auto sending = client->async_send(std::move(prepared->post));
  net::HttpResult answer = co_await std::move(sending);
  // No answer at all, as opposed to an answer with a refusing status, which is handled further
  // down. Both become a 500 for the page.
  if (!answer) co_return message_response(answer.error().message, 500);
  if (answer->status >= 200 && answer->status <= 299) {
    log::info(kWebUiLogTarget, "support bundle uploaded");
    co_return success_response();
  }
  co_return message_response("support upload failed: " + std::to_string(answer->status) + " " +
                                 std::string(reason_or_unknown(answer->status)) + ", body: " + *answer_body,
                             500);
}

RouteHandler support_upload_route(SupportUpload upload) {
  // The captured upload is passed on as a copy for each request, so the handler can be called
  // again and again, and requests do not share one SupportUpload object.
  return [upload = std::move(upload)](Request request, core::BlockingPool& blocking) {
    return upload_support_handler(std::move(request), upload, blocking);
  };
}

}  // namespace lw::webui
