// Test support: runs the built race-start program in a child process with
// chosen standard streams, environment and sandbox, and collects what it
// wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "seccomp_filter.hpp"

// What the child's descriptor 1 is.
enum class StdoutMode {
  Pipe,                      // a pipe read until end of file
  RegularFile,               // an unlinked temporary file, read after exit
  Pty,                       // the slave side of a raw-mode pseudo-terminal
  DevFull,                   // /dev/full: every write fails with ENOSPC
  ReadOnlyFile,              // a temporary file opened for reading only
  Closed,                    // not open at all
  PipeClosedAfterFirstLine,  // a pipe whose reader leaves after one line
  PathOnly,                  // a temporary file opened with O_PATH only
  // a stream socket whose peer leaves after one line
  SocketClosedAfterFirstLine,
};

enum class StdinMode { DevNull, Closed };
enum class StderrMode { Pipe, Closed };

// `source` mounted over `target` (both files, or both directories).
struct BindMount {
  std::string source;
  std::string target;
};

struct RunOptions {
  std::vector<std::string> args;  // after argv[0]
  // A command that runs the program, such as valgrind and its options; its
  // first word is an absolute path. The program's path and `args` follow it.
  std::vector<std::string> wrapper;
  // The child's whole environment, "NAME=VALUE" each.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  StdoutMode stdout_mode = StdoutMode::Pipe;
  StdinMode stdin_mode = StdinMode::DevNull;
  StderrMode stderr_mode = StderrMode::Pipe;
  // Installed as a seccomp filter just before exec.
  std::vector<SyscallFailure> failing_syscalls;
  // The child starts from every signal's default action, none blocked,
  // whatever this process has; these are then left ignored, or blocked,
  // across exec, as a parent can leave them.
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  // When set, the child's affinity mask holds this one CPU alone.
  std::optional<int> affinity_cpu;

  // Any of these three runs the child in its own mount namespace (see
  // mount_namespace.hpp: inside a user namespace of its own when not root),
  // set up in this order: /sys/devices/system/cpu/online holding
  // `cpu_online`, the bind mounts, then an empty tmpfs over /dev (so
  // /dev/null is missing).
  std::optional<std::string> cpu_online;
  std::vector<BindMount> bind_mounts;
  bool empty_dev = false;

  // Sent to the child one by one, `signal_interval` apart, starting once it
  // has written to descriptor 1 (so a handler it installs at start-up is in
  // place), until the list ends or the child does.
  std::vector<int> signals;
  std::chrono::milliseconds signal_interval{0};
};

struct RunResult {
  // Set when the sandbox could not be built here (no mount namespace, no
  // mount in it, or no seccomp filter): the step that failed, its error, and
  // what would let it succeed. Nothing else is set then.
  std::string sandbox_unavailable;
  bool exited = false;  // ended by exit(), not by a signal
  int status = -1;      // exit status, or the terminating signal
  std::string out;      // bytes written to descriptor 1, where readable
  std::string err;      // bytes written to descriptor 2, where readable
};

// Whether the program runs under an emulator (qemu-user in a cross build),
// which then makes the system calls the program asks for.
bool under_emulator();

// In a child just forked by `parent` (its getpid() before the fork), before
// any exec: the child is killed by SIGKILL, which ends a stopped process as
// well, when the thread that forked it ends, so that no program a test
// starts outlives the test; when the parent has already gone, the child is
// killed at once. False when the kernel refused (errno says why).
bool die_with_parent(pid_t parent);

// Runs RACE_START_BINARY, under the emulator when there is one. Throws
// std::runtime_error when the harness itself fails (a pipe, a fork, the exec);
// kills the child after 60 s.
RunResult run_program(const RunOptions& options);
