// Test support: make chosen system calls fail with a chosen error number, or
// kill the process that makes them, in the calling process and everything it
// starts, through a seccomp filter.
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
  // When set, only calls whose second argument is this (an ioctl request).
  long only_second = -1;
  // The call kills the process with SIGSYS instead of failing: a call that
  // must never be made shows in how the process ends.
  bool kill_process = false;
};

#if defined(__x86_64__)
inline constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t NATIVE_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t NATIVE_AUDIT_ARCH = 0;  // no filter is built
#endif

// A filter program that fails (or kills on) each listed call and lets the
// rest through.
inline std::vector<sock_filter> seccomp_program(
    const std::vector<SyscallFailure>& failures) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The low half of each argument, on a little-endian machine.
  constexpr std::uint32_t first_argument = offsetof(seccomp_data, args);
  constexpr std::uint32_t second_argument =
      first_argument + sizeof(std::uint64_t);
  for (const SyscallFailure& f : failures) {
    struct Match {
      std::uint32_t offset;
      std::uint32_t value;
    };
    std::vector<Match> matches = {
        {offsetof(seccomp_data, nr), static_cast<std::uint32_t>(f.number)}};
    if (f.only_fd >= 0) {
      matches.push_back(
          {first_argument, static_cast<std::uint32_t>(f.only_fd)});
    }
    if (f.only_second >= 0) {
      matches.push_back(
          {second_argument, static_cast<std::uint32_t>(f.only_second)});
    }
    // Each mismatch jumps over the rest of this rule: the loads and tests
    // still to come and the return.
    for (std::size_t i = 0; i < matches.size(); ++i) {
      const auto rest =
          static_cast<std::uint8_t>((matches.size() - i - 1) * 2 + 1);
      program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, matches[i].offset));
      program.push_back(
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, matches[i].value, 0, rest));
    }
    program.push_back(BPF_STMT(
        BPF_RET | BPF_K,
        f.kill_process
            ? SECCOMP_RET_KILL_PROCESS
            : SECCOMP_RET_ERRNO |
                  (static_cast<std::uint32_t>(f.error) & SECCOMP_RET_DATA)));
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
