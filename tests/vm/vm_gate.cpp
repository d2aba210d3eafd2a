// Runs inside the test virtual machine: puts itself in the control group and
// the namespaces a kernel case asks for, step by step in the order given,
// then shuts the affinity query off, checks that the program will count the
// online list's 6172 CPUs, records the kernel's own /proc/self/cgroup and
// cgroup mount lines, and becomes the program.
//
//   vm-gate STEP... run TEXTS PROGRAM
//
// Steps: join DIR (this process into the group DIR), cgroupns, mountns
// (private), umount DIR, cgroup2 DIR, cgroup1 OPTIONS DIR, bind FROM TO,
// and cgroupns-moved DIR: a cgroup namespace, after which a process outside
// it moves this one into DIR (from inside, the kernel refuses groups
// outside the namespace).
// Any step that fails ends the helper with status 125 and the reason on
// standard error, so a broken set-up never passes for the program's result.
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr int kSetupFailed = 125;
constexpr long kOnlineCpus = 6172;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vm-gate: %s: %s\n", what.c_str(),
               errno ? std::strerror(errno) : "unexpected");
  std::exit(kSetupFailed);
}

void join(const std::string& dir) {
  std::FILE* procs = std::fopen((dir + "/cgroup.procs").c_str(), "w");
  if (!procs) fail("open " + dir + "/cgroup.procs");
  const bool written = std::fprintf(procs, "0\n") > 0;
  if (std::fclose(procs) != 0 || !written) fail("join " + dir);
}

// The parent stays outside while the child makes the namespace, moves the
// child into DIR, and ends as the child ends; the child goes on.
void cgroupns_then_moved(const std::string& dir) {
  int made[2];
  int moved[2];
  if (pipe(made) != 0 || pipe(moved) != 0) fail("pipe");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  char byte = 0;
  if (child == 0) {
    if (unshare(CLONE_NEWCGROUP) != 0) fail("unshare cgroup namespace");
    if (write(made[1], &byte, 1) != 1) fail("tell the parent");
    if (read(moved[0], &byte, 1) != 1) fail("the parent did not move us");
    close(made[0]);
    close(made[1]);
    close(moved[0]);
    close(moved[1]);
    return;
  }
  if (read(made[0], &byte, 1) != 1) fail("the child made no namespace");
  std::FILE* procs = std::fopen((dir + "/cgroup.procs").c_str(), "w");
  if (!procs) fail("open " + dir + "/cgroup.procs");
  const bool written = std::fprintf(procs, "%d\n", child) > 0;
  if (std::fclose(procs) != 0 || !written) fail("move the child to " + dir);
  if (write(moved[1], &byte, 1) != 1) fail("tell the child");
  int status = 0;
  if (waitpid(child, &status, 0) != child) fail("wait");
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : kSetupFailed);
}

// sched_getaffinity fails with EPERM from here on, in the program as well:
// the count falls back to the online list. Other architectures' calls are
// let through untouched.
void refuse_affinity_query() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) fail("seccomp_init");
  errno = 0;
  if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM),
                       SCMP_SYS(sched_getaffinity), 0) != 0 ||
      seccomp_load(filter) != 0) {
    fail("seccomp filter");
  }
  seccomp_release(filter);
  cpu_set_t mask;
  errno = 0;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 || errno != EPERM) {
    fail("sched_getaffinity still answers");
  }
  errno = 0;
  if (sysconf(_SC_NPROCESSORS_ONLN) != kOnlineCpus) {
    fail("the online list does not count 6172 CPUs");
  }
}

// The file systems' type in a mountinfo line: the field after " - ".
std::string_view mount_type(std::string_view line) {
  const std::size_t dash = line.find(" - ");
  if (dash == std::string_view::npos) return {};
  std::string_view rest = line.substr(dash + 3);
  return rest.substr(0, rest.find(' '));
}

// The texts the program is about to read, as the kernel shows them to it.
void record_texts(const std::string& path) {
  std::ofstream texts(path);
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    texts << "cgroup " << line << '\n';
  }
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    const std::string_view type = mount_type(line);
    if (type == "cgroup" || type == "cgroup2") {
      texts << "mountinfo " << line << '\n';
    }
  }
  if (!texts.flush()) fail("write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    const auto operand = [&](int n) -> std::string {
      if (i + n >= argc) {
        errno = 0;
        fail(std::string(step) + " needs " + std::to_string(n) + " operands");
      }
      return argv[i + n];
    };
    errno = 0;
    if (step == "join") {
      join(operand(1));
      i += 1;
    } else if (step == "cgroupns") {
      if (unshare(CLONE_NEWCGROUP) != 0) fail("unshare cgroup namespace");
    } else if (step == "cgroupns-moved") {
      cgroupns_then_moved(operand(1));
      i += 1;
    } else if (step == "mountns") {
      if (unshare(CLONE_NEWNS) != 0) fail("unshare mount namespace");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("make / private");
      }
    } else if (step == "umount") {
      if (umount2(operand(1).c_str(), MNT_DETACH) != 0) fail("umount");
      i += 1;
    } else if (step == "cgroup2") {
      if (mount("cgroup2", operand(1).c_str(), "cgroup2", 0, nullptr) != 0) {
        fail("mount cgroup2 on " + operand(1));
      }
      i += 1;
    } else if (step == "cgroup1") {
      if (mount("cgroup", operand(2).c_str(), "cgroup", 0,
                operand(1).c_str()) != 0) {
        fail("mount cgroup " + operand(1) + " on " + operand(2));
      }
      i += 2;
    } else if (step == "bind") {
      if (mount(operand(1).c_str(), operand(2).c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
        fail("bind " + operand(1) + " on " + operand(2));
      }
      i += 2;
    } else if (step == "run") {
      const std::string texts = operand(1);
      const std::string program = operand(2);
      refuse_affinity_query();
      record_texts(texts);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      fail("exec " + program);
    } else {
      errno = 0;
      fail("unknown step " + std::string(step));
    }
  }
  errno = 0;
  fail("no run step");
}
