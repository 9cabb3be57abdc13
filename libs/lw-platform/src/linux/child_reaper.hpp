#pragma once
// Collects the exit status of child processes nobody waits for, so that they
// do not stay behind as zombies.
#include <sys/types.h>

namespace lw::platform::detail {

// Hands `pid` (a child of this process that nobody else waits for) to the
// process's reaper: one thread, owned and joined at exit, that waits for
// every such child to end without blocking on any one of them. False when
// the reaper could not take it (no thread could be started); the child then
// stays a zombie until it is collected otherwise or this process ends.
// Thread-safe.
bool reap_when_ended(pid_t pid);

}  // namespace lw::platform::detail
