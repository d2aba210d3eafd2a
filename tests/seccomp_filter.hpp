// Test support: make chosen system calls fail with a chosen error number, or
// kill the process that makes them, in the calling process and everything it
// starts, through a seccomp filter that libseccomp builds for the machine's
// own architecture (its system call numbers and argument layout).
#pragma once

#include <seccomp.h>

#include <cstdint>
#include <memory>
#include <vector>

struct SyscallFailure {
  long number;       // SYS_... of the native architecture
  int error;         // errno value returned; 0 makes the call return 0
  int only_fd = -1;  // when set, only calls whose first argument is this
  // When set, only calls whose second argument is this (an ioctl request).
  long only_second = -1;
  // The call kills the process with SIGSYS instead of failing: a call that
  // must never be made shows in how the process ends.
  bool kill_process = false;
};

// A filter that fails (or kills on) each listed call and lets the rest
// through. It is built when constructed and takes effect only when loaded,
// so a parent can build it before fork and the child load it before exec.
class SeccompFilter {
 public:
  explicit SeccompFilter(const std::vector<SyscallFailure>& failures)
      : context_(seccomp_init(SCMP_ACT_ALLOW)) {
    if (!context_) return;
    for (const SyscallFailure& f : failures) {
      std::vector<scmp_arg_cmp> matches;
      if (f.only_fd >= 0) matches.push_back(lower_half_is(0, f.only_fd));
      if (f.only_second >= 0) {
        matches.push_back(lower_half_is(1, f.only_second));
      }
      const std::uint32_t action =
          f.kill_process ? SCMP_ACT_KILL_PROCESS
                         : SCMP_ACT_ERRNO(static_cast<std::uint32_t>(f.error));
      if (seccomp_rule_add_array(
              context_.get(), action, static_cast<int>(f.number),
              static_cast<unsigned>(matches.size()), matches.data()) != 0) {
        context_.reset();
        return;
      }
    }
  }

  // False when a rule could not be expressed.
  bool built() const { return context_ != nullptr; }

  // Installs the filter in the calling thread; false when the kernel refuses
  // it. seccomp_load turns the rules into a BPF program on the heap, which
  // is safe in the child of a fork made by a single-threaded process, as no
  // other thread can have held the allocator's lock.
  bool load() const {
    return context_ != nullptr && seccomp_load(context_.get()) == 0;
  }

 private:
  // The descriptor and the ioctl request are 32-bit values to the kernel,
  // which ignores the upper half of their registers: the match compares the
  // lower half of argument `index` alone. (The struct is built here rather
  // than by libseccomp's SCMP_A0 macros, whose C compound literals are no
  // C++.)
  static scmp_arg_cmp lower_half_is(unsigned index, long value) {
    return {index, SCMP_CMP_MASKED_EQ, 0xffffffff,
            static_cast<std::uint32_t>(value)};
  }

  struct Release {
    void operator()(void* context) const { seccomp_release(context); }
  };
  std::unique_ptr<void, Release> context_;
};

#if RACE_START_EMULATED
// Under qemu-user, where no filter can be installed: fails the C library
// functions that make these calls instead (tests/emulated_failures.cpp).
// False for a call or a match it cannot fail that way.
bool fail_library_calls(const std::vector<SyscallFailure>& failures);
#endif

// Makes the listed calls fail in the calling process from now on.
inline bool fail_syscalls(const std::vector<SyscallFailure>& failures) {
#if RACE_START_EMULATED
  return fail_library_calls(failures);
#else
  return SeccompFilter(failures).load();
#endif
}
