#pragma once
// Turns the sequence name of a sync packet into the file name of the media it
// plays: xSchedule's playlist audio override first, else the media name the
// FSEQ file stores, looked up on disk by the show-folder search.
//
// Boxed as the configuration's SequenceMediaResolver by
// new_show_catalog_handle, then owned and called by the sync machine only
// (exclusive use, one thread). Its
// file-system work (metadata, the FSEQ header, "xlights.xschedule", possibly
// building the show folder's index, bounded at 200000 entries and 15 s) runs
// inline on the caller.
//
// Limits: at most 1024 names are remembered (least recently used first
// out); a name not found is searched again after 30 s; a found one when its
// FSEQ file's modification time changed; "xlights.xschedule" is looked at
// at most once per 5 s. "sequence not found in the show or media folders" is
// logged at info level at most once per name per 10 minutes and at most 10
// times a minute in all, otherwise at debug level (the names come from the
// network).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lw/core/time.hpp"
#include "lw/multisync/config.hpp"
#include "lw/multisync/show_paths.hpp"
#include "lw/multisync/show_settings.hpp"

namespace lw::multisync {

class ShowSequenceResolver {
 public:
  static constexpr std::size_t kMaxNames = 1024;

  // Follows EZPlayer's open show folder when `settings` has no show folder
  // but EZPlayer's state; reads xSchedule's overrides only for xSchedule.
  ShowSequenceResolver(const ShowSettings& settings, core::TimeSource& time, ShowIndexSettings index = {});
  ~ShowSequenceResolver();
  ShowSequenceResolver(ShowSequenceResolver&&) noexcept;
  ShowSequenceResolver& operator=(ShowSequenceResolver&&) noexcept;

  // A bare file name (no folder part), or nullopt. Never fails.
  std::optional<std::string> resolve_sequence_media(std::string_view sequence);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Returns `config` with a new ShowSequenceResolver, built from its show
// settings (show folder, media folders, EZPlayer's state, xSchedule flag),
// boxed in its resolver slot, and with its follower-starter slot emptied.
// Called once, after the show settings are final; the player's follower
// starter is filled in afterwards. `time` must outlive the resolver.
MultiSyncConfig new_show_catalog_handle(MultiSyncConfig config, core::TimeSource& time = core::real_time(),
                                        ShowIndexSettings index = {});

}  // namespace lw::multisync
