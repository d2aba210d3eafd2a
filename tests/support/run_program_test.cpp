// Tests of the test-support library's runs of the program (run_program.hpp):
// a program that a test started, stopped or not, ends with that test.
#include "run_program.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// The first child that `parent` forked, once it is stopped; -1 when `parent`
// has ended first.
pid_t stopped_child_of(pid_t parent) {
  const std::string task = "/proc/" + std::to_string(parent) + "/task/" +
                           std::to_string(parent) + "/children";
  for (;;) {
    if (::kill(parent, 0) != 0) return -1;
    pid_t child = -1;
    if (std::ifstream(task) >> child) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string pid, command, state;
      // The command, in parentheses, holds no space: it is the program's or
      // the emulator's file name.
      if (stat >> pid >> command >> state && state == "T") return child;
    }
    ::usleep(1000);
  }
}

// A process that runs the program and is killed while the program is
// stopped, as when CTest kills a test at its time limit or a Ctrl-C ends a
// run between a SIGSTOP and its SIGCONT. The test's own process becomes the
// program's parent then (a child subreaper), so that it sees how the
// program ended: killed by SIGKILL, not still stopped.
TEST(RunProgramDeathTest, AStoppedProgramDiesWithTheTestThatStartedIt) {
  if (RACE_START_EMULATED) {
    GTEST_SKIP() << "qemu-user refuses PR_SET_CHILD_SUBREAPER";
  }
  auto kill_the_test_that_started_it = [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(2);
    const pid_t test = ::fork();
    if (test < 0) ::_exit(2);
    if (test == 0) {
      RunOptions options;
      options.signals = {SIGSTOP};  // after its first line, never continued
      run_program(options);
      ::_exit(3);  // the program ended, or the harness gave up on it
    }
    const pid_t program = stopped_child_of(test);
    if (program < 0) ::_exit(4);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    siginfo_t end{};
    if (::waitid(P_PID, static_cast<id_t>(program), &end, WEXITED | WSTOPPED) !=
        0) {
      ::_exit(5);
    }
    if (end.si_code == CLD_KILLED && end.si_status == SIGKILL) ::_exit(0);
    ::kill(program, SIGKILL);  // leave nothing behind when the test fails
    ::_exit(1);
  };
  EXPECT_EXIT(kill_the_test_that_started_it(), testing::ExitedWithCode(0), "");
}

}  // namespace
