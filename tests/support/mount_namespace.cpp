#include "mount_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// What would let an ordinary user have the user namespace that
// unshare(2) refused with `error`.
const char* user_namespace_remedy(int error) {
  switch (error) {
    case EPERM:
      return "the kernel refuses this user a user namespace "
             "(kernel.unprivileged_userns_clone=0, or a seccomp filter such "
             "as a container's forbids them): run the tests as root, or "
             "allow them (sysctl kernel.unprivileged_userns_clone=1)";
    case ENOSPC:
      return "no user namespace is left to this user (user.max_user_namespaces"
             "=0, or its limit reached): run the tests as root, or raise it "
             "(sysctl user.max_user_namespaces=15000)";
    case EINVAL:
      // The kernel makes no user namespace for a process of several
      // threads, and qemu-user keeps a thread of its own in every process.
      return RACE_START_EMULATED
                 ? "under qemu-user every process has a thread of qemu's "
                   "own, and the kernel makes a user namespace only for a "
                   "process of one thread: run the tests as root, or "
                   "natively"
                 : "the kernel has no user namespaces (built without "
                   "CONFIG_USER_NS): run the tests as root";
    case EUSERS:
      return "this process is already 32 user namespaces deep, the kernel's "
             "limit: run the tests from an outer one";
    default: return "";
  }
}

// The kernel made the user namespace but refuses the ID maps or the mounts
// in it: a security module decides this after unshare(2) has succeeded.
constexpr const char* kRestrictedRemedy =
    "the kernel lets this user make a user namespace but not use it (a "
    "security module's policy, such as "
    "kernel.apparmor_restrict_unprivileged_userns=1): run the tests as root, "
    "or lift that restriction";

// Writes the whole of `text` to the file at `path`.
bool write_proc_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) ==
                     static_cast<ssize_t>(text.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return whole;
}

}  // namespace

// The kernel lets an unprivileged process map its effective IDs alone.
MountNamespace::MountNamespace()
    : uid_map_(std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) +
               " 1\n"),
      gid_map_(std::to_string(::getegid()) + " " + std::to_string(::getegid()) +
               " 1\n") {}

NamespaceRefusal MountNamespace::enter() const {
  const bool plain = ::unshare(CLONE_NEWNS) == 0;
  if (!plain) {
    // EPERM: no CAP_SYS_ADMIN, as for any user but root.
    if (errno != EPERM) return {"unshare(CLONE_NEWNS)", errno};
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return {
          "unshare(CLONE_NEWUSER | CLONE_NEWNS), as a plain mount "
          "namespace needs root",
          errno, user_namespace_remedy(errno)};
    }
    // Without setgroups denied the kernel refuses an unprivileged gid_map.
    // A kernel before 3.19 has no such file, and no such rule.
    if (!write_proc_file("/proc/self/setgroups", "deny") && errno != ENOENT) {
      return {"denying setgroups in the user namespace", errno,
              kRestrictedRemedy};
    }
    if (!write_proc_file("/proc/self/uid_map", uid_map_)) {
      return {"writing the user namespace's uid_map", errno, kRestrictedRemedy};
    }
    if (!write_proc_file("/proc/self/gid_map", gid_map_)) {
      return {"writing the user namespace's gid_map", errno, kRestrictedRemedy};
    }
  }
  // The copied mounts may still share their events with the host's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return {"making every mount private", errno,
            plain ? "" : kRestrictedRemedy};
  }
  return {};
}

std::size_t describe(const NamespaceRefusal& refusal, std::span<char> out) {
  if (out.empty()) return 0;
  const bool has_remedy = *refusal.remedy != '\0';
  const int length = std::snprintf(
      out.data(), out.size(), "%s: %s%s%s",
      refusal.step != nullptr ? refusal.step : "entering a mount namespace",
      std::strerror(refusal.error), has_remedy ? "; " : "", refusal.remedy);
  if (length < 0) {
    out[0] = '\0';
    return 0;
  }
  return std::min(static_cast<std::size_t>(length), out.size() - 1);
}

std::string describe(const NamespaceRefusal& refusal) {
  std::array<char, 1024> text;
  return std::string(text.data(), describe(refusal, text));
}

bool bind_online_list(const char* file) {
  return ::mount(file, CPU_ONLINE_LIST, nullptr, MS_BIND, nullptr) == 0;
}
