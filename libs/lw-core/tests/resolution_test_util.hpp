#pragma once
// Tables that run once per way a walk resolves beneath a folder that others
// may write (detail::Resolution). The kernel's way is the program's default;
// where the kernel cannot resolve beneath a folder (an emulator: qemu-user
// 7.2 answers openat2 with ENOSYS) that default falls back to one name at a
// time, and the kernel's half of the table then shows that the fallback
// gives the same answers. Outside an emulator, a kernel of 5.6 or later must
// have been found to have openat2.
#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "lw/core/own_files.hpp"
#include "lw/test_support/emulator.hpp"

namespace lw::core::test_util {

enum class KernelWay {
  testable,          // the kernel has it, or an emulator's fallback runs
  predates_openat2,  // a kernel before 5.6: the half is skipped
  unusable,          // a kernel that has it, found unusable: a failure
};

struct KernelWayHere {
  KernelWay way = KernelWay::testable;
  std::string message;
};

inline KernelWayHere kernel_way_here() {
  if (detail::kernel_resolves_beneath() || test_support::emulator()) return {};
  utsname names{};
  if (::uname(&names) != 0) return {KernelWay::unusable, "the probe found no openat2 (and uname failed)"};
  unsigned major = 0, minor = 0;
  const bool read = std::sscanf(names.release, "%u.%u", &major, &minor) == 2;
  const std::string release = names.release;
  if (read && (major < 5 || (major == 5 && minor < 6)))
    return {KernelWay::predates_openat2, "this kernel (" + release + ") predates openat2 (Linux 5.6)"};
  return {KernelWay::unusable, "this kernel (" + release +
                                   ") has openat2, but the probe found it unusable (a seccomp filter that refuses "
                                   "it?): the kernel's way goes untested here"};
}

}  // namespace lw::core::test_util
