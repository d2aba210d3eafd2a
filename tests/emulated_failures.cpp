// Test support for cross builds, whose tests run under qemu-user: qemu
// refuses to install a seccomp filter for the programs it runs, so the unit
// tests' chosen system calls fail one level up instead, in the C library
// functions that the program's code calls. This file defines those
// functions; the test executable's definitions take the place of the C
// library's. Unarmed, each makes its system call as the C library would.
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "seccomp_filter.hpp"

namespace {

// Armed in the process that is about to fail; there is no disarming, as with
// a seccomp filter.
std::array<SyscallFailure, 8> armed;
std::size_t armed_count = 0;

// Whether `f` has no condition but one on the first argument, a masked
// value: the descriptor of a write.
bool on_first_argument_only(const SyscallFailure& f) {
  return f.arguments.size() == 1 && f.arguments[0].index == 0 &&
         f.arguments[0].test == ArgumentMatch::Test::MaskedEqual;
}

// The armed failure for a call of `number` whose first argument is `first`.
const SyscallFailure* failure_for(long number, long first) {
  for (std::size_t i = 0; i < armed_count; ++i) {
    const SyscallFailure& f = armed[i];
    if (f.number != number) continue;
    if (f.arguments.empty()) return &f;
    const ArgumentMatch& match = f.arguments[0];
    if ((static_cast<std::uint64_t>(first) & match.mask) == match.value) {
      return &f;
    }
  }
  return nullptr;
}

// What the call returns when `f` makes it fail, as the filter would.
long fail(const SyscallFailure& f) {
  if (f.kill_process) {
    ::signal(SIGSYS, SIG_DFL);
    ::raise(SIGSYS);
  }
  if (f.error == 0) return 0;
  errno = f.error;
  return -1;
}

}  // namespace

bool fail_library_calls(const std::vector<SyscallFailure>& failures) {
  for (const SyscallFailure& f : failures) {
    // Only these calls are caught here, and no match beyond a write's
    // descriptor.
    const bool caught = f.number == SYS_write || f.number == SYS_getrandom ||
                        f.number == SYS_nanosleep ||
                        f.number == SYS_clock_nanosleep;
    const bool expressible = f.arguments.empty() || (f.number == SYS_write &&
                                                     on_first_argument_only(f));
    if (!caught || !expressible || armed_count == armed.size()) return false;
    armed[armed_count++] = f;
  }
  return true;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  if (const SyscallFailure* f = failure_for(SYS_write, fd)) return fail(*f);
  return ::syscall(SYS_write, fd, buffer, size);
}

extern "C" ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  if (const SyscallFailure* f = failure_for(SYS_getrandom, -1)) {
    return fail(*f);
  }
  return ::syscall(SYS_getrandom, buffer, size, flags);
}

// The C library's nanosleep makes either call, depending on the target.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  const SyscallFailure* f = failure_for(SYS_nanosleep, -1);
  if (f == nullptr) f = failure_for(SYS_clock_nanosleep, -1);
  if (f != nullptr) return static_cast<int>(fail(*f));
  return static_cast<int>(
      ::syscall(SYS_clock_nanosleep, CLOCK_REALTIME, 0, request, remaining));
}
