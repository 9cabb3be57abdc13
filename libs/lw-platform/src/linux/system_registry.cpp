#include "lw/platform/registry.hpp"

namespace lw::platform {

// Linux has no registry: nothing is installed there in the registry's sense,
// and what the program writes (its autostart entry) lives for this process.
Registry& system_registry() {
  static MemoryRegistry registry;
  return registry;
}

}  // namespace lw::platform
