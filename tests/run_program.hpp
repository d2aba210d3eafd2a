// Runs the built race-start program in a child process with chosen standard
// streams, environment and sandbox, and collects what it wrote and how it
// ended.
#pragma once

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
};

enum class StdinMode { DevNull, Closed };

struct RunOptions {
  std::vector<std::string> args;  // after argv[0]
  // The child's whole environment, "NAME=VALUE" each.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  StdoutMode stdout_mode = StdoutMode::Pipe;
  StdinMode stdin_mode = StdinMode::DevNull;
  // Installed as a seccomp filter just before exec.
  std::vector<SyscallFailure> failing_syscalls;
  // When set, the child runs in its own mount namespace where
  // /sys/devices/system/cpu/online holds this text.
  std::optional<std::string> cpu_online;
};

struct RunResult {
  // Set when the sandbox could not be built here (no permission for a mount
  // namespace or seccomp, unsupported architecture); nothing else is set then.
  std::string sandbox_unavailable;
  bool exited = false;  // ended by exit(), not by a signal
  int status = -1;      // exit status, or the terminating signal
  std::string out;      // bytes written to descriptor 1, where readable
  std::string err;      // bytes written to descriptor 2
};

// Runs RACE_START_BINARY. Throws std::runtime_error when the harness itself
// fails (a pipe, a fork, the exec); kills the child after 60 s.
RunResult run_program(const RunOptions& options);
