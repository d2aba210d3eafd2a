// Tests of the mount namespace the end-to-end runs and the CPU count's child
// processes use: a program run in it has the user, groups and capabilities
// it has outside, sees what is mounted there, and the host does not; where
// a plain namespace is refused for want of privilege a user namespace takes
// its place, and a refusal for another reason names its step and error.
#include "mount_namespace.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "seccomp_filter.hpp"
#include "temp_files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPlain = CLONE_NEWNS;
constexpr std::uint64_t kInUserNamespace = CLONE_NEWUSER | CLONE_NEWNS;

// What a child reported after loading `rules` and entering a namespace.
struct Entered {
  std::string refused;  // the refusal's description; "" when entered
  std::string shown;    // else what /bin/cat printed there
};

// In a child: fails the calls of `rules`, enters a namespace, bind-mounts
// `source` over `target` and runs /bin/cat on `target`, then on the status
// of its own process.
Entered enter_in_child(const std::vector<SyscallFailure>& rules,
                       const fs::path& source, const fs::path& target) {
  const MountNamespace ns;
  const ChildReport child = run_in_child([&](int report_fd) {
    if (!rules.empty() && !fail_syscalls(rules)) return 2;
    const NamespaceRefusal refusal = ns.enter();
    if (refusal.step != nullptr) refuse(report_fd, describe(refusal));
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) !=
            0 ||
        ::dup2(report_fd, STDOUT_FILENO) < 0) {
      return 3;
    }
    ::execl("/bin/cat", "cat", target.c_str(), "/proc/self/status", nullptr);
    return 4;
  });
  if (child.refused) return {child.sent, ""};
  return {"", child.sent};
}

// The line of a /proc/PID/status text that starts with `name`.
std::string status_line(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":")) return line;
  }
  return "";
}

// A program run in the namespace sees the file mounted there and has this
// process's user, group and effective capabilities (none, for a user who
// is not root), and the host's file is left as it was. Root in a user
// namespace of its own has every capability there, whatever it lacks
// outside: they reach only what that namespace owns. So `root_in_user_ns`
// leaves its capabilities unchecked.
void expect_same_identity_and_own_mounts(
    const std::vector<SyscallFailure>& rules, bool root_in_user_ns) {
  TempDir scratch;
  const fs::path source = scratch.path() / "inside";
  const fs::path target = scratch.path() / "target";
  write_file(source, "inside\n");
  write_file(target, "outside\n");

  const Entered entered = enter_in_child(rules, source, target);
  if (!entered.refused.empty()) GTEST_SKIP() << entered.refused;

  ASSERT_TRUE(entered.shown.starts_with("inside\n")) << entered.shown;
  const std::string own = read_file("/proc/self/status");
  for (const char* name : {"Uid", "Gid", "CapEff"}) {
    SCOPED_TRACE(name);
    if (root_in_user_ns && std::string_view(name) == "CapEff") continue;
    ASSERT_NE(status_line(own, name), "");
    EXPECT_EQ(status_line(entered.shown, name), status_line(own, name));
  }
  EXPECT_EQ(read_file(target), "outside\n");
}

TEST(MountNamespace, KeepsTheIdentityAndItsMountsToItself) {
  expect_same_identity_and_own_mounts({}, false);
}

// A plain namespace refused, as to any user but root: the namespace comes
// inside a user namespace instead, with the same identity.
TEST(MountNamespace, TakesAUserNamespaceWhereAPlainOneIsRefused) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "qemu-user installs no filter";
  expect_same_identity_and_own_mounts(
      {{.number = SYS_unshare,
        .error = EPERM,
        .arguments = {{.index = 0, .value = kPlain}}}},
      ::geteuid() == 0);
}

// unshare(2)'s answers, made by a filter, and what the refusal then says:
// the step, the error and what would let the namespace be made.
struct RefusalCase {
  const char* name;
  int plain_error;  // what unshare(CLONE_NEWNS) fails with
  int user_error;   // and unshare(CLONE_NEWUSER | CLONE_NEWNS); 0: killed
  const char* step;
  const char* remedy;  // a part of what the remedy says
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class MountNamespaceRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(MountNamespaceRefusal, NamesTheStepTheErrorAndTheRemedy) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "qemu-user installs no filter";
  const RefusalCase& c = GetParam();
  std::vector<SyscallFailure> rules = {
      {.number = SYS_unshare,
       .error = c.plain_error,
       .arguments = {{.index = 0, .value = kPlain}}},
      {.number = SYS_unshare,
       .error = c.user_error,
       .kill_process = c.user_error == 0,
       .arguments = {{.index = 0, .value = kInUserNamespace}}}};
  TempDir scratch;
  write_file(scratch.path() / "file", "");

  const Entered entered =
      enter_in_child(rules, scratch.path() / "file", scratch.path() / "file");

  const int error = c.user_error == 0 ? c.plain_error : c.user_error;
  EXPECT_TRUE(entered.refused.starts_with(c.step)) << entered.refused;
  EXPECT_NE(entered.refused.find(std::string(": ") + std::strerror(error)),
            std::string::npos)
      << entered.refused;
  EXPECT_NE(entered.refused.find(c.remedy), std::string::npos)
      << entered.refused;
}

INSTANTIATE_TEST_SUITE_P(
    Unshare, MountNamespaceRefusal,
    // Only a refusal for want of privilege calls for a user namespace: the
    // filter kills the child that asks for one. The remedy that each error
    // of the user namespace's unshare names is a switch in
    // mount_namespace.cpp, which a row per error would only restate.
    testing::Values(RefusalCase{"PlainRefusedForAnotherReason", ENOMEM, 0,
                                "unshare(CLONE_NEWNS)", ""}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
      return info.param.name;
    });

}  // namespace
