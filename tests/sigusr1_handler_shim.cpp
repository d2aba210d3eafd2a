// Preloaded into race-start by an end-to-end test. Before main runs it
// installs a SIGUSR1 handler without SA_RESTART, so each SIGUSR1 the test
// sends interrupts the system call in progress with EINTR instead of
// ending the process.
#include <signal.h>

namespace {

void do_nothing(int) {}

__attribute__((constructor)) void install_handler() {
  struct sigaction action = {};
  action.sa_handler = do_nothing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace
