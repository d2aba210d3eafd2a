// Reading the control-group files through fixed buffers, so that memory stays
// the same however long a file is (a node can have tens of thousands of
// mounts): line by line for /proc/self/cgroup and /proc/self/mountinfo, whole
// for a small quota file. A read that a signal interrupts is made again; any
// other failed read ends the file as unreadable.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

// The line buffer. A line of up to LINE_BUFFER_SIZE - 1 bytes, its line feed
// not counted, is returned; a longer one is skipped whole, up to its line
// feed or the end of the file, and reading goes on with the next line.
inline constexpr std::size_t LINE_BUFFER_SIZE = 8192;

// The largest quota file read. A file of up to this many bytes is read whole;
// a larger one is none to its caller, whatever its first bytes say.
inline constexpr std::size_t MAX_QUOTA_FILE_SIZE = 128;

// A file opened for reading, closed when its owner's scope ends.
class FileDescriptor {
 public:
  // A null path opens nothing.
  explicit FileDescriptor(const char* path)
      : fd_(path == nullptr ? -1 : ::open(path, O_RDONLY | O_CLOEXEC)) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Negative when the file could not be opened.
  int get() const { return fd_; }

 private:
  int fd_;
};

// read(2), repeated when a signal interrupts it.
inline ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads the lines of an open descriptor, which it does not own. Its code is
// in this header so that it is inlined into each reading loop: called once
// per line, it would cost more than the line's parsing.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed (the last one may lack it), or
  // nothing at the end of the file or when a read fails. A line stays valid
  // until the next call.
  std::optional<std::string_view> next();

  // Whether a read failed; the lines returned before it stay as they were.
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::size_t start_ = 0;  // the first byte not yet returned
  std::size_t end_ = 0;    // the end of the bytes read
  bool at_end_ = false;
  bool skipping_ = false;  // inside a line longer than the buffer
  bool failed_ = false;
  char buffer_[LINE_BUFFER_SIZE];
};

inline std::optional<std::string_view> LineReader::next() {
  for (;;) {
    const char* start = buffer_ + start_;
    const void* line_feed = std::memchr(start, '\n', end_ - start_);
    if (line_feed != nullptr) {
      const char* end = static_cast<const char*>(line_feed);
      start_ = static_cast<std::size_t>(end - buffer_) + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      return std::string_view(start, static_cast<std::size_t>(end - start));
    }
    if (at_end_) {
      if (start_ == end_ || skipping_) return std::nullopt;
      std::string_view last(start, end_ - start_);
      start_ = end_;
      return last;
    }
    if (start_ < end_) std::memmove(buffer_, start, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (end_ == sizeof buffer_) {
      skipping_ = true;
      end_ = 0;
    }
    ssize_t n = read_some(fd_, buffer_ + end_, sizeof buffer_ - end_);
    if (n < 0) {
      failed_ = true;
      return std::nullopt;
    }
    if (n == 0) at_end_ = true;
    end_ += static_cast<std::size_t>(n);
  }
}

// Feeds every line of the file at `path` to `sink`; false when the file
// cannot be opened or a read fails, even after lines were fed.
template <typename Sink>
bool for_each_line(const char* path, Sink&& sink) {
  FileDescriptor file(path);
  if (file.get() < 0) return false;
  LineReader reader(file.get());
  while (std::optional<std::string_view> line = reader.next()) sink(*line);
  return !reader.failed();
}

// The whole of a small file.
struct SmallFile {
  char bytes[MAX_QUOTA_FILE_SIZE + 1];  // a byte more, which only a larger
                                        // file fills
  std::size_t length;
  std::string_view view() const { return {bytes, length}; }
};

// The whole file at `path`, or nothing when it is missing, unreadable (a
// directory included), a read fails or it holds more than
// MAX_QUOTA_FILE_SIZE bytes.
std::optional<SmallFile> read_small_file(const char* path);
