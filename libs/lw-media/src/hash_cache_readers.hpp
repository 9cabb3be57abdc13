#pragma once
// The two readers behind parse_hash_cache, apart so that the fuzz target can
// hold one against the other: the fast one must never read a text otherwise
// than the strict one.
#include <optional>
#include <string_view>

#include "lw/media/index.hpp"
#include "lw/wire/parse.hpp"

namespace lw::media {

// The layout serialize_hash_cache writes, read without building the document;
// nullopt for any other text (the strict reader then has the last word).
std::optional<HashCache> read_written_layout(std::string_view text, const wire::ParseLimits& limits);
// The strict reader alone: any JSON layout.
std::optional<HashCache> read_hash_cache_document(std::string_view text, const wire::ParseLimits& limits);

}  // namespace lw::media
