#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "descriptors.hpp"
#include "emulator.hpp"
#include "mount_namespace.hpp"
#include "temp_files.hpp"

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Everything the child needs, prepared before fork.
struct ChildPlan {
  pid_t parent;  // the test process
  const char* binary;
  std::vector<char*> argv, envp;
  int standard_fds[3];  // what becomes descriptors 0, 1 and 2; -1: closed
  int report_fd;        // close-on-exec; gets a reason when the child gives up
  const MountNamespace* mount_namespace;  // nullptr: the host's
  const char* online_list;                // nullptr: the host's
  std::vector<BindMount> bind_mounts;
  bool empty_dev;
  int affinity_cpu;  // -1: the mask is inherited
  std::vector<int> ignored_signals;
  std::vector<int> blocked_signals;
  const SeccompFilter* filter;  // nullptr: no seccomp
};

// Reasons the child sends back start with 'S' (sandbox not permitted here,
// the test is skipped) or 'E' (harness error, the test fails).
[[noreturn]] void child_report(const ChildPlan& plan, char kind,
                               std::string_view reason) {
  const char kinds[1] = {kind};
  (void)!::write(plan.report_fd, kinds, 1);
  (void)!::write(plan.report_fd, reason.data(), reason.size());
  ::_exit(127);
}

[[noreturn]] void child_give_up(const ChildPlan& plan, char kind,
                                const char* step, const char* detail = "") {
  char reason[512];
  const int length = std::snprintf(reason, sizeof reason, "%s%s: %s", step,
                                   detail, std::strerror(errno));
  const std::size_t kept =
      length < 0
          ? 0
          : std::min(static_cast<std::size_t>(length), sizeof reason - 1);
  child_report(plan, kind, {reason, kept});
}

// Runs between fork and exec, so it allocates nothing but what loading the
// seccomp filter takes (see SeccompFilter::load).
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.mount_namespace != nullptr) {
    const NamespaceRefusal refusal = plan.mount_namespace->enter();
    if (refusal.step != nullptr) {
      char reason[1024];
      child_report(plan, 'S', {reason, describe(refusal, reason)});
    }
    if (plan.online_list != nullptr && !bind_online_list(plan.online_list)) {
      child_give_up(plan, 'S', "bind-mounting over ", CPU_ONLINE_LIST);
    }
    for (const BindMount& bind : plan.bind_mounts) {
      if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND,
                  nullptr) != 0) {
        child_give_up(plan, 'S', "bind-mounting over ", bind.target.c_str());
      }
    }
    if (plan.empty_dev &&
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      child_give_up(plan, 'S', "mounting an empty tmpfs over /dev");
    }
  }

  // The planned descriptors are all above 2, so no dup2 overwrites another.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (plan.standard_fds[fd] < 0) {
      ::close(fd);
    } else if (::dup2(plan.standard_fds[fd], fd) < 0) {
      child_give_up(plan, 'E', "dup2 onto a standard descriptor");
    }
  }

  if (plan.affinity_cpu >= 0) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(static_cast<std::size_t>(plan.affinity_cpu), &mask);
    if (::sched_setaffinity(0, sizeof mask, &mask) != 0) {
      child_give_up(plan, 'E', "sched_setaffinity");
    }
  }

  // What the test process was left (a SIGINT ignored by the shell that
  // started it in the background, a blocked signal) must not reach the
  // program: only what the test asks for does. SIGKILL, SIGSTOP and the C
  // library's own signals refuse a change, and need none.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(signal_number, &by_default, nullptr);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : plan.blocked_signals) {
    sigaddset(&blocked, signal_number);
  }
  if (::sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) {
    child_give_up(plan, 'E', "sigprocmask");
  }

  for (int signal_number : plan.ignored_signals) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(signal_number, &ignore, nullptr) != 0) {
      child_give_up(plan, 'E', "sigaction(SIG_IGN)");
    }
  }

  // Asked for once the sandbox is set up: the kernel clears it on some
  // changes of credentials, and entering a user namespace changes them.
  if (!die_with_parent(plan.parent)) {
    child_give_up(plan, 'E', "prctl(PR_SET_PDEATHSIG)");
  }

  if (plan.filter != nullptr && !plan.filter->load()) {
    child_give_up(plan, 'S', SECCOMP_REFUSED);
  }

  ::execve(plan.binary, plan.argv.data(), plan.envp.data());
  child_give_up(plan, 'E', "execve");
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) {
    pointers.push_back(const_cast<char*>(s.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

void set_cloexec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl(FD_CLOEXEC)");
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return status;
}

// Reads `fd` into `sink`; false once the other side is gone.
bool read_some(int fd, std::string& sink) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0 || errno == EIO) return false;  // EIO: pty slave closed
  if (errno == EINTR || errno == EAGAIN) return true;
  fail("reading the child's output");
}

// The emulator's words (emulator.hpp, written by CMake), each whole: a path
// in them may hold spaces.
std::vector<std::string> emulator_command() {
  return {std::begin(race_start_emulator) + 1, std::end(race_start_emulator)};
}

// The child's descriptor 1, and where the parent reads what reached it.
struct Stdout {
  Fd child;
  Fd parent;  // a pipe's read end or a terminal's master side
  std::optional<TempFile> file;
};

void open_stdout(StdoutMode mode, Stdout& out) {
  switch (mode) {
    case StdoutMode::Pipe:
    case StdoutMode::PipeClosedAfterFirstLine: {
      Pipe pipe;
      out.parent.reset(std::exchange(pipe.read_end, -1));
      out.child.reset(std::exchange(pipe.write_end, -1));
      break;
    }
    case StdoutMode::RegularFile:
      out.file.emplace();
      out.child.reset(::dup(out.file->fd()));
      if (out.child.get() < 0) fail("dup");
      set_cloexec(out.child.get());
      break;
    case StdoutMode::ReadOnlyFile:
    case StdoutMode::PathOnly:
      out.file.emplace();
      out.child.reset(::open(
          out.file->path().c_str(),
          (mode == StdoutMode::PathOnly ? O_PATH : O_RDONLY) | O_CLOEXEC));
      if (out.child.get() < 0) fail("open " + out.file->path());
      break;
    case StdoutMode::SocketClosedAfterFirstLine: {
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        fail("socketpair");
      }
      out.parent.reset(ends[0]);
      out.child.reset(ends[1]);
      break;
    }
    case StdoutMode::DevFull:
      out.child.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (out.child.get() < 0) fail("open /dev/full");
      break;
    case StdoutMode::Pty: {
      int master = -1;
      int slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        fail("openpty");
      }
      out.parent.reset(master);
      out.child.reset(slave);
      set_cloexec(master);
      set_cloexec(slave);
      // Raw mode: no "\n" to "\r\n" translation, so the bytes are exact.
      termios attributes{};
      if (::tcgetattr(slave, &attributes) != 0) fail("tcgetattr");
      ::cfmakeraw(&attributes);
      if (::tcsetattr(slave, TCSANOW, &attributes) != 0) fail("tcsetattr");
      break;
    }
    case StdoutMode::Closed: break;
  }
}

// The command line and environment of the child.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

Command command_for(const RunOptions& options) {
  Command command{options.wrapper, {}};
  const std::vector<std::string> emulator = emulator_command();
  command.argv.insert(command.argv.end(), emulator.begin(), emulator.end());
  for (const std::string& variable : options.env) {
    // The dynamic loader's variables go to the program alone (qemu's -E):
    // the emulator's own, native loader would try to preload the target's
    // libraries too, and say so on standard error.
    if (!emulator.empty() && variable.starts_with("LD_")) {
      // qemu splits the word after -E at every comma, into variables.
      if (variable.find(',') != std::string::npos) {
        throw std::runtime_error("qemu's -E cannot pass " + variable +
                                 ": it splits the value at its commas");
      }
      command.argv.insert(command.argv.end(), {"-E", variable});
    } else {
      command.env.push_back(variable);
    }
  }
  command.argv.push_back(RACE_START_BINARY);
  command.argv.insert(command.argv.end(), options.args.begin(),
                      options.args.end());
  // The mutation check picks a mutant, and a coverage build writes its
  // counters, through these; they reach the child when the test has them.
  for (const char* name :
       {"RACE_START_MUTANT", "GCOV_PREFIX", "GCOV_PREFIX_STRIP"}) {
    if (const char* value = std::getenv(name)) {
      command.env.push_back(std::string(name) + "=" + value);
    }
  }
  return command;
}

// Waits until the child has exec'd or given up; what it sent when it gave
// up, empty when it exec'd. The report pipe closes on exec.
std::string give_up_report(Pipe& report_pipe) {
  std::string report;
  while (read_some(report_pipe.read_end, report)) {
  }
  return report;
}

// Readable once `pid` has ended, so that the child is waited for even when
// its output descriptors are all closed.
Fd end_of(pid_t pid) {
  Fd child_end(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (child_end.get() < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    wait_for(pid);
    errno = error;
    fail("pidfd_open");
  }
  return child_end;
}

// Reads the child's standard output and error until it has ended and closed
// them, sending it the signals asked for; kills it at the deadline.
void collect_output(pid_t pid, const RunOptions& options, Fd out, Fd err,
                    RunResult& result) {
  Fd child_end = end_of(pid);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kDeadline;
  std::optional<Clock::time_point> next_signal;  // set at the first output
  std::size_t signals_sent = 0;
  while (child_end.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    Clock::time_point wake = deadline;
    if (signals_sent < options.signals.size() && !result.out.empty()) {
      if (!next_signal) next_signal = now + options.signal_interval;
      if (now >= *next_signal) {
        ::kill(pid, options.signals[signals_sent++]);
        *next_signal += options.signal_interval;
      }
      if (signals_sent < options.signals.size()) {
        wake = std::min(wake, *next_signal);
      }
    }
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    pollfd fds[3] = {{out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {child_end.get(), POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(std::max<long long>(timeout, 0))) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents != 0) {
      if (!read_some(out.get(), result.out)) out.reset();
      const bool leaves_after_one_line =
          options.stdout_mode == StdoutMode::PipeClosedAfterFirstLine ||
          options.stdout_mode == StdoutMode::SocketClosedAfterFirstLine;
      if (leaves_after_one_line && result.out.find('\n') != std::string::npos) {
        out.reset();  // the reader leaves after one line
      }
    }
    if (fds[1].revents != 0 && !read_some(err.get(), result.err)) err.reset();
    if (fds[2].revents != 0) child_end.reset();
  }
}

// How the child ended, in `result`.
void record_end(pid_t pid, RunResult& result) {
  const int status = wait_for(pid);
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  if (under_emulator() && !result.exited) {
    // qemu reports a target killed by a signal that dumps core on its own
    // line of standard error, after everything the program wrote.
    const std::string note = "qemu: uncaught target signal " +
                             std::to_string(result.status) + " (" +
                             strsignal(result.status) + ") - core dumped\n";
    if (result.err.ends_with(note)) {
      result.err.resize(result.err.size() - note.size());
    }
  }
}

}  // namespace

bool die_with_parent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) ::raise(SIGKILL);
  return true;
}

bool under_emulator() {
  return !emulator_command().empty();
}

RunResult run_program(const RunOptions& options) {
  RunResult result;
  if (under_emulator() && !options.failing_syscalls.empty()) {
    result.sandbox_unavailable =
        "under qemu-user no seccomp filter reaches the program: qemu refuses "
        "to install one for it, and one installed before qemu starts "
        "filters the emulator's own calls";
    return result;
  }

  Stdout out;
  open_stdout(options.stdout_mode, out);
  Fd child_stdin;
  if (options.stdin_mode == StdinMode::DevNull) {
    child_stdin.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_stdin.get() < 0) fail("open /dev/null");
  }
  std::optional<Pipe> stderr_pipe;
  if (options.stderr_mode == StderrMode::Pipe) stderr_pipe.emplace();
  Pipe report_pipe;
  // The file that the child's namespace shows as the online CPU list.
  std::optional<TempFile> online_file;
  if (options.cpu_online) online_file.emplace(*options.cpu_online);
  const Command command = command_for(options);
  std::optional<MountNamespace> mount_namespace;
  if (online_file || !options.bind_mounts.empty() || options.empty_dev) {
    mount_namespace.emplace();
  }
  std::optional<SeccompFilter> filter;
  if (!options.failing_syscalls.empty()) {
    filter.emplace(options.failing_syscalls);
    if (!filter->built()) {
      throw std::runtime_error("a seccomp rule could not be built");
    }
  }

  ChildPlan plan{
      .parent = ::getpid(),
      .binary = command.argv.front().c_str(),
      .argv = c_strings(command.argv),
      .envp = c_strings(command.env),
      .standard_fds = {child_stdin.get(), out.child.get(),
                       stderr_pipe ? stderr_pipe->write_end : -1},
      .report_fd = report_pipe.write_end,
      .mount_namespace = mount_namespace ? &*mount_namespace : nullptr,
      .online_list = online_file ? online_file->path().c_str() : nullptr,
      .bind_mounts = options.bind_mounts,
      .empty_dev = options.empty_dev,
      .affinity_cpu = options.affinity_cpu.value_or(-1),
      .ignored_signals = options.ignored_signals,
      .blocked_signals = options.blocked_signals,
      .filter = filter ? &*filter : nullptr,
  };
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) run_child(plan);

  // Only the child keeps its ends, so that end of file shows when it ends.
  child_stdin.reset();
  out.child.reset();
  Fd err;
  if (stderr_pipe) {
    ::close(std::exchange(stderr_pipe->write_end, -1));
    err.reset(std::exchange(stderr_pipe->read_end, -1));
  }
  ::close(std::exchange(report_pipe.write_end, -1));

  const std::string report = give_up_report(report_pipe);
  if (!report.empty()) {
    wait_for(pid);
    if (report.front() == 'S') {
      result.sandbox_unavailable = report.substr(1);
      return result;
    }
    throw std::runtime_error("child set-up failed: " + report.substr(1));
  }

  collect_output(pid, options, std::move(out.parent), std::move(err), result);
  record_end(pid, result);
  if (out.file) result.out = out.file->read_all();
  return result;
}
