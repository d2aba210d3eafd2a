// Tests of the line-buffered stream over real pipes and devices.
#include "line_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "seccomp_filter.hpp"
#include "startup.hpp"

namespace {

// A pipe whose read end the test inspects.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  int pending() const {
    int n = -1;
    ioctl(read_end, FIONREAD, &n);
    return n;
  }
  std::string drain() const {
    std::string out(static_cast<std::size_t>(pending()), '\0');
    if (!out.empty() && read(read_end, out.data(), out.size()) < 0) out.clear();
    return out;
  }
};

TEST(LineStream, HoldsPiecesUntilTheLineFeedThenWritesTheLineAtOnce) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  LineStream stream(pipe.write_end);
  EXPECT_EQ(0, stream.put("\x1b[1;34m"));
  EXPECT_EQ(0, stream.put("[.] Loading circuit..."));
  EXPECT_EQ(0, stream.put("\x1b[0m"));
  EXPECT_EQ(pipe.pending(), 0);
  EXPECT_EQ(0, stream.put("\n"));
  EXPECT_EQ(pipe.drain(), "\x1b[1;34m[.] Loading circuit...\x1b[0m\n");
}

TEST(LineStream, KeepsBytesAfterTheLastLineFeed) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  EXPECT_EQ(0, stream.put("one\ntwo\nthr"));
  EXPECT_EQ(pipe.drain(), "one\ntwo\n");
  EXPECT_EQ(0, stream.put("ee\n"));
  EXPECT_EQ(pipe.drain(), "three\n");
  EXPECT_EQ(0, stream.put("left over"));
  EXPECT_EQ(pipe.pending(), 0);
  stream.flush_quietly();
  EXPECT_EQ(pipe.drain(), "left over");
}

TEST(LineStream, TextLongerThanTheBufferStillArrivesWhole) {
  Pipe pipe;
  LineStream stream(pipe.write_end);
  std::string long_text(3000, 'x');
  EXPECT_EQ(0, stream.put(long_text));
  EXPECT_EQ(0, stream.put("\n"));
  std::string got;
  while (pipe.pending() > 0) got += pipe.drain();
  EXPECT_EQ(got, long_text + "\n");
}

TEST(LineStream, ReadOnlyDescriptorDropsOutputSilently) {
  char path[] = "/tmp/race-start-readonly-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  fd = open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    LineStream stream(fd);
    EXPECT_EQ(0, stream.put("[.] Loading circuit...\n"));
    EXPECT_EQ(0, stream.put("kept until exit"));
    stream.flush_quietly();
  }
  close(fd);
  struct stat info {};
  ASSERT_EQ(stat(path, &info), 0);
  EXPECT_EQ(info.st_size, 0);
  unlink(path);
}

TEST(LineStream, ReportsTheErrorOfAFailedWrite) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    LineStream stream(full);
    EXPECT_EQ(stream.put("[.] Loading circuit...\n"), ENOSPC);
  }
  close(full);

  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  {
    LineStream stream(fds[1]);
    EXPECT_EQ(stream.put("[.] Loading circuit...\n"), EPIPE);
  }
  close(fds[1]);
}

TEST(LineStreamDeathTest, ExitWritesWhatTheStdoutStreamStillHolds) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  auto leave_a_partial_line = [&pipe] {
    if (dup2(pipe.write_end, STDOUT_FILENO) != STDOUT_FILENO) _exit(2);
    if (stdout_stream().put("partial") != 0) _exit(3);
    std::exit(0);
  };
  EXPECT_EXIT(leave_a_partial_line(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(pipe.drain(), "partial");
}

TEST(LineStreamDeathTest, WriteOfZeroBytesIsReported) {
  auto write_accepting_nothing = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    // Every write to the pipe returns 0 without taking a byte.
    if (!fail_syscalls({{SYS_write, 0, fds[1]}})) _exit(2);
    LineStream stream(fds[1]);
    int error = stream.put("[.] Loading circuit...\n");
    _exit(error == WRITE_ZERO ? 0 : 1);
  };
  EXPECT_EXIT(write_accepting_nothing(), testing::ExitedWithCode(0), "");
}

}  // namespace
