// Test support: descriptors that close themselves, pipes whose read end a
// test inspects, a file that refuses every write, and a file-size limit that
// refuses one.
#pragma once

#include <fcntl.h>

#include <string>

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Closes the descriptor held, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose ends, while not -1, are closed at the end. Throws
// std::system_error when none can be made.
struct Pipe {
  explicit Pipe(int flags = O_CLOEXEC);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The bytes waiting in the pipe.
  int pending() const;
  // Reads what is waiting, without blocking on an empty pipe.
  std::string drain() const;

  int read_end = -1;
  int write_end = -1;
};

// A new descriptor of a file sealed against writing, which refuses every
// write with EPERM, error number 1: a write error other than those a run
// commonly meets. -1 when none can be made.
int open_sealed_file();

// Lowers the soft file-size limit to `bytes`, with a SIGXFSZ handler that
// lifts the limit again: the write that runs into it fails with EFBIG, and
// the next one would work. False when either cannot be set.
bool limit_file_size_once(unsigned long bytes);
