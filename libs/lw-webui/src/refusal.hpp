#pragma once
// How the page logs a request it refuses: a line a LAN client can repeat at
// will, so it goes through the page's repeat gate (WebState::refusals) keyed
// by the route.
#include <initializer_list>
#include <string_view>

#include "lw/log/log.hpp"
#include "lw/log/repeat.hpp"

namespace lw::webui {

// A WARN line of a refusal on `route` (target lw_webui), through `repeats`
// where there is one; without one, every line is logged.
void warn_refusal(log::RepeatGate* repeats, std::string_view message, std::string_view route,
                  std::initializer_list<log::Field> fields = {});

}  // namespace lw::webui
