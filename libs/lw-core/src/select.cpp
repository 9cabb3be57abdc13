#include "lw/core/select.hpp"

#include <random>

namespace lw::core::detail {

std::size_t random_branch(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace lw::core::detail
