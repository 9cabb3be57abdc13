#include "lw/core/io_thread.hpp"

#include <pthread.h>

#include <cstring>

namespace lw::core {
namespace {

thread_local bool t_on_io_thread = false;

}  // namespace

IoThreadScope::IoThreadScope() noexcept : outer_(t_on_io_thread) { t_on_io_thread = true; }
IoThreadScope::~IoThreadScope() { t_on_io_thread = outer_; }

bool on_io_thread() noexcept { return t_on_io_thread; }

void name_this_thread(const char* name) noexcept {
  // The kernel refuses (ERANGE) rather than cuts a name over 15 bytes.
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  (void)::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace lw::core
