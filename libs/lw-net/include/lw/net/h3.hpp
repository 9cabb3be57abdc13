#pragma once
// The small part of HTTP/3 a WebTransport session needs, shared by the
// client and the loopback test server: QUIC variable-length integers, frames
// and capsules (both type-length-value), SETTINGS, and header blocks.
//
// Header blocks are written with QPACK's static table only (no dynamic
// table, no Huffman coding: both sides announce a table capacity of 0) and
// read with nghttp3's QPACK decoder, which also takes Huffman-coded strings.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::net::h3 {

inline constexpr std::uint64_t stream_type_control = 0x00;
inline constexpr std::uint64_t frame_data = 0x00;
inline constexpr std::uint64_t frame_headers = 0x01;
inline constexpr std::uint64_t frame_settings = 0x04;
inline constexpr std::uint64_t frame_goaway = 0x07;

inline constexpr std::uint64_t setting_qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t setting_qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t setting_enable_connect_protocol = 0x08;
inline constexpr std::uint64_t setting_h3_datagram = 0x33;
inline constexpr std::uint64_t setting_h3_datagram_draft04 = 0xffd277;
inline constexpr std::uint64_t setting_enable_webtransport_draft02 = 0x2b603742;
inline constexpr std::uint64_t setting_webtransport_max_sessions_draft07 = 0xc671706a;
inline constexpr std::uint64_t setting_wt_max_sessions = 0x14e9cd29;

inline constexpr std::uint64_t capsule_close_session = 0x2843;
inline constexpr std::uint64_t capsule_drain_session = 0x78ae;

// HTTP/3 error codes used when a session ends.
inline constexpr std::uint64_t error_no_error = 0x100;
inline constexpr std::uint64_t error_frame = 0x106;
inline constexpr std::uint64_t error_settings = 0x109;
inline constexpr std::uint64_t error_request_cancelled = 0x10c;

void put_varint(std::string& out, std::uint64_t value);
// The integer at the front of `in` and its length; nullopt when incomplete.
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::span<const std::uint8_t> in) noexcept;
std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view in) noexcept;

// A frame or a capsule: type, length, payload.
struct Tlv {
  std::uint64_t type = 0;
  std::string payload;
};
std::string encode_tlv(std::uint64_t type, std::string_view payload);
// Takes one whole TLV off the front of `buffer`: nullopt while incomplete;
// an error when its length exceeds `max_payload`.
[[nodiscard]] std::expected<std::optional<Tlv>, std::string> take_tlv(std::string& buffer, std::size_t max_payload);

using Settings = std::map<std::uint64_t, std::uint64_t>;
// What both ends of a WebTransport connection announce: no QPACK dynamic
// table, extended CONNECT, HTTP/3 datagrams and WebTransport in the current
// and the earlier drafts' code points.
Settings webtransport_settings();
std::string encode_settings(const Settings& settings);
[[nodiscard]] std::expected<Settings, std::string> decode_settings(std::string_view payload);
// Whether the peer's SETTINGS allow a WebTransport session with datagrams:
// extended CONNECT, HTTP/3 datagrams and WebTransport (any draft) all on.
bool allows_webtransport(const Settings& peer);

using Fields = std::vector<std::pair<std::string, std::string>>;
std::string encode_fields(const Fields& fields);
[[nodiscard]] std::expected<Fields, std::string> decode_fields(std::string_view block);
// The value of the first field named `name`, if any.
std::optional<std::string> field(const Fields& fields, std::string_view name);

}  // namespace lw::net::h3
