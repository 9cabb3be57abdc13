#pragma once
// Failure texts of the uploads, joined from texts and numbers.
#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include "lw/core/task.hpp"
#include "lw/media/upload.hpp"

namespace lw::media::detail {

inline void append_fragment(std::string& out, std::string_view fragment) { out += fragment; }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
void append_fragment(std::string& out, N n) {
  out += std::to_string(n);
}

template <class... Fragments>
std::string upload_text(const Fragments&... fragments) {
  std::string out;
  (append_fragment(out, fragments), ...);
  return out;
}

// The file could not be opened because the blocking job that was to open it
// failed: the text names the file and says so; the fault goes to the log.
inline UploadFailure open_job_failure(const std::filesystem::path& path, const core::TaskFailure& failure) {
  return UploadFailure{.message = upload_text("open ", path.string(), ": background task failed"),
                       .detail = failure.what(),
                       .reason = UploadFailureReason::file_unavailable};
}

}  // namespace lw::media::detail
