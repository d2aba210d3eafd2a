#include "line_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The one stream over descriptor 1. Its constructor is constexpr, so it
// exists before any code runs.
constinit LineStream stdout_instance(STDOUT_FILENO);

// Writes what is left at exit. A destructor function sits in .fini_array
// and needs no registration at start-up, unlike a static object's
// destructor (a call to __cxa_atexit, bound by the dynamic loader).
[[gnu::destructor]] void flush_stdout_at_exit() {
  stdout_instance.flush_quietly();
}

}  // namespace

WriteOutcome write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, errno};
    }
    if (n == 0) return {written, WRITE_ZERO};
    written += static_cast<std::size_t>(n);
  }
  return {written, 0};
}

void LineStream::flush_quietly() {
  StreamLock hold(*this);
  (void)write_buffer();
  length_ = 0;
}

// Writes the buffer; returns the error of a failed write (0 on success) and
// keeps the bytes the system did not accept.
int LineStream::write_buffer() {
  WriteOutcome outcome = write_all(fd_, {buffer_.data(), length_});
  // A descriptor open only for reading cannot take output; the bytes are
  // dropped as if written, so such a run still completes quietly.
  if (outcome.error == 0 || outcome.error == EBADF) {
    length_ = 0;
    return 0;
  }
  std::memmove(buffer_.data(), buffer_.data() + outcome.written,
               length_ - outcome.written);
  length_ -= outcome.written;
  return outcome.error;
}

int LineStream::append(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), buffer_.size() - length_);
    std::memcpy(buffer_.data() + length_, bytes.data(), n);
    length_ += n;
    bytes.remove_prefix(n);
    if (length_ == buffer_.size() && !bytes.empty()) {
      if (int error = write_buffer(); error != 0) return error;
    }
  }
  return 0;
}

int LineStream::put_locked(std::string_view piece) {
  if (piece.empty()) return 0;
  // Most pieces hold no line feed; memchr tells that faster than rfind.
  if (std::memchr(piece.data(), '\n', piece.size()) == nullptr) {
    return append(piece);
  }
  std::size_t last_line_feed = piece.rfind('\n');
  std::string_view through_line_feed = piece;
  through_line_feed.remove_suffix(piece.size() - last_line_feed - 1);
  piece.remove_prefix(last_line_feed + 1);
  if (int error = append(through_line_feed); error != 0) return error;
  if (int error = write_buffer(); error != 0) return error;
  return append(piece);
}

LineStream& stdout_stream() {
  return stdout_instance;
}
