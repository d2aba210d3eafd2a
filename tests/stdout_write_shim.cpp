// Preloaded into race-start by end-to-end tests: write(2) on descriptor 1, or
// on the descriptor RACE_START_WRITE_FD names, misbehaves as
// RACE_START_WRITE_FAULT says, the way writes do on a socket or with a signal
// handler installed without SA_RESTART:
//   "eintr"    every other call fails with EINTR before writing a byte, so the
//              first write of each line is interrupted once;
//   "partial"  a call of more than one byte writes only its first half;
//   "partial-eintr"  the same, and the call after each such half fails with
//              EINTR before writing a byte, so a line is interrupted midway.
// Each fault made is recorded as a line of the file RACE_START_SHIM_LOG names.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class Fault { None, Interrupt, Partial, PartialThenInterrupt };

Fault fault = Fault::None;
int faulty_fd = STDOUT_FILENO;
const char* log_path = nullptr;
unsigned long faulty_calls = 0;
bool interrupt_next = false;  // set after a half in "partial-eintr"

__attribute__((constructor)) void read_settings() {
  const char* mode = std::getenv("RACE_START_WRITE_FAULT");
  if (mode != nullptr && std::strcmp(mode, "eintr") == 0) {
    fault = Fault::Interrupt;
  } else if (mode != nullptr && std::strcmp(mode, "partial") == 0) {
    fault = Fault::Partial;
  } else if (mode != nullptr && std::strcmp(mode, "partial-eintr") == 0) {
    fault = Fault::PartialThenInterrupt;
  }
  log_path = std::getenv("RACE_START_SHIM_LOG");
  const char* fd = std::getenv("RACE_START_WRITE_FD");
  if (fd != nullptr) faulty_fd = std::atoi(fd);
}

ssize_t real_write(int fd, const void* bytes, std::size_t size) {
  return ::syscall(SYS_write, fd, bytes, size);
}

void record(const char* line) {
  if (log_path == nullptr) return;
  const int fd =
      ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!real_write(fd, line, std::strlen(line));
  ::close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  if (fd != faulty_fd) return real_write(fd, bytes, size);
  ++faulty_calls;
  if (fault == Fault::Interrupt && faulty_calls % 2 == 1) {
    record("interrupted\n");
    errno = EINTR;
    return -1;
  }
  if (interrupt_next) {
    interrupt_next = false;
    record("interrupted\n");
    errno = EINTR;
    return -1;
  }
  if ((fault == Fault::Partial || fault == Fault::PartialThenInterrupt) &&
      size > 1) {
    interrupt_next = fault == Fault::PartialThenInterrupt;
    record("partial\n");
    return real_write(fd, bytes, size / 2);
  }
  return real_write(fd, bytes, size);
}
