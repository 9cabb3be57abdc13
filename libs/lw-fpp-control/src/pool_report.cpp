/*
 * Hands out a view of a static table of playlist item words, whatever value is passed.
 */
#include "lw/fpp/pool_report.hpp"

#include <array>

namespace lw::fpp {
namespace {
constexpr std::array<std::string_view, 3> kPlaylistItemTypeWords{"sequence", "command", "media"};
}  // namespace

std::span<const std::string_view> words(PlaylistItemType) noexcept { return kPlaylistItemTypeWords; }

}  // namespace lw::fpp
