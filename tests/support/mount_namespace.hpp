// Test support: a mount namespace of the calling process's own, where it may
// mount over the host's files (a list of online CPUs, a quota file, /dev)
// without changing them. Root gets a plain one. Any other user gets one
// inside a new user namespace, which the kernel lets an ordinary user make;
// there the process keeps its own user and group IDs, so that a program it
// runs has the same user, groups and access to files as outside, and no
// capability.
#pragma once

#include <cstddef>
#include <span>
#include <string>

// Why no namespace could be entered: the step that failed, its error
// number, and what would let it succeed ("" when there is nothing to say).
// Static texts, so that a forked child can report them without allocating.
struct NamespaceRefusal {
  const char* step = nullptr;  // nullptr when the namespace was entered
  int error = 0;
  const char* remedy = "";
};

// Made before fork, entered in the child: the ID maps are formatted here, so
// that entering allocates nothing.
class MountNamespace {
 public:
  MountNamespace();

  // Moves the calling process, which must have one thread, into a new mount
  // namespace where every mount is private, so that nothing mounted there
  // reaches the host. A plain one when the kernel allows it, else one in a
  // new user namespace that maps this process's user and group IDs to
  // themselves and denies setgroups(2), as the kernel requires of a user
  // who maps its own group.
  NamespaceRefusal enter() const;

 private:
  std::string uid_map_;
  std::string gid_map_;
};

// The kernel's list of online CPUs, which the C library counts.
inline constexpr const char* CPU_ONLINE_LIST = "/sys/devices/system/cpu/online";

// In a namespace entered: bind-mounts `file` over CPU_ONLINE_LIST, so that
// the process and what it runs see the CPUs it lists as the online ones.
// False, errno set, when the kernel refuses. Allocates nothing.
bool bind_online_list(const char* file);

// "STEP: ERROR; REMEDY" in `out`, cut to fit and ending in a NUL; its length
// without the NUL. Allocates nothing.
std::size_t describe(const NamespaceRefusal& refusal, std::span<char> out);
std::string describe(const NamespaceRefusal& refusal);
