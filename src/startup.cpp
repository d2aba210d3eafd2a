#include "startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd`: the lower ones
    // are open by now.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}
