/*
 * Converts between bytes and the HTTP/3 values a WebTransport session needs: variable-length
 * integers, type-length-value frames, SETTINGS and QPACK field sections. The functions keep no
 * state between calls; the one thing changed in place is the caller's receive buffer, from which
 * take_tlv removes each finished frame. The integer routines carry the framing and the SETTINGS
 * pairs, while field sections use QPACK's own integer format. Encoding of fields is done by hand
 * against a small static table, but decoding goes through nghttp3. Neither direction uses the
 * QPACK dynamic table, and the advertised settings say so to the peer.
 */
#include "lw/net/h3.hpp"

#include <array>
#include <memory>

#include <nghttp3/nghttp3.h>

namespace lw::net::h3 {

// Picks the shortest of four sizes and stores the size in the top two bits of the first byte. For
// example, 300 is 0x012c, needs two bytes and goes out as 0x41 0x2c.
void put_varint(std::string& out, std::uint64_t value) {
  auto put = [&](std::uint64_t v, int bytes, std::uint8_t prefix) {
    for (int i = bytes - 1; i >= 0; --i) {
      auto b = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
      if (i == bytes - 1) b |= prefix;
      out.push_back(static_cast<char>(b));
    }
  };
  if (value < (1ull << 6)) {
    put(value, 1, 0x00);
  } else if (value < (1ull << 14)) {
    put(value, 2, 0x40);
  } else if (value < (1ull << 30)) {
    put(value, 4, 0x80);
  } else {
    // The mask clears the two bits that the 0xc0 prefix takes over, so value bits cannot mix with
    // the size tag.
    put(value & ((1ull << 62) - 1), 8, 0xc0);
  }
}

// Returns the value and the number of bytes it took, or nullopt when the input is empty or ends
// inside the integer. For 0x41 0x2c the top bits give 1, so the length is 2 and the value is (1 <<
// 8) | 0x2c = 300.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> in) noexcept {
  if (in.empty()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return std::pair{v, len};
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view in) noexcept {
  return read_varint(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
}

std::string encode_tlv(std::uint64_t type, std::string_view payload) {
  std::string out;
  put_varint(out, type);
  put_varint(out, payload.size());
  out.append(payload);
  return out;
}

// An empty optional means that more bytes are needed; the buffer is then untouched, so the caller
// can append and call again. An error means the declared length exceeds max_payload.
std::expected<std::optional<Tlv>, std::string> take_tlv(std::string& buffer, std::size_t max_payload) {
  const auto type = read_varint(std::string_view(buffer));
  if (!type) return std::optional<Tlv>{};
  const auto len = read_varint(std::string_view(buffer).substr(type->second));
  if (!len) return std::optional<Tlv>{};
  // Checked before the payload is complete, so an oversized frame is refused from its header alone
  // instead of being buffered first.
  if (len->first > max_payload) return std::unexpected(std::string("HTTP/3 frame too large"));
  const std::size_t head = type->second + len->second;
  // The subtraction cannot wrap, because both integers were read in full from this buffer and head
  // is at most its size.
  if (buffer.size() - head < len->first) return std::optional<Tlv>{};
  Tlv tlv{type->first, buffer.substr(head, static_cast<std::size_t>(len->first))};
  buffer.erase(0, head + static_cast<std::size_t>(len->first));
  return std::optional<Tlv>{std::move(tlv)};
}

// Related ids are sent side by side so that peers following different drafts can find one they
// know. The two QPACK zeros match decode_fields, which gives its decoder no dynamic table.
Settings webtransport_settings() {
  return {{setting_qpack_max_table_capacity, 0},
          {setting_qpack_blocked_streams, 0},
          {setting_enable_connect_protocol, 1},
          {setting_h3_datagram, 1},
          {setting_h3_datagram_draft04, 1},
          {setting_enable_webtransport_draft02, 1},
          {setting_webtransport_max_sessions_draft07, 1},
          {setting_wt_max_sessions, 1}};
}

std::string encode_settings(const Settings& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    put_varint(payload, id);
    put_varint(payload, value);
  }
  return encode_tlv(frame_settings, payload);
}

std::expected<Settings, std::string> decode_settings(std::string_view payload) {
  Settings out;
  while (!payload.empty()) {
    const auto id = read_varint(payload);
    if (!id) return std::unexpected(std::string("malformed SETTINGS"));
    payload.remove_prefix(id->second);
    const auto value = read_varint(payload);
    if (!value) return std::unexpected(std::string("malformed SETTINGS"));
    payload.remove_prefix(value->second);
    // emplace reports false when the id is already present, so a duplicate fails the whole payload
    // rather than overriding the earlier value.
    if (!out.emplace(id->first, value->first).second) return std::unexpected(std::string("repeated setting"));
  }
  return out;
}

// The peer needs extended CONNECT, at least one datagram setting and at least one WebTransport
// setting. A missing id counts the same as a zero value.
bool allows_webtransport(const Settings& peer) {
  auto on = [&](std::uint64_t id) {
    auto it = peer.find(id);
    return it != peer.end() && it->second != 0;
  };
  const bool datagrams = on(setting_h3_datagram) || on(setting_h3_datagram_draft04);
  const bool webtransport = on(setting_enable_webtransport_draft02) || on(setting_webtransport_max_sessions_draft07) ||
                            on(setting_wt_max_sessions);
  return on(setting_enable_connect_protocol) && datagrams && webtransport;
}

namespace {

// QPACK integers: the low `prefix` bits of the first byte, then 7 bits a byte.
void put_prefixed(std::string& out, std::uint8_t first, int prefix, std::uint64_t value) {
  const std::uint64_t max = (1u << prefix) - 1;
  // A value equal to max must take the long form, since a prefix of all ones announces more bytes.
  // With prefix 4 and first 0x50, index 15 becomes 0x5f 0x00 and index 25 becomes 0x5f 0x0a.
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The static table entries these sessions write (RFC 9204 Appendix A).
struct StaticEntry {
  std::string_view name;
  std::string_view value;
  std::uint8_t index;
};
// Order matters for repeated names: a :status value not listed here borrows the name from the
// first such entry, index 25.
constexpr std::array<StaticEntry, 10> static_entries{{{":authority", "", 0},
                                                      {":path", "/", 1},
                                                      {":method", "CONNECT", 15},
                                                      {":scheme", "https", 23},
                                                      {":status", "200", 25},
                                                      {":status", "404", 27},
                                                      {":status", "503", 28},
                                                      {":status", "400", 67},
                                                      {":status", "403", 68},
                                                      {":status", "500", 71}}};

}  // namespace

std::string encode_fields(const Fields& fields) {
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  std::string out("\x00\x00", 2);  // required insert count 0, base 0
  for (const auto& [name, value] : fields) {
    const StaticEntry* by_name = nullptr;
    bool exact = false;
    for (const auto& e : static_entries) {
      if (e.name != name) continue;
      if (e.value == value) {
        by_name = &e;
        exact = true;
        break;
      }
      // Remembers the first name match but keeps searching, as a later entry may match the value
      // too and save sending it.
      if (by_name == nullptr) by_name = &e;
    }
    if (exact) {
      put_prefixed(out, 0xc0, 6, by_name->index);  // indexed field line, static
      continue;
    }
    if (by_name != nullptr) {
      put_prefixed(out, 0x50, 4, by_name->index);  // literal with static name reference
    } else {
      put_prefixed(out, 0x20, 3, name.size());  // literal with literal name
      out.append(name);
    }
    // The 0x80 bit stays clear, which marks the value as plain bytes rather than Huffman-coded.
    put_prefixed(out, 0x00, 7, value.size());
    out.append(value);
  }
  return out;
}

std::expected<Fields, std::string> decode_fields(std::string_view block) {
  nghttp3_qpack_decoder* raw_decoder = nullptr;
  if (nghttp3_qpack_decoder_new(&raw_decoder, 0, 0, nghttp3_mem_default()) != 0) {
    return std::unexpected(std::string("QPACK: out of memory"));
  }
  std::unique_ptr<nghttp3_qpack_decoder, void (*)(nghttp3_qpack_decoder*)> decoder(raw_decoder,
                                                                                    nghttp3_qpack_decoder_del);
  nghttp3_qpack_stream_context* raw_context = nullptr;
  if (nghttp3_qpack_stream_context_new(&raw_context, 0, nghttp3_mem_default()) != 0) {
    return std::unexpected(std::string("QPACK: out of memory"));
  }
  std::unique_ptr<nghttp3_qpack_stream_context, void (*)(nghttp3_qpack_stream_context*)> context(
      raw_context, nghttp3_qpack_stream_context_del);
  Fields out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    // The final argument says the block is complete. A call may stop after one field, so p and
    // left advance by what it consumed.
    const auto n = nghttp3_qpack_decoder_read_request(decoder.get(), context.get(), &nv, &flags, p, left, 1);
    if (n < 0) return std::unexpected(std::string("QPACK: ") + nghttp3_strerror(static_cast<int>(n)));
    p += n;
    left -= static_cast<std::size_t>(n);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      const auto name = nghttp3_rcbuf_get_buf(nv.name);
      const auto value = nghttp3_rcbuf_get_buf(nv.value);
      out.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                       std::string(reinterpret_cast<const char*>(value.base), value.len));
      // The decoder hands over a reference to each buffer along with the field, so both are
      // released once the bytes are copied.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) return out;
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
      return std::unexpected(std::string("QPACK: header block needs a dynamic table"));
    }
    // Stops a loop that can make no more progress. It follows the FINAL check because a finished
    // block may also end on a call that consumes nothing.
    if (n == 0 && left == 0) return std::unexpected(std::string("QPACK: incomplete header block"));
  }
}

// Returns a copy of the first match, comparing names exactly; nullopt means absent, which differs
// from a field with an empty value.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace lw::net::h3
