/*
 * Closes descriptors through Fd and Pipe, where -1 marks one not held, and provides two ways to
 * make a write fail: a seal and a size limit.
 */
#include "descriptors.hpp"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // The exchange runs before reset, so moving an Fd onto itself finds -1 to close and gets its own
  // descriptor back.
  reset(std::exchange(other.fd_, -1));
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Pipe::Pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  read_end = fds[0];
  write_end = fds[1];
}

Pipe::~Pipe() {
  if (read_end >= 0) ::close(read_end);
  if (write_end >= 0) ::close(write_end);
}

int Pipe::pending() const {
  int n = -1;
  ::ioctl(read_end, FIONREAD, &n);
  return n;
}

std::string Pipe::drain() const {
  // The count stays at -1 when the ioctl fails, which here gives an empty string and no read.
  const int waiting = pending();
  std::string out(waiting > 0 ? static_cast<std::size_t>(waiting) : 0, '\0');
  if (!out.empty()) {
    const ssize_t n = ::read(read_end, out.data(), out.size());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

int open_sealed_file() {
  const int fd = ::memfd_create("race-start-sealed", MFD_ALLOW_SEALING);
  if (fd >= 0 && ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool limit_file_size_once(unsigned long bytes) {
  struct sigaction lift = {};
  lift.sa_handler = [](int) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
  };
  // The handler goes in before the limit: the default action of SIGXFSZ would kill the process at
  // the write.
  if (::sigaction(SIGXFSZ, &lift, nullptr) != 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}
