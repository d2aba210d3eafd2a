// The line-buffered output stream that every line of the program goes
// through. It reports write failures to its caller and depends on nothing
// else of the program.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <string_view>

// Outcome of writing a run of bytes to a descriptor.
struct WriteOutcome {
  std::size_t written;
  int error;  // 0, an error number, or WRITE_ZERO
};
inline constexpr int WRITE_ZERO = -1;  // the system accepted no bytes

// Writes all of `bytes`, continuing after partial writes and repeating
// writes interrupted by a signal; stops at the first other failure.
WriteOutcome write_all(int fd, std::string_view bytes);

// A line-buffered output stream over one descriptor. A piece holding a line
// feed goes out, with what was buffered before it, in one write; bytes after
// its last line feed stay buffered. The lock may be taken again by its
// holder, so a line's pieces are written under one hold. A stream writes
// nothing when it ends: its owner flushes it (the stdout stream is flushed
// at process exit).
class LineStream {
 public:
  // The bytes the stream holds before it writes them; the longest line the
  // program prints is 44 bytes, so no line of it is ever split.
  static constexpr std::size_t BUFFER_SIZE = 1024;

  constexpr explicit LineStream(int fd) : fd_(fd) {}
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

  // Adds a piece; the caller holds the lock. Returns 0, or the error of the
  // write that failed (an error number or WRITE_ZERO); the bytes the system
  // did not accept stay buffered.
  [[nodiscard]] int put_locked(std::string_view piece);
  // Writes what is buffered once more and forgets it, ignoring errors.
  void flush_quietly();

 private:
  int write_buffer();
  int append(std::string_view bytes);

  int fd_;
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  std::size_t length_ = 0;
  std::array<char, BUFFER_SIZE> buffer_{};
};

// Holds a stream's lock for its scope.
class StreamLock {
 public:
  explicit StreamLock(LineStream& stream) : stream_(stream) { stream_.lock(); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  ~StreamLock() { stream_.unlock(); }

 private:
  LineStream& stream_;
};

// The stream over descriptor 1. What it still holds when the process exits
// is written then, errors ignored.
LineStream& stdout_stream();
