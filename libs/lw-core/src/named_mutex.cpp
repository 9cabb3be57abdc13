/*
 * A guard destroyed by a new exception poisons its mutex; the next guard to lock it ends the
 * process.
 */
#include "lw/core/named_mutex.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lw::core {

NamedMutex::Guard::Guard(NamedMutex& m) : m_(m), exceptions_at_lock_(std::uncaught_exceptions()) {
  m_.mutex_.lock();
  if (m_.poisoned()) {
    m_.mutex_.unlock();
    m_.die();
  }
}

NamedMutex::Guard::~Guard() {
  // Compared with the count at lock, so a guard made during unwinding does not poison.
  if (std::uncaught_exceptions() > exceptions_at_lock_) m_.poisoned_.store(true, std::memory_order_release);
  m_.mutex_.unlock();
}

void NamedMutex::die() const {
  const std::string line = std::string(name_) + ": poisoned\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(101);
}

}  // namespace lw::core
