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
#include <vector>

#include "seccomp_filter.hpp"

namespace {

// Armed in the process that is about to fail; there is no disarming, as with
// a seccomp filter.
std::array<SyscallFailure, 8> armed;
std::size_t armed_count = 0;

// The armed failure for a call of `number` whose first argument is `first`.
const SyscallFailure* failure_for(long number, long first) {
  for (std::size_t i = 0; i < armed_count; ++i) {
    const SyscallFailure& f = armed[i];
    if (f.number == number && (f.only_fd < 0 || f.only_fd == first)) return &f;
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
    // Only these calls are caught here, and no match beyond the first
    // argument.
    const bool caught = f.number == SYS_write || f.number == SYS_getrandom ||
                        f.number == SYS_nanosleep ||
                        f.number == SYS_clock_nanosleep;
    if (!caught || f.only_second >= 0 || !f.arguments.empty() ||
        armed_count == armed.size()) {
      return false;
    }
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
