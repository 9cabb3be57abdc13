#pragma once
// A test seam of the save procedure: called just before the lost-update check
// that precedes the rename, so a test can play the other writer of the file.
#include <functional>

namespace lw::config::detail {

void set_before_rename_hook_for_tests(std::function<void()> hook);

}  // namespace lw::config::detail
