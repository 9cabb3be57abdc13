#pragma once
// The shared environment guard, under the name these tests use.
#include "lw/test_support/env_guard.hpp"

namespace lw::config::testing {

using lw::test_support::EnvGuard;

}  // namespace lw::config::testing
