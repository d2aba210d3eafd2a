#include "startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

void open_standard_descriptors() {
  // One call checks all three: poll reports a descriptor that is not open
  // as POLLNVAL, whatever events were asked for.
  pollfd standard[3] = {
      {STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  // Nothing to report (or, with no wait, a poll that failed): all open.
  if (::poll(standard, 3, 0) <= 0) return;
  for (const pollfd& entry : standard) {
    if ((entry.revents & POLLNVAL) == 0) continue;
    // open() takes the lowest free number, which is this one: the lower
    // ones are open by now.
    if (::open("/dev/null", O_RDWR) != entry.fd) std::abort();
  }
}

void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}
