/*
 * Starts the program under test in a forked child and returns its output and the way it ended.
 * run_program opens the descriptors the chosen modes need, packs them into a ChildPlan and forks.
 * The child applies the plan and execs, or sends a reason through a close-on-exec report pipe. The
 * parent reads that pipe to its end first, then polls the output streams until both are closed or
 * the deadline passes, and last reaps the child. Fd and TempFile release descriptors and files on
 * each way out, exceptions included.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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

namespace {

// Counted from the moment the report pipe has closed, so the child's set-up takes nothing from it.
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr const char* kCpuOnlinePath = "/sys/devices/system/cpu/online";


// Puts the text for errno into the exception, so call it before another library call can overwrite
// errno.
[[noreturn]] void fail(std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The other object is emptied before reset() runs, so even a self-move keeps the descriptor
  // open: fd_ is -1 when reset() looks at it.
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // -1 stands for no descriptor. `fd` must not be the one already held, which would be closed and
  // then kept.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A temporary file holding `contents`, open read-write, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
            "/race-start-e2e-XXXXXX";
    // mkostemp replaces the X's inside path_ itself, so from here on path_ is the file's real
    // name.
    fd_ = Fd(::mkostemp(path_.data(), O_CLOEXEC));
    if (fd_.get() < 0) fail("mkostemp");
    if (::write(fd_.get(), contents.data(), contents.size()) !=
        static_cast<ssize_t>(contents.size())) {
      fail("writing " + path_);
    }
  }
  // A copy would unlink the same path a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::unlink(path_.c_str()); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // pread takes its own offset and starts at 0, so it doesn't matter that writing through this
  // open file, or through a dup of it, has moved the shared position.
  std::string read_all() const {
    std::string data;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
      if (n < 0) fail("reading " + path_);
      if (n == 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  std::string path_;
  Fd fd_;
};

// Both ends are close-on-exec, so the program sees just the copies that dup2 makes, which don't
// inherit that flag.
struct Pipe {
  Fd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }
};

// Everything the child needs, prepared before fork.
struct ChildPlan {
  const char* binary;
  std::vector<char*> argv, envp;
  int stdout_fd;  // -1: leave descriptor 1 closed
  bool close_stdin;
  int stderr_fd;
  int report_fd;  // close-on-exec; gets a reason when the child gives up
  const char* cpu_online_file;  // nullptr: no mount namespace
  std::vector<sock_filter> filter;  // empty: no seccomp
};

// Reasons the child sends back start with 'S' (sandbox not permitted here,
// the test is skipped) or 'E' (harness error, the test fails).
[[noreturn]] void child_give_up(const ChildPlan& plan, char kind,
                                const char* step) {
  char message[256];
  const int length = std::snprintf(message, sizeof message, "%c%s: %s", kind,
                                   step, std::strerror(errno));
  // snprintf returns the length the whole text would have had, so a 300-byte reason is cut to the
  // 255 bytes that message really holds.
  if (length > 0) {
    (void)!::write(plan.report_fd, message,
                   std::min<std::size_t>(static_cast<std::size_t>(length),
                                         sizeof message - 1));
  }
  ::_exit(127);
}

// Leaves through execve or _exit and never returns, so the child runs none of the destructors
// copied from the parent, which would unlink temporary files still in use.
[[noreturn]] void run_child(const ChildPlan& plan) {
  if (plan.cpu_online_file != nullptr) {
    if (::unshare(CLONE_NEWNS) != 0) {
      child_give_up(plan, 'S', "unshare(CLONE_NEWNS)");
    }
    // Without this, where / is a shared mount, the bind mount below would spread back to the
    // parent's namespace and change the file for the whole machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      child_give_up(plan, 'S', "making / a private mount");
    }
    if (::mount(plan.cpu_online_file, kCpuOnlinePath, nullptr, MS_BIND,
                nullptr) != 0) {
      child_give_up(plan, 'S', "bind-mounting over the CPU online file");
    }
  }

  if (plan.close_stdin) {
    ::close(STDIN_FILENO);
  } else {
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) {
      child_give_up(plan, 'E', "opening /dev/null as stdin");
    }
  }
  if (plan.stdout_fd < 0) {
    ::close(STDOUT_FILENO);
  } else if (::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) {
    child_give_up(plan, 'E', "dup2 onto stdout");
  }
  if (::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    child_give_up(plan, 'E', "dup2 onto stderr");
  }

  // Comes after the mounts, opens and dup2 calls so that the filter can't make them fail; the
  // execve below does run under it.
  if (!plan.filter.empty() && !install_seccomp(plan.filter)) {
    child_give_up(plan, 'S', "installing the seccomp filter");
  }

  ::execve(plan.binary, plan.argv.data(), plan.envp.data());
  // Reached when execve has failed, as it doesn't return otherwise.
  child_give_up(plan, 'E', "execve " RACE_START_BINARY);
}

// Builds the null-terminated array execve expects: {"-n", "3"} with a `first` gives first, "-n",
// "3", nullptr. The pointers borrow from `strings`, which must outlive the result and stay
// unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& strings,
                             const char* first = nullptr) {
  std::vector<char*> pointers;
  if (first != nullptr) pointers.push_back(const_cast<char*>(first));
  for (const std::string& s : strings) {
    pointers.push_back(const_cast<char*>(s.c_str()));
  }
  pointers.push_back(nullptr);
  return pointers;
}

void set_cloexec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl(FD_CLOEXEC)");
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its kin. A signal that
// interrupts the wait just restarts it.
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
  // Nothing was read, but the stream is still open: true tells the caller to try again, not that
  // `sink` has grown.
  if (errno == EINTR || errno == EAGAIN) return true;
  fail("reading the child's output");
}

}  // namespace

RunResult run_program(const RunOptions& options) {
  RunResult result;
  const StdoutMode mode = options.stdout_mode;

  // The child's descriptor 1, and the parent's side of it where it reads.
  Fd child_stdout;
  Fd parent_stdout;
  std::optional<TempFile> stdout_file;
  switch (mode) {
    case StdoutMode::Pipe:
    case StdoutMode::PipeClosedAfterFirstLine: {
      Pipe pipe;
      parent_stdout = std::move(pipe.read_end);
      child_stdout = std::move(pipe.write_end);
      break;
    }
    case StdoutMode::RegularFile:
      stdout_file.emplace("");
      child_stdout = Fd(::dup(stdout_file->fd()));
      if (child_stdout.get() < 0) fail("dup");
      // dup doesn't carry the close-on-exec flag over, so it is set again to keep a spare copy out
      // of the program.
      set_cloexec(child_stdout.get());
      break;
    case StdoutMode::ReadOnlyFile:
      stdout_file.emplace("");
      child_stdout =
          Fd(::open(stdout_file->path().c_str(), O_RDONLY | O_CLOEXEC));
      if (child_stdout.get() < 0) fail("open " + stdout_file->path());
      break;
    case StdoutMode::DevFull:
      child_stdout = Fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (child_stdout.get() < 0) fail("open /dev/full");
      break;
    case StdoutMode::Pty: {
      int master = -1;
      int slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        fail("openpty");
      }
      parent_stdout = Fd(master);
      child_stdout = Fd(slave);
      set_cloexec(master);
      set_cloexec(slave);
      // Raw mode: no "\n" to "\r\n" translation, so the bytes are exact.
      termios attributes{};
      if (::tcgetattr(slave, &attributes) != 0) fail("tcgetattr");
      ::cfmakeraw(&attributes);
      if (::tcsetattr(slave, TCSANOW, &attributes) != 0) fail("tcsetattr");
      break;
    }
    case StdoutMode::Closed:
      break;
  }

  Pipe stderr_pipe;
  Pipe report_pipe;
  std::optional<TempFile> online_file;
  if (options.cpu_online) online_file.emplace(*options.cpu_online);

  // argv, envp and the online file's path point into `options` and online_file, which stay alive
  // until this function returns.
  ChildPlan plan{
      .binary = RACE_START_BINARY,
      .argv = c_strings(options.args, RACE_START_BINARY),
      .envp = c_strings(options.env),
      .stdout_fd = child_stdout.get(),
      .close_stdin = options.stdin_mode == StdinMode::Closed,
      .stderr_fd = stderr_pipe.write_end.get(),
      .report_fd = report_pipe.write_end.get(),
      .cpu_online_file = online_file ? online_file->path().c_str() : nullptr,
      .filter = options.failing_syscalls.empty()
                    ? std::vector<sock_filter>{}
                    : seccomp_program(options.failing_syscalls),
  };

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) run_child(plan);

  // The parent has to drop its copies of the write ends: while one is open, the reads below never
  // see end of file, and the report loop would block for ever.
  child_stdout.reset();
  stderr_pipe.write_end.reset();
  report_pipe.write_end.reset();

  // The report pipe closes on exec; anything read before that is a reason
  // for giving up.
  std::string report;
  while (read_some(report_pipe.read_end.get(), report)) {
  }
  if (!report.empty()) {
    // The child is exiting by now; reaping it here leaves no zombie on either way out.
    wait_for(pid);
    if (report.front() == 'S') {
      result.sandbox_unavailable = report.substr(1);
      return result;
    }
    throw std::runtime_error("child set-up failed: " + report.substr(1));
  }

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  Fd& err_fd = stderr_pipe.read_end;
  while (parent_stdout.get() >= 0 || err_fd.get() >= 0) {
    // Worked out afresh on each pass, so a child that keeps trickling output can't extend the
    // total time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and sets its revents to 0, so a stream that is closed or
    // was never opened needs no special case.
    pollfd fds[2] = {{parent_stdout.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // Tests for any event, not just POLLIN: a hang-up may arrive alone, and the read then finds
    // the end of the stream.
    if (fds[0].revents != 0) {
      if (!read_some(parent_stdout.get(), result.out)) parent_stdout.reset();
      // Searches all output so far, so a line split over several reads is found; result.out may
      // also hold bytes past the newline that came in the same read.
      if (mode == StdoutMode::PipeClosedAfterFirstLine &&
          result.out.find('\n') != std::string::npos) {
        parent_stdout.reset();  // the reader leaves after one line
      }
    }
    if (fds[1].revents != 0 && !read_some(err_fd.get(), result.err)) {
      err_fd.reset();
    }
  }

  const int status = wait_for(pid);
  result.exited = WIFEXITED(status);
  // After a timeout this gives exited == false and status 9, SIGKILL.
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  if (mode == StdoutMode::RegularFile || mode == StdoutMode::ReadOnlyFile) {
    result.out = stdout_file->read_all();
  }
  return result;
}
