// Test support: descriptors that close themselves, and pipes whose read end
// a test inspects.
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
  // Hands the descriptor over to the caller, who closes it.
  int release();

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
