// Tests of the seccomp builder: each kind of condition fails the calls it
// names and lets their neighbours through.
#include "seccomp_filter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <ostream>
#include <vector>

namespace {

struct ConditionCase {
  const char* name;
  std::vector<SyscallFailure> rules;
  std::function<long()> named;      // a call the rules match
  std::function<long()> neighbour;  // the same call, just not matched
  long named_result;                // what the named call returns
};

void PrintTo(const ConditionCase& c, std::ostream* os) {
  *os << c.name;
}

class SeccompFilterDeathTest : public testing::TestWithParam<ConditionCase> {};

// In a child: the named call fails as the rule says (an error number, or 0
// for a rule with error 0), its neighbour does not.
TEST_P(SeccompFilterDeathTest, FailsTheNamedCallAlone) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "qemu-user installs no filter";
  const ConditionCase& c = GetParam();
  auto call_both = [&c] {
    if (!fail_syscalls(c.rules)) _exit(2);
    errno = 0;
    const long named = c.named();
    const int named_error = errno;
    const long neighbour = c.neighbour();
    const bool named_failed =
        c.named_result == 0 ? named == 0
                            : named == -1 && named_error == c.named_result;
    _exit(named_failed && neighbour >= 0 ? 0 : 1);
  };
  EXPECT_EXIT(call_both(), testing::ExitedWithCode(0), "");
}

// No system call fails with EDOM by itself: only a rule makes it.
constexpr int kRuleError = EDOM;

long open_dev_null() {
  return ::open("/dev/null", O_RDONLY);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, SeccompFilterDeathTest,
    testing::Values(
        ConditionCase{"FirstArgument",
                      {{.number = SYS_write,
                        .error = kRuleError,
                        .arguments = {{.index = 0, .value = 2}}}},
                      [] { return ::write(2, "", 0); },
                      [] { return ::write(1, "", 0); },
                      kRuleError},
        ConditionCase{"ErrorZeroReturnsZero",
                      {{.number = SYS_write,
                        .error = 0,
                        .arguments = {{.index = 0, .value = 2}}}},
                      [] { return ::write(2, "x", 1); },
                      [] { return ::write(1, "", 0); },
                      0},
        ConditionCase{"SecondArgument",
                      {{.number = SYS_fcntl,
                        .error = kRuleError,
                        .arguments = {{.index = 1, .value = F_GETFL}}}},
                      [] { return long{::fcntl(2, F_GETFL)}; },
                      [] { return long{::fcntl(2, F_GETFD)}; },
                      kRuleError},
        // The open flags under the mask decide; O_CLOEXEC is outside it.
        ConditionCase{
            "MaskedArgument",
            {{.number = SYS_openat,
              .error = kRuleError,
              .arguments = {{.index = 2,
                             .value = O_RDONLY,
                             .mask = O_ACCMODE | O_CREAT}}}},
            [] { return long{::open("/dev/null", O_RDONLY | O_CLOEXEC)}; },
            [] { return long{::open("/dev/null", O_WRONLY)}; },
            kRuleError},
        ConditionCase{
            "NotEqualArgument",
            {{.number = SYS_lseek,
              .error = kRuleError,
              .arguments = {{.index = 1,
                             .value = 0,
                             .test = ArgumentMatch::Test::NotEqual}}}},
            [] { return ::lseek(open_dev_null(), 5, SEEK_SET); },
            [] { return ::lseek(open_dev_null(), 0, SEEK_SET); },
            kRuleError},
        // Every condition of a rule must hold.
        ConditionCase{"AllConditionsOfARule",
                      {{.number = SYS_fcntl,
                        .error = kRuleError,
                        .arguments = {{.index = 0, .value = 2},
                                      {.index = 1, .value = F_GETFL}}}},
                      [] { return long{::fcntl(2, F_GETFL)}; },
                      [] { return long{::fcntl(1, F_GETFL)}; },
                      kRuleError}),
    [](const testing::TestParamInfo<ConditionCase>& info) {
      return info.param.name;
    });

TEST(SeccompFilterKillDeathTest, AKillRuleEndsTheProcessWithSigsys) {
  if (RACE_START_EMULATED) GTEST_SKIP() << "qemu-user installs no filter";
  auto call_a_killing_rule = [] {
    if (!fail_syscalls({{.number = SYS_getppid, .kill_process = true}})) {
      _exit(2);
    }
    (void)::getppid();
    _exit(0);
  };
  EXPECT_EXIT(call_a_killing_rule(), testing::KilledBySignal(SIGSYS), "");
}

}  // namespace
