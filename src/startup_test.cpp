// Tests of the start-up set-up: closed standard descriptors end on
// /dev/null, however the check for them has to be made.
#include "startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "seccomp_filter.hpp"

namespace {

// The call that poll() makes: targets without poll have only ppoll.
#if defined(SYS_poll)
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll;
#endif

std::string target_of(int fd) {
  char link[PATH_MAX] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(path.c_str(), link, sizeof link - 1) < 0) return "(closed)";
  return link;
}

// In a child: closes each of `closed`, lowers the soft open-file limit to
// `limit` when it is not 0, runs the set-up, and exits 0 when each of them
// is on /dev/null afterwards. The limit goes back up before the answer is
// given, so that exiting can open files again.
void reopen_after_closing(std::vector<int> closed, rlim_t limit) {
  for (int fd : closed) close(fd);
  rlimit original{};
  if (getrlimit(RLIMIT_NOFILE, &original) != 0) _exit(2);
  if (limit != 0) {
    rlimit low{limit, original.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
  }
  open_standard_descriptors();
  if (setrlimit(RLIMIT_NOFILE, &original) != 0) _exit(2);
  for (int fd : closed) {
    if (target_of(fd) != "/dev/null") _exit(1);
  }
  _exit(0);
}

// Each of the three alone, and several at once: every closed one is
// reopened, not only the first.
const std::vector<int> kClosedSets[] = {
    {STDIN_FILENO},
    {STDOUT_FILENO},
    {STDERR_FILENO},
    {STDIN_FILENO, STDERR_FILENO},
    {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};

std::string described(const std::vector<int>& closed) {
  std::string text = "closed:";
  for (int fd : closed) text.append(1, ' ').append(std::to_string(fd));
  return text;
}

TEST(OpenStandardDescriptorsDeathTest, ReopensAClosedDescriptorOnDevNull) {
  for (const std::vector<int>& closed : kClosedSets) {
    SCOPED_TRACE(described(closed));
    EXPECT_EXIT(reopen_after_closing(closed, 0), testing::ExitedWithCode(0),
                "");
  }
}

// A descriptor that is open but hung up is not closed: a pipe whose writer
// has gone (POLLHUP), a pipe whose reader has gone (POLLERR) and a socket
// whose peer has gone (POLLHUP and POLLIN) stay as they are, and nothing is
// opened over them. In a child: exits 0 when each is still what it was.
void keep_hung_up_descriptors() {
  int no_writer[2], no_reader[2], no_peer[2];
  if (pipe(no_writer) != 0 || pipe(no_reader) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM, 0, no_peer) != 0) {
    _exit(2);
  }
  if (dup2(no_writer[0], STDIN_FILENO) < 0 ||
      dup2(no_reader[1], STDOUT_FILENO) < 0 ||
      dup2(no_peer[0], STDERR_FILENO) < 0) {
    _exit(2);
  }
  for (int fd : {no_writer[0], no_writer[1], no_reader[0], no_reader[1],
                 no_peer[0], no_peer[1]}) {
    close(fd);
  }
  // Each shows the hang-up it stands for before the set-up runs.
  pollfd standard[3] = {
      {STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (poll(standard, 3, 0) != 3 || (standard[0].revents & POLLHUP) == 0 ||
      (standard[1].revents & POLLERR) == 0 ||
      (standard[2].revents & POLLHUP) == 0) {
    _exit(3);
  }
  // The lowest free number, which any descriptor the set-up opened would
  // take.
  auto lowest_free = [] {
    int fd = fcntl(STDIN_FILENO, F_DUPFD, 0);
    close(fd);
    return fd;
  };
  const int free_before = lowest_free();
  const std::vector<std::string> before = {target_of(STDIN_FILENO),
                                           target_of(STDOUT_FILENO),
                                           target_of(STDERR_FILENO)};
  open_standard_descriptors();
  const std::vector<std::string> after = {target_of(STDIN_FILENO),
                                          target_of(STDOUT_FILENO),
                                          target_of(STDERR_FILENO)};
  _exit(after == before && lowest_free() == free_before ? 0 : 1);
}

TEST(OpenStandardDescriptorsDeathTest, LeavesAHungUpDescriptorOpen) {
  EXPECT_EXIT(keep_hung_up_descriptors(), testing::ExitedWithCode(0), "");
}

// A descriptor opened with O_PATH is open, though poll reports it as
// POLLNVAL, as it does a closed one: whichever of the three it is, it stays
// as it is, the run goes on, and nothing is left open beside it.
TEST(OpenStandardDescriptorsDeathTest, LeavesAnOPathDescriptorAsItIs) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd);
    auto keep_path_descriptor = [fd] {
      const int path_only = open("/", O_PATH);
      if (path_only < 0 || dup2(path_only, fd) != fd) _exit(2);
      close(path_only);
      pollfd entry = {fd, 0, 0};
      if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLNVAL) == 0) _exit(3);
      auto lowest_free = [fd] {
        const int free_fd = fcntl(fd, F_DUPFD, 0);
        close(free_fd);
        return free_fd;
      };
      const int free_before = lowest_free();
      // Not "/" itself: under qemu-user the open lands in the sysroot.
      const std::string before = target_of(fd);
      open_standard_descriptors();
      _exit(target_of(fd) == before && lowest_free() == free_before ? 0 : 1);
    };
    EXPECT_EXIT(keep_path_descriptor(), testing::ExitedWithCode(0), "");
  }
}

// Below three descriptors poll refuses to check all three at once; the
// closed one must still end on /dev/null, not on the next file opened.
TEST(OpenStandardDescriptorsDeathTest, ReopensUnderAnOpenFileLimitOfTwo) {
  EXPECT_EXIT(reopen_after_closing({STDOUT_FILENO}, 2),
              testing::ExitedWithCode(0), "");
}

// The same refusal, made by a filter rather than a limit, so that any of
// the three can be the closed one: each is then asked about on its own.
TEST(OpenStandardDescriptorsDeathTest, AsksEachOneWhenPollIsRefused) {
  if (RACE_START_EMULATED) {
    GTEST_SKIP() << "qemu-user installs no seccomp filter";
  }
  for (const std::vector<int>& closed : kClosedSets) {
    SCOPED_TRACE(described(closed));
    auto reopen_with_poll_refused = [&closed] {
      if (!fail_syscalls({{kPollCall, EINVAL}})) _exit(2);
      reopen_after_closing(closed, 0);
    };
    EXPECT_EXIT(reopen_with_poll_refused(), testing::ExitedWithCode(0), "");
  }
}

// Where poll works, the one call is the whole check: it does not wait, and
// no descriptor is asked about on its own. A filter kills the process on
// either.
bool kill_on_waiting_poll_or_fd_query() {
  // The command is an int: the lower 32 bits of its register.
  std::vector<SyscallFailure> kills = {
      {.number = SYS_fcntl,
       .kill_process = true,
       .arguments = {{.index = 1, .value = F_GETFD}}}};
#if defined(SYS_poll)
  // A timeout of 0 is 0 in the whole register, as the C library widens the
  // int with its sign. (ppoll takes its timeout by address, which a filter
  // cannot follow, so where poll is ppoll only the queries are checked.)
  kills.push_back(
      {.number = SYS_poll,
       .kill_process = true,
       .arguments = {
           {.index = 2, .value = 0, .test = ArgumentMatch::Test::NotEqual}}});
#endif
  return fail_syscalls(kills);
}

TEST(OpenStandardDescriptorsDeathTest, ChecksAllThreeInOneCallThatDoesNotWait) {
  if (RACE_START_EMULATED) {
    GTEST_SKIP() << "qemu-user installs no seccomp filter";
  }
  // With all three open, and with one to reopen.
  for (int closed : {-1, STDOUT_FILENO}) {
    SCOPED_TRACE(closed);
    auto check_under_the_filter = [closed] {
      if (!kill_on_waiting_poll_or_fd_query()) _exit(2);
      if (closed < 0) {
        open_standard_descriptors();
        _exit(0);
      }
      reopen_after_closing({closed}, 0);
    };
    EXPECT_EXIT(check_under_the_filter(), testing::ExitedWithCode(0), "");
  }
}

// A closed descriptor comes back open for reading and writing, whichever
// of the three it is: a standard output reopened read-only would drop
// every line, and a standard input write-only could not be read. It stays
// open across exec, as the standard descriptors do.
TEST(OpenStandardDescriptorsDeathTest, ReopensReadWriteAndKeptAcrossExec) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(fd);
    auto reopen_and_check_modes = [fd] {
      close(fd);
      open_standard_descriptors();
      const int status = fcntl(fd, F_GETFL);
      const int descriptor = fcntl(fd, F_GETFD);
      _exit(target_of(fd) == "/dev/null" && status >= 0 &&
                    (status & O_ACCMODE) == O_RDWR && descriptor == 0
                ? 0
                : 1);
    };
    EXPECT_EXIT(reopen_and_check_modes(), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
