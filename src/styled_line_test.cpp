#include "styled_line.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "seccomp_filter.hpp"
#include "startup.hpp"

namespace {

struct ColourCase {
  const char* name;
  EnvValue clicolor_force;
  EnvValue no_color;
  EnvValue clicolor;
  bool terminal;
  bool expected;
};

const EnvValue UNSET = std::nullopt;

const ColourCase COLOUR_CASES[] = {
    {"force_wins_into_pipe", "1", UNSET, UNSET, false, true},
    {"force_empty_counts_as_set", "", UNSET, UNSET, false, true},
    {"force_beats_no_color", "1", "1", UNSET, false, true},
    {"force_beats_clicolor_zero", "1", UNSET, "0", true, true},
    {"force_00_is_not_zero", "00", UNSET, UNSET, false, true},
    {"force_space_0_is_not_zero", " 0", UNSET, UNSET, false, true},
    {"force_zero_is_unset_tty", "0", UNSET, UNSET, true, true},
    {"force_zero_is_unset_pipe", "0", UNSET, UNSET, false, false},
    {"no_color_on_tty", UNSET, "1", UNSET, true, false},
    {"no_color_empty_disables", UNSET, "", UNSET, true, false},
    {"no_color_zero_disables", UNSET, "0", UNSET, true, false},
    {"no_color_beats_force_zero", "0", "", UNSET, true, false},
    {"clicolor_zero_on_tty", UNSET, UNSET, "0", true, false},
    {"clicolor_one_into_pipe", UNSET, UNSET, "1", false, false},
    {"clicolor_one_on_tty", UNSET, UNSET, "1", true, true},
    {"clicolor_00_on_tty", UNSET, UNSET, "00", true, true},
    {"clicolor_empty_on_tty", UNSET, UNSET, "", true, true},
    {"nothing_set_tty", UNSET, UNSET, UNSET, true, true},
    {"nothing_set_pipe", UNSET, UNSET, UNSET, false, false},
};

TEST(ColourRule, FollowsTheTable) {
  for (const ColourCase& c : COLOUR_CASES) {
    EXPECT_EQ(colour_rule(c.clicolor_force, c.no_color, c.clicolor, c.terminal),
              c.expected)
        << c.name;
  }
}

TEST(ColourRule, TerminalIsNotAskedWhenClicolorIsZero) {
  EXPECT_FALSE(asks_terminal("0"));
  EXPECT_TRUE(asks_terminal(UNSET));
  EXPECT_TRUE(asks_terminal("00"));
  EXPECT_TRUE(asks_terminal(""));
}

TEST(ColourVariables, ReadsTheThreeNamesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<const char*> environment;
    ColourVariables expected;
  };
  const std::vector<Case> cases = {
      {"none", {"PATH=/bin", "TERM=xterm"}, {UNSET, UNSET, UNSET}},
      {"all three",
       {"CLICOLOR=1", "NO_COLOR=", "CLICOLOR_FORCE=0"},
       {"0", "", "1"}},
      {"empty value is set", {"NO_COLOR="}, {UNSET, "", UNSET}},
      {"not UTF-8 is unset",
       {"NO_COLOR=\xff", "CLICOLOR_FORCE=\xc3"},
       {UNSET, UNSET, UNSET}},
      {"UTF-8 value",
       {"CLICOLOR_FORCE=caf\xc3\xa9"},
       {"caf\xc3\xa9", UNSET, UNSET}},
      {"first entry of a name counts",
       {"CLICOLOR=0", "CLICOLOR=1"},
       {UNSET, UNSET, "0"}},
      {"a longer name is another variable",
       {"CLICOLOR_FORCED=1", "NO_COLORS=1", "XCLICOLOR=0"},
       {UNSET, UNSET, UNSET}},
      {"an entry without = is skipped",
       {"CLICOLOR", "NO_COLOR"},
       {UNSET, UNSET, UNSET}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> environment = c.environment;
    environment.push_back(nullptr);
    ColourVariables got = colour_variables(environment.data());
    EXPECT_EQ(got.clicolor_force, c.expected.clicolor_force);
    EXPECT_EQ(got.no_color, c.expected.no_color);
    EXPECT_EQ(got.clicolor, c.expected.clicolor);
  }
}

std::string layout(const StyledLine& line, bool colour) {
  StyledPieces p = styled_pieces(line, colour);
  return std::string(p.prefix) + std::string(p.text) + std::string(p.reset);
}

TEST(StyledPieces, WrapsTextInBoldColourAndFullReset) {
  EXPECT_EQ(layout({"[.] Loading circuit...", Colour::Blue, true}, true),
            "\x1b[1;34m[.] Loading circuit...\x1b[0m");
  EXPECT_EQ(layout({"[+] Pilot is ready to race", Colour::Green, true}, true),
            "\x1b[1;32m[+] Pilot is ready to race\x1b[0m");
  EXPECT_EQ(
      layout({"[-] Pilot has no driving licence", Colour::Red, true}, true),
      "\x1b[1;31m[-] Pilot has no driving licence\x1b[0m");
  EXPECT_EQ(layout({"plain", Colour::Red, false}, true),
            "\x1b[31mplain\x1b[0m");
}

TEST(StyledPieces, BareTextWithoutColour) {
  EXPECT_EQ(layout({"[.] Heating Tire...", Colour::Blue, true}, false),
            "[.] Heating Tire...");
}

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
  LineStream stream(pipe.write_end, "stdout");
  stream.put("\x1b[1;34m");
  stream.put("[.] Loading circuit...");
  stream.put("\x1b[0m");
  EXPECT_EQ(pipe.pending(), 0);
  stream.put("\n");
  EXPECT_EQ(pipe.drain(), "\x1b[1;34m[.] Loading circuit...\x1b[0m\n");
}

TEST(LineStream, KeepsBytesAfterTheLastLineFeed) {
  Pipe pipe;
  LineStream stream(pipe.write_end, "stdout");
  stream.put("one\ntwo\nthr");
  EXPECT_EQ(pipe.drain(), "one\ntwo\n");
  stream.put("ee\n");
  EXPECT_EQ(pipe.drain(), "three\n");
  stream.put("left over");
  EXPECT_EQ(pipe.pending(), 0);
  stream.flush_quietly();
  EXPECT_EQ(pipe.drain(), "left over");
}

TEST(LineStream, TextLongerThanTheBufferStillArrivesWhole) {
  Pipe pipe;
  LineStream stream(pipe.write_end, "stdout");
  std::string long_text(3000, 'x');
  stream.put(long_text);
  stream.put("\n");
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
    LineStream stream(fd, "stdout");
    stream.put("[.] Loading circuit...\n");
    stream.put("kept until exit");
  }
  close(fd);
  struct stat info {};
  ASSERT_EQ(stat(path, &info), 0);
  EXPECT_EQ(info.st_size, 0);
  unlink(path);
}

const char* const LOCATION =
    "thread 'main' failed at src/styled_line\\.cpp:[0-9]+:[0-9]+:\n";

TEST(LineStreamDeathTest, FullDeviceIsFatal) {
  auto write_to_full_device = [] {
    int fd = open("/dev/full", O_WRONLY);
    LineStream stream(fd, "stdout");
    stream.put("[.] Loading circuit...\n");
  };
  EXPECT_EXIT(write_to_full_device(), testing::ExitedWithCode(101),
              std::string(LOCATION) +
                  "failed printing to stdout: No space left on device "
                  "\\(os error 28\\)\n$");
}

TEST(LineStreamDeathTest, ClosedPipeIsFatalNotASignal) {
  auto write_to_closed_pipe = [] {
    ignore_sigpipe();
    int fds[2];
    if (pipe(fds) != 0) return;
    close(fds[0]);
    LineStream stream(fds[1], "stdout");
    stream.put("[.] Loading circuit...\n");
  };
  EXPECT_EXIT(
      write_to_closed_pipe(), testing::ExitedWithCode(101),
      std::string(LOCATION) +
          "failed printing to stdout: Broken pipe \\(os error 32\\)\n$");
}

TEST(LineStreamDeathTest, ExitWritesWhatTheStdoutStreamStillHolds) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  auto leave_a_partial_line = [&pipe] {
    if (dup2(pipe.write_end, STDOUT_FILENO) != STDOUT_FILENO) _exit(2);
    stdout_stream().put("partial");
    std::exit(0);
  };
  EXPECT_EXIT(leave_a_partial_line(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(pipe.drain(), "partial");
}

TEST(LineStreamDeathTest, WriteOfZeroBytesIsFatal) {
  auto write_accepting_nothing = [] {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    // Every write to the pipe returns 0 without taking a byte.
    if (!fail_syscalls({{SYS_write, 0, fds[1]}})) _exit(2);
    LineStream stream(fds[1], "stdout");
    stream.put("[.] Loading circuit...\n");
  };
  EXPECT_EXIT(write_accepting_nothing(), testing::ExitedWithCode(101),
              std::string(LOCATION) +
                  "failed printing to stdout: failed to write the buffered "
                  "data\n$");
}

}  // namespace
