// Test support: read(2) calls failed or shortened by their order, for a test
// executable linked with -Wl,--wrap=read, where every call of read (the
// program's code included) reaches the version in read_faults.cpp first.
// Chosen at link time, it works under qemu-user as well, where no seccomp
// filter can be installed, and it needs no byte count to aim at a read.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

struct ReadFaults {
  // The reads concerned: those on `fd`, or, when `path_end` is set, those on
  // any descriptor whose file's path (as /proc/self/fd shows it) ends with
  // `path_end`.
  int fd = -1;
  std::string path_end;
  // The concerned read, counted from 1, that fails with `error` instead of
  // reading; 0 for none.
  int failing_read = 0;
  int error = 0;
  // Each concerned read asks for at most this many bytes; 0 for no limit.
  std::size_t most_bytes = 0;

  // Built a field at a time:
  // ReadFaults().on_file("/proc/self/cgroup").failing(2, EIO).
  ReadFaults on_file(std::string end) const {
    ReadFaults f = *this;
    f.path_end = std::move(end);
    return f;
  }
  ReadFaults failing(int nth_read, int error_number) const {
    ReadFaults f = *this;
    f.failing_read = nth_read;
    f.error = error_number;
    return f;
  }
  ReadFaults at_most(std::size_t bytes) const {
    ReadFaults f = *this;
    f.most_bytes = bytes;
    return f;
  }
};

// Arms the faults for the reads from now on until it goes out of scope.
class ArmedReadFaults {
 public:
  explicit ArmedReadFaults(ReadFaults faults);
  ~ArmedReadFaults();
  ArmedReadFaults(const ArmedReadFaults&) = delete;
  ArmedReadFaults& operator=(const ArmedReadFaults&) = delete;

  // The concerned reads so far, and how many of them were failed: a test
  // checks with these that its fault really happened.
  int reads() const { return reads_; }
  int failures() const { return failures_; }

 private:
  friend struct ReadFaultsAccess;
  ReadFaults faults_;
  int reads_ = 0;
  int failures_ = 0;
};
