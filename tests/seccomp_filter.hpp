// Test support: make chosen system calls fail with a chosen error number in
// the calling process and everything it starts, through a seccomp filter.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct SyscallFailure {
  long number;       // SYS_... of the native architecture
  int error;         // errno value returned; 0 makes the call return 0
  int only_fd = -1;  // when set, only calls whose first argument is this
};

#if defined(__x86_64__)
inline constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t NATIVE_AUDIT_ARCH = 0;  // no filter is built
#endif

// A filter program that fails each listed call and lets the rest through.
inline std::vector<sock_filter> seccomp_program(
    const std::vector<SyscallFailure>& failures) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const SyscallFailure& f : failures) {
    const sock_filter fail =
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO |
                     (static_cast<std::uint32_t>(f.error) & SECCOMP_RET_DATA));
    const bool by_fd = f.only_fd >= 0;
    program.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                               static_cast<std::uint32_t>(f.number), 0,
                               static_cast<std::uint8_t>(by_fd ? 3 : 1)));
    if (by_fd) {
      // The low half of the first argument, on a little-endian machine.
      program.push_back(
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                 static_cast<std::uint32_t>(f.only_fd), 0, 1));
    }
    program.push_back(fail);
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Installs a program built beforehand. It allocates nothing, so it may run
// between fork and exec. False when the kernel refuses it.
inline bool install_seccomp(const std::vector<sock_filter>& program) {
  if (NATIVE_AUDIT_ARCH == 0) return false;
  sock_fprog fprog{static_cast<unsigned short>(program.size()),
                   const_cast<sock_filter*>(program.data())};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

inline bool fail_syscalls(const std::vector<SyscallFailure>& failures) {
  return install_seccomp(seccomp_program(failures));
}
