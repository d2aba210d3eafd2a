// Tests of the line-buffered stream over real pipes and devices.
#include "line_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.hpp"
#include "seccomp_filter.hpp"
#include "startup.hpp"
#include "temp_files.hpp"

namespace {

// Puts a piece as the program's lines are put: under the stream's lock.
int put(LineStream& stream, std::string_view piece) {
  StreamLock hold(stream);
  return stream.put_locked(piece);
}

TEST(LineStream, HoldsPiecesUntilTheLineFeedThenWritesTheLineAtOnce) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  EXPECT_EQ(0, put(stream, "\x1b[1;34m"));
  EXPECT_EQ(0, put(stream, "[.] Loading circuit..."));
  EXPECT_EQ(0, put(stream, "\x1b[0m"));
  EXPECT_EQ(pipe.pending(), 0);
  EXPECT_EQ(0, put(stream, "\n"));
  EXPECT_EQ(pipe.drain(), "\x1b[1;34m[.] Loading circuit...\x1b[0m\n");
}

TEST(LineStream, KeepsBytesAfterTheLastLineFeed) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  EXPECT_EQ(0, put(stream, "one\ntwo\nthr"));
  EXPECT_EQ(pipe.drain(), "one\ntwo\n");
  EXPECT_EQ(0, put(stream, "ee\n"));
  EXPECT_EQ(pipe.drain(), "three\n");
  EXPECT_EQ(0, put(stream, "left over"));
  EXPECT_EQ(pipe.pending(), 0);
  stream.flush_quietly();
  EXPECT_EQ(pipe.drain(), "left over");
}

TEST(LineStream, TextLongerThanTheBufferStillArrivesWhole) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  // Two buffers and a half: the stream fills and writes its buffer twice.
  const std::string long_text(5 * LineStream::BUFFER_SIZE / 2, 'x');
  // A piece first, so the long text does not start in an empty buffer.
  EXPECT_EQ(0, put(stream, "abc"));
  EXPECT_EQ(0, put(stream, long_text));
  EXPECT_EQ(0, put(stream, "\n"));
  std::string got;
  while (pipe.pending() > 0) got += pipe.drain();
  EXPECT_EQ(got, "abc" + long_text + "\n");
}

TEST(LineStream, APieceThatFillsTheBufferExactlyWaitsForItsLineFeed) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  const std::string exact(LineStream::BUFFER_SIZE, 'x');
  EXPECT_EQ(0, put(stream, exact));
  EXPECT_EQ(pipe.pending(), 0);
  EXPECT_EQ(0, put(stream, "\n"));
  std::string got;
  while (pipe.pending() > 0) got += pipe.drain();
  EXPECT_EQ(got, exact + "\n");
}

// The buffer holds 1024 bytes, a size the other tests take by its name: one
// more sends the full buffer ahead, and the last byte waits for its line
// feed.
TEST(LineStream, OneByteMoreThanTheBufferSendsTheFullBufferAhead) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  const std::string full(LineStream::BUFFER_SIZE, 'x');
  EXPECT_EQ(0, put(stream, full + "y"));
  const std::string sent_ahead = pipe.drain();
  EXPECT_EQ(sent_ahead.size(), 1024u);
  EXPECT_EQ(sent_ahead, full);
  EXPECT_EQ(0, put(stream, "\n"));
  EXPECT_EQ(pipe.drain(), "y\n");
}

// The lock keeps a line whole: another thread's line waits while a line's
// pieces are put under one hold, and goes out once the hold ends.
TEST(LineStream, AnotherThreadsLineWaitsForTheLineBeingPut) {
  Pipe pipe;
  // Left behind if the other thread never gets the lock.
  auto* stream = new LineStream(pipe.write_end);
  std::atomic<bool> done{false};
  std::thread other;
  {
    StreamLock hold(*stream);
    ASSERT_EQ(0, stream->put_locked("first "));
    other = std::thread([stream, &done] {
      (void)put(*stream, "second\n");
      done = true;
    });
    // Time for the other thread to reach the stream and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, stream->put_locked("line\n"));
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    other.detach();
    FAIL() << "the other thread still waits for the lock";
  }
  other.join();
  delete stream;
  EXPECT_EQ(pipe.drain(), "first line\nsecond\n");
}

// A non-blocking pipe with room for `room` more bytes: a write takes what
// fits, then the next fails with EAGAIN.
void leave_room(const Pipe& pipe, int room) {
  ASSERT_EQ(fcntl(pipe.write_end, F_SETFL, O_NONBLOCK), 0);
  const int capacity = fcntl(pipe.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, room);
  const std::string filler(static_cast<std::size_t>(capacity - room), '-');
  ASSERT_EQ(write(pipe.write_end, filler.data(), filler.size()),
            static_cast<ssize_t>(filler.size()));
}

std::string drain_all(const Pipe& pipe) {
  std::string got;
  while (pipe.pending() > 0) got += pipe.drain();
  return got;
}

TEST(LineStream, AFailedQuietFlushLeavesNothingBehind) {
  Pipe pipe;
  leave_room(pipe, 0);
  LineStream stream(pipe.write_end);
  EXPECT_EQ(put(stream, "dropped"), 0);
  stream.flush_quietly();
  (void)drain_all(pipe);
  EXPECT_EQ(put(stream, "kept\n"), 0);
  EXPECT_EQ(drain_all(pipe), "kept\n");
}

TEST(LineStream, ReadOnlyDescriptorDropsOutputSilently) {
  const TempFile file;
  const char* path = file.path().c_str();
  int fd = open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    LineStream stream(fd);
    EXPECT_EQ(0, put(stream, "[.] Loading circuit...\n"));
    EXPECT_EQ(0, put(stream, "kept until exit"));
    stream.flush_quietly();
  }
  close(fd);
  struct stat info = {};
  ASSERT_EQ(stat(path, &info), 0);
  EXPECT_EQ(info.st_size, 0);
}

// The bytes a read-only descriptor refused are gone, not kept for a later
// write: once the descriptor takes writes, only what follows arrives.
TEST(LineStream, BytesARefusedWriteDroppedAreNotWrittenLater) {
  const TempFile file;
  const char* path = file.path().c_str();
  const Fd read_only(open(path, O_RDONLY));
  const Fd writable(open(path, O_WRONLY));
  ASSERT_GE(read_only.get(), 0);
  ASSERT_GE(writable.get(), 0);
  LineStream stream(read_only.get());
  EXPECT_EQ(0, put(stream, "[.] Loading circuit...\n"));
  ASSERT_GE(dup2(writable.get(), read_only.get()), 0);
  EXPECT_EQ(0, put(stream, "[.] Checking Track Surface...\n"));
  EXPECT_EQ(read_file(path), "[.] Checking Track Surface...\n");
}

// Descriptors whose writes fail, each for its own reason; -1 when one cannot
// be made.
int open_full_device() {
  return open("/dev/full", O_WRONLY);
}

int open_pipe_without_reader() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);
  return fds[1];
}

// A non-blocking pipe with no room left. Its read end stays open until the
// test process ends, so that writes fail for want of room, not of a reader.
int open_full_non_blocking_pipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0) return -1;
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  if (capacity <= 0) return -1;
  const std::string filler(static_cast<std::size_t>(capacity), '-');
  if (write(fds[1], filler.data(), filler.size()) != capacity) return -1;
  return fds[1];
}

// An eventfd takes writes of exactly eight bytes and refuses others.
int open_event_counter() {
  return eventfd(0, EFD_CLOEXEC);
}

TEST(LineStream, ReportsTheErrorOfAFailedWrite) {
  struct Case {
    const char* name;
    int (*open_target)();
    std::string piece;
    int expected;
  };
  const std::string line = "[.] Loading circuit...\n";
  const Case cases[] = {
      {"full device", open_full_device, line, ENOSPC},
      {"pipe without a reader", open_pipe_without_reader, line, EPIPE},
      {"file sealed against writing", open_sealed_file, line, EPERM},
      // Neither is retried, nor taken for a descriptor not open for writing.
      {"full non-blocking pipe", open_full_non_blocking_pipe, line, EAGAIN},
      {"event counter", open_event_counter, line, EINVAL},
      // No line feed: the write comes where the buffer first fills.
      {"text one byte longer than the buffer", open_full_device,
       std::string(LineStream::BUFFER_SIZE + 1, 'x'), ENOSPC},
  };
  ignore_sigpipe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open_target();
    ASSERT_GE(fd, 0);
    {
      LineStream stream(fd);
      EXPECT_EQ(put(stream, c.piece), c.expected);
    }
    close(fd);
  }
}

TEST(LineStreamDeathTest, ExitWritesWhatTheStdoutStreamStillHolds) {
  Pipe pipe;
  auto leave_a_partial_line = [&pipe] {
    if (dup2(pipe.write_end, STDOUT_FILENO) != STDOUT_FILENO) _exit(2);
    if (put(stdout_stream(), "partial") != 0) _exit(3);
    std::exit(0);
  };
  EXPECT_EXIT(leave_a_partial_line(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(pipe.drain(), "partial");
}

// A stream placed between two runs of marker bytes, which must be as they
// were when it ends: whatever the order of its members, a step that writes
// past the stream's own bytes changes them. Each marker tells its place, so
// that marker bytes moved onto other markers show too.
class StreamBetweenMarkers {
 public:
  static constexpr std::size_t MARGIN = 4096;

  explicit StreamBetweenMarkers(int fd)
      : memory_(sizeof(LineStream) + 2 * MARGIN + alignof(LineStream)) {
    for (std::size_t i = 0; i < memory_.size(); ++i) memory_[i] = marker(i);
    void* place = memory_.data() + MARGIN;
    std::size_t room = sizeof(LineStream) + alignof(LineStream);
    place = std::align(alignof(LineStream), sizeof(LineStream), place, room);
    stream_ = new (place) LineStream(fd);
  }
  ~StreamBetweenMarkers() { stream_->~LineStream(); }
  StreamBetweenMarkers(const StreamBetweenMarkers&) = delete;
  StreamBetweenMarkers& operator=(const StreamBetweenMarkers&) = delete;
  LineStream& get() const { return *stream_; }

  // Whether every byte outside the stream still holds its marker.
  bool markers_intact() const {
    const auto begin = static_cast<std::size_t>(
        reinterpret_cast<unsigned char*>(stream_) - memory_.data());
    const std::size_t end = begin + sizeof(LineStream);
    for (std::size_t i = 0; i < memory_.size(); ++i) {
      if ((i < begin || i >= end) && memory_[i] != marker(i)) return false;
    }
    return true;
  }

 private:
  // A run moved by any distance but a multiple of 251 no longer matches.
  static unsigned char marker(std::size_t i) {
    return static_cast<unsigned char>(i % 251);
  }

  std::vector<unsigned char> memory_;
  LineStream* stream_;
};

// A file-size limit makes the system take part of a write and refuse the
// rest (EFBIG, with SIGXFSZ ignored): the bytes it did not take go out
// first when writing works again, and those it took are not repeated. That
// holds for a short line, for one that keeps a single byte, and for one that
// fills the buffer, where the stream keeps a few bytes of many and writes
// nothing outside itself.
TEST(LineStreamDeathTest, BytesAFailedWriteLeftAreWrittenNextAndOnlyOnce) {
  struct Case {
    const char* name;
    std::string line;
    rlim_t limit;  // the bytes of the line the system takes
  };
  const Case cases[] = {
      {"short line", "0123456789\n", 4},
      {"one byte left", "0123456789\n", 10},
      {"full buffer", std::string(LineStream::BUFFER_SIZE - 1, 'x') + "\n",
       LineStream::BUFFER_SIZE - 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto write_across_a_size_limit = [&c] {
      const TempFile file;
      const int fd = file.fd();
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      const rlim_t unlimited = limit.rlim_cur;
      limit.rlim_cur = c.limit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      StreamBetweenMarkers placed(fd);
      LineStream& stream = placed.get();
      const int refused = put(stream, c.line);
      limit.rlim_cur = unlimited;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      const int accepted = put(stream, "next\n");
      std::string got(c.line.size() + 64, '\0');
      const ssize_t n = pread(fd, got.data(), got.size(), 0);
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      const bool intact = placed.markers_intact();
      std::fprintf(
          stderr, "refused %d, accepted %d, file \"%s\" (%zd), markers %s\n",
          refused, accepted, got.c_str(), n, intact ? "intact" : "overwritten");
      _exit(refused == EFBIG && accepted == 0 && got == c.line + "next\n" &&
                    intact
                ? 0
                : 1);
    };
    EXPECT_EXIT(write_across_a_size_limit(), testing::ExitedWithCode(0), "");
  }
}

// A write that fails is reported, and the put ends there, even when the
// failure has passed by the time the stream could write again: here the
// SIGXFSZ handler lifts the file-size limit the write ran into.
TEST(LineStreamDeathTest, AFailedWriteIsReportedThoughTheNextWouldWork) {
  auto fail_once_then_work = [] {
    const TempFile file;
    const int fd = file.fd();
    if (!limit_file_size_once(0)) _exit(2);
    LineStream stream(fd);
    // Longer than the buffer, so the first write comes before the line feed.
    const int error =
        put(stream, std::string(LineStream::BUFFER_SIZE + 1, 'x') + "\n");
    std::fprintf(stderr, "put returned %d\n", error);
    _exit(error == EFBIG ? 0 : 1);
  };
  EXPECT_EXIT(fail_once_then_work(), testing::ExitedWithCode(0), "");
}

// A write that takes no byte is a failed write like any other: it is
// reported, and the bytes it left stay for the next write, which sends
// them first. Under qemu-user a write can be matched by its descriptor
// alone, so there only the report is checked.
TEST(LineStreamDeathTest, WriteOfZeroBytesIsReported) {
  auto write_accepting_nothing = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    const std::string line = "[.] Loading circuit...\n";
    // A write of exactly the line's size to the pipe returns 0 without
    // taking a byte; a longer one goes through.
    SyscallFailure pipe_write = {
        .number = SYS_write,
        .arguments = {
            {.index = 0, .value = static_cast<std::uint64_t>(fds[1])}}};
    if (!RACE_START_EMULATED) {
      pipe_write.arguments.push_back({.index = 2, .value = line.size()});
    }
    if (!fail_syscalls({pipe_write})) _exit(2);
    LineStream stream(fds[1]);
    const int error = put(stream, line);
    if (RACE_START_EMULATED) _exit(error == WRITE_ZERO ? 0 : 1);
    const int accepted = put(stream, "next\n");
    std::string got(line.size() + 64, '\0');
    const ssize_t n = read(fds[0], got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::fprintf(stderr, "refused %d, accepted %d, pipe \"%s\"\n", error,
                 accepted, got.c_str());
    _exit(error == WRITE_ZERO && accepted == 0 && got == line + "next\n" ? 0
                                                                         : 1);
  };
  EXPECT_EXIT(write_accepting_nothing(), testing::ExitedWithCode(0), "");
}

}  // namespace
