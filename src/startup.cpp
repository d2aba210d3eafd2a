#include "startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// open() takes the lowest free number, which is `fd` when it is closed: the
// lower ones are open by now. A higher number means `fd` was open after all
// (poll reports POLLNVAL for a descriptor opened with O_PATH too), so it is
// left as it is, and so it is when /dev/null cannot be opened.
void reopen_on_dev_null(int fd) {
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened > fd) ::close(opened);
  if (opened < 0 && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF) std::abort();
}

}  // namespace

void open_standard_descriptors() {
  // One call checks all three: poll reports a descriptor that is not open
  // as POLLNVAL, whatever events were asked for.
  pollfd standard[3] = {
      {STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  int reported = ::poll(standard, 3, 0);
  if (reported < 0) {
    // poll refuses more descriptors than the open-file limit allows, so
    // under a limit below three each one is asked on its own.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) reopen_on_dev_null(fd);
    }
    return;
  }
  if (reported == 0) return;
  for (const pollfd& entry : standard) {
    if ((entry.revents & POLLNVAL) != 0) reopen_on_dev_null(entry.fd);
  }
}

void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}
