#include "lw/core/io_thread.hpp"

namespace lw::core {
namespace {

thread_local bool t_on_io_thread = false;

}  // namespace

IoThreadScope::IoThreadScope() noexcept : outer_(t_on_io_thread) { t_on_io_thread = true; }
IoThreadScope::~IoThreadScope() { t_on_io_thread = outer_; }

bool on_io_thread() noexcept { return t_on_io_thread; }

}  // namespace lw::core
