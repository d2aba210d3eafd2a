// Test support: make chosen system calls fail with a chosen error number, or
// kill the process that makes them, in the calling process and everything it
// starts, through a seccomp filter that libseccomp builds for the machine's
// own architecture (its system call numbers and argument layout).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A condition on one argument of a call.
struct ArgumentMatch {
  enum class Test {
    MaskedEqual,  // (argument & mask) == value
    NotEqual,     // argument != value, over the whole register; no mask
  };
  unsigned index;  // 0 for the first argument
  std::uint64_t value;
  // Descriptors, sizes, flags and ioctl requests are 32-bit values to the
  // kernel, which ignores the upper half of their registers: by default
  // only the lower half is compared.
  std::uint64_t mask = 0xffffffff;
  Test test = Test::MaskedEqual;
};

struct SyscallFailure {
  long number;    // SYS_... of the native architecture
  int error = 0;  // errno value returned; 0 makes the call return 0
  // The call kills the process with SIGSYS instead of failing: a call that
  // must never be made shows in how the process ends.
  bool kill_process = false;
  // Further conditions, all of which a call must meet.
  std::vector<ArgumentMatch> arguments = {};
};

// What a test that needs a filter says when the kernel refuses it, before
// the kernel's reason.
inline constexpr const char* SECCOMP_REFUSED =
    "installing the seccomp filter, which needs a kernel with "
    "CONFIG_SECCOMP_FILTER and no filter of a container's that forbids one";

// A filter that fails (or kills on) each listed call and lets the rest
// through. It is built when constructed and takes effect only when loaded,
// so a parent can build it before fork and the child load it before exec.
class SeccompFilter {
 public:
  explicit SeccompFilter(const std::vector<SyscallFailure>& failures);

  // False when a rule could not be expressed.
  bool built() const { return context_ != nullptr; }

  // Installs the filter in the calling thread; false when the kernel refuses
  // it, with errno set to the kernel's reason. seccomp_load turns the rules
  // into a BPF program on the heap, which is safe in the child of a fork made
  // by a single-threaded process, as no other thread can have held the
  // allocator's lock.
  bool load() const;

 private:
  struct Release {
    void operator()(void* context) const;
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
