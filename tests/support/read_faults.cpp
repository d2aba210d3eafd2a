/*
 * Stands in for read: __wrap_read goes straight to __real_read while nothing is armed, and
 * otherwise lets the armed object's faults decide.
 */
#include "read_faults.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t size);

namespace {

ArmedReadFaults* armed = nullptr;

// The path of the file open on `fd`, or "" when there is none.
std::string path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char path[4096];
  const ssize_t n = readlink(link.c_str(), path, sizeof path);
  // readlink adds no NUL, so the length comes from n.
  return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

}  // namespace

// Befriended by ArmedReadFaults, so that the C function below can reach its private faults and
// counters.
struct ReadFaultsAccess {
  static ssize_t read(ArmedReadFaults& a, int fd, void* buffer,
                      std::size_t size) {
    const ReadFaults& f = a.faults_;
    const bool concerned =
        f.path_end.empty() ? fd == f.fd : path_of(fd).ends_with(f.path_end);
    if (!concerned) return __real_read(fd, buffer, size);
    // Counting comes first: with failing_read 2, the first concerned read passes, the second fails
    // and the third passes again, while 0 never matches.
    if (++a.reads_ == f.failing_read) {
      ++a.failures_;
      errno = f.error;
      return -1;
    }
    if (f.most_bytes != 0) size = std::min(size, f.most_bytes);
    return __real_read(fd, buffer, size);
  }
};

ArmedReadFaults::ArmedReadFaults(ReadFaults faults)
    : faults_(std::move(faults)) {
  armed = this;
}

ArmedReadFaults::~ArmedReadFaults() {
  armed = nullptr;
}

extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t size) {
  if (armed == nullptr) return __real_read(fd, buffer, size);
  return ReadFaultsAccess::read(*armed, fd, buffer, size);
}
