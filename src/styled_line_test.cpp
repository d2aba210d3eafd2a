#include "styled_line.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "descriptors.hpp"
#include "line_stream.hpp"
#include "seccomp_filter.hpp"
#include "startup.hpp"
#include "temp_files.hpp"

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
    {"force_0_space_is_not_zero", "0 ", UNSET, UNSET, false, true},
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
    {"clicolor_0_line_feed_on_tty", UNSET, UNSET, "0\n", true, true},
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
  EXPECT_TRUE(asks_terminal(" 0"));
  EXPECT_TRUE(asks_terminal("0\n"));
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
      // Above U+10FFFF, a surrogate, an overlong "0": each has the shape
      // of a sequence, lead and continuation bytes, and is still not UTF-8.
      {"forms UTF-8 excludes are unset",
       {"CLICOLOR_FORCE=\xf4\x90\x80\x80", "NO_COLOR=\xed\xa0\x80",
        "CLICOLOR=\xc0\xb0"},
       {UNSET, UNSET, UNSET}},
      {"UTF-8 value",
       {"CLICOLOR_FORCE=caf\xc3\xa9"},
       {"caf\xc3\xa9", UNSET, UNSET}},
      {"first entry of a name counts",
       {"CLICOLOR=0", "CLICOLOR=1"},
       {UNSET, UNSET, "0"}},
      // The first entry decides even when its value is not UTF-8: the
      // variable is then unset, whatever a later entry of it holds.
      {"first entry counts when it is not UTF-8",
       {"CLICOLOR_FORCE=\xff", "NO_COLOR=\xc3", "CLICOLOR=\xe2\x82",
        "CLICOLOR_FORCE=1", "NO_COLOR=1", "CLICOLOR=0"},
       {UNSET, UNSET, UNSET}},
      {"a later entry that is not UTF-8 changes nothing",
       {"CLICOLOR_FORCE=1", "NO_COLOR=", "CLICOLOR=0", "CLICOLOR_FORCE=\xff",
        "NO_COLOR=\xc3", "CLICOLOR=\xe2\x82"},
       {"1", "", "0"}},
      {"other colour conventions are not read",
       {"FORCE_COLOR=1", "COLORTERM=truecolor", "NO_COLOUR=1", "TERM=dumb"},
       {UNSET, UNSET, UNSET}},
      {"a longer name is another variable",
       {"CLICOLOR_FORCED=1", "NO_COLORS=1", "XCLICOLOR=0"},
       {UNSET, UNSET, UNSET}},
      {"names are case-sensitive",
       {"clicolor_force=1", "No_Color=1", "clicolor=0"},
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

// The lines the program styles, one per colour, and their bytes with colour.
struct LayoutCase {
  const char* name;
  StyledLine line;
  std::string with_colour;
};

const LayoutCase LAYOUT_CASES[] = {
    {"blue status line",
     {"[.] Loading circuit...", Colour::Blue},
     "\x1b[1;34m[.] Loading circuit...\x1b[0m"},
    {"green ready line",
     {"[+] Pilot is ready to race", Colour::Green},
     "\x1b[1;32m[+] Pilot is ready to race\x1b[0m"},
    {"red failure line",
     {"[-] Pilot has no driving licence", Colour::Red},
     "\x1b[1;31m[-] Pilot has no driving licence\x1b[0m"},
};

TEST(StyledPieces, WrapsTextInBoldColourAndFullReset) {
  for (const LayoutCase& c : LAYOUT_CASES) {
    EXPECT_EQ(layout(c.line, true), c.with_colour) << c.name;
  }
}

TEST(StyledPieces, BareTextWithoutColour) {
  for (const LayoutCase& c : LAYOUT_CASES) {
    EXPECT_EQ(layout(c.line, false), c.line.text.view()) << c.name;
  }
}

const char* const LOCATION =
    "thread 'main' failed at src/styled_line\\.cpp:[0-9]+:[0-9]+:\n";

// Prints the first status line with standard output on `fd`.
void print_first_line_to(int fd) {
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(2);
  print_styled_line({"[.] Loading circuit...", Colour::Blue});
}

TEST(PrintStyledLineDeathTest, FullDeviceIsFatal) {
  EXPECT_EXIT(print_first_line_to(open("/dev/full", O_WRONLY)),
              testing::ExitedWithCode(101),
              std::string(LOCATION) +
                  "failed printing to stdout: No space left on device "
                  "\\(os error 28\\)\n$");
}

TEST(PrintStyledLineDeathTest, ClosedPipeIsFatalNotASignal) {
  auto write_to_closed_pipe = [] {
    ignore_sigpipe();
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    close(fds[0]);
    print_first_line_to(fds[1]);
  };
  EXPECT_EXIT(
      write_to_closed_pipe(), testing::ExitedWithCode(101),
      std::string(LOCATION) +
          "failed printing to stdout: Broken pipe \\(os error 32\\)\n$");
}

// Prints the first line to a pipe on standard output whose every write
// returns 0 without taking a byte.
void write_accepting_nothing() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(2);
  const SyscallFailure stdout_write = {
      .number = SYS_write, .arguments = {{.index = 0, .value = STDOUT_FILENO}}};
  if (!fail_syscalls({stdout_write})) _exit(2);
  print_first_line_to(STDOUT_FILENO);
}

TEST(PrintStyledLineDeathTest, WriteOfZeroBytesIsFatal) {
  EXPECT_EXIT(write_accepting_nothing(), testing::ExitedWithCode(101),
              std::string(LOCATION) +
                  "failed printing to stdout: failed to write the buffered "
                  "data\n$");
}

// The terminal test of this process, isatty's ioctl(1, TCGETS), handed to a
// supervisor in the process itself: it sees each query as it is made, holds
// it as long as it likes, and answers "not a terminal".
class TerminalQueries {
 public:
  TerminalQueries() {
    context_ = seccomp_init(SCMP_ACT_ALLOW);
    const scmp_arg_cmp on_stdout = {0, SCMP_CMP_MASKED_EQ, 0xffffffff,
                                    STDOUT_FILENO};
    const scmp_arg_cmp tcgets = {1, SCMP_CMP_MASKED_EQ, 0xffffffff, TCGETS};
    if (context_ == nullptr ||
        seccomp_rule_add(context_, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 2,
                         on_stdout, tcgets) != 0 ||
        seccomp_load(context_) != 0 ||
        seccomp_notify_alloc(&request_, &response_) != 0) {
      return;
    }
    fd_ = seccomp_notify_fd(context_);
  }
  bool ready() const { return fd_ >= 0; }

  // Waits up to `timeout` for the next query; true when one is held.
  bool next(std::chrono::milliseconds timeout) {
    pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    std::memset(request_, 0, sizeof *request_);
    return seccomp_notify_receive(fd_, request_) == 0;
  }
  // Lets the held query return: the descriptor is not a terminal.
  void answer_not_a_terminal() {
    response_->id = request_->id;
    response_->val = 0;
    response_->error = -ENOTTY;
    response_->flags = 0;
    (void)seccomp_notify_respond(fd_, response_);
  }

 private:
  scmp_filter_ctx context_ = nullptr;
  seccomp_notif* request_ = nullptr;
  seccomp_notif_resp* response_ = nullptr;
  int fd_ = -1;
};

// Threads that ask for the colour decision at once all get the one decision,
// made by one terminal test; asked again after the environment has changed,
// the process still gets that decision.
TEST(ColourEnabledDeathTest, ThreadsAskingAtOnceShareOneDecision) {
  if (RACE_START_EMULATED) {
    GTEST_SKIP() << "qemu-user installs no seccomp filter";
  }
  if (seccomp_api_get() < 5) {
    GTEST_SKIP() << "the kernel hands no system call to a supervisor";
  }
  // A fresh process, so that nothing has decided yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ask_from_threads = [] {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(2);
    for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) {
      unsetenv(name);
    }
    TerminalQueries queries;
    if (!queries.ready()) _exit(2);

    constexpr int THREADS = 4;
    std::latch start(THREADS);
    std::array<std::atomic<int>, THREADS> answers;
    for (std::atomic<int>& a : answers) a = -1;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = colour_enabled() ? 1 : 0;
        ++answered;
      });
    }
    // The first query is held, so its thread is still deciding while the
    // others ask; then every query is answered until all threads have theirs.
    int seen = 0;
    if (queries.next(std::chrono::seconds(10))) ++seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (seen == 1) queries.answer_not_a_terminal();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered < THREADS && std::chrono::steady_clock::now() < deadline) {
      if (queries.next(std::chrono::milliseconds(20))) {
        ++seen;
        queries.answer_not_a_terminal();
      }
    }
    if (answered < THREADS) {
      std::fprintf(stderr, "%d of %d threads still waiting\n",
                   THREADS - answered.load(), THREADS);
      _exit(1);
    }
    for (std::thread& t : threads) t.join();

    // Forced colour that needs no terminal test: a new decision would say
    // yes, without a query to hold.
    setenv("CLICOLOR_FORCE", "1", 1);
    setenv("CLICOLOR", "0", 1);
    const bool later = colour_enabled();

    std::fprintf(stderr, "terminal tests %d, answers %d %d %d %d, later %d\n",
                 seen, answers[0].load(), answers[1].load(), answers[2].load(),
                 answers[3].load(), later);
    bool all_no = true;
    for (const std::atomic<int>& a : answers) all_no = all_no && a == 0;
    _exit(seen == 1 && all_no && !later ? 0 : 1);
  };
  EXPECT_EXIT(ask_from_threads(), testing::ExitedWithCode(0), "");
}

// The process's own decision: only the three names count, whatever else
// its environment holds, and only a terminal on standard output is one,
// however it was opened; a character device that is none is not.
TEST(ColourEnabledDeathTest, OnlyTheThreeNamesAndATerminalCount) {
  // A fresh process for each case, so that nothing has decided yet. Under
  // qemu-user a process cannot start the target's programs, so there the
  // child is forked from this one, which never asks.
  if (!RACE_START_EMULATED) GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Output { TerminalWriteOnly, DevNull, Pipe };
  struct Case {
    const char* name;
    Output output;
    std::vector<std::pair<const char*, const char*>> environment;
    bool colour;
  };
  const Case cases[] = {
      {"a terminal opened write-only", Output::TerminalWriteOnly, {}, true},
      {"a character device that is no terminal", Output::DevNull, {}, false},
      {"other conventions asking for colour, into a pipe",
       Output::Pipe,
       {{"FORCE_COLOR", "1"},
        {"CLICOLOR_FORCED", "1"},
        {"clicolor_force", "1"},
        {"COLORTERM", "truecolor"}},
       false},
      {"other conventions refusing colour, on a terminal",
       Output::TerminalWriteOnly,
       {{"TERM", "dumb"},
        {"NO_COLOUR", "1"},
        {"NO_COLORS", ""},
        {"no_color", "1"},
        {"FORCE_COLOR", "0"},
        {"CLICOLORS", "0"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decide = [&c] {
      int out = -1;
      if (c.output == Output::TerminalWriteOnly) {
        // The master side stays open while the decision is made.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
          _exit(2);
        }
        out = open(ptsname(master), O_WRONLY | O_NOCTTY);
      } else if (c.output == Output::DevNull) {
        out = open("/dev/null", O_WRONLY);
      } else {
        int fds[2];
        if (pipe(fds) == 0) out = fds[1];
      }
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(2);
      for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) {
        unsetenv(name);
      }
      for (const auto& [name, value] : c.environment) {
        if (setenv(name, value, 1) != 0) _exit(2);
      }
      _exit(colour_enabled() ? 10 : 11);
    };
    EXPECT_EXIT(decide(), testing::ExitedWithCode(c.colour ? 10 : 11), "");
  }
}

// A printed line holds the stream's lock from its first piece to its line
// feed: while another line of the process is being put, a whole line waits,
// and none of its pieces lands inside the other.
TEST(PrintPlainLineDeathTest, WaitsForTheLineBeingPutAndLeavesItWhole) {
  auto print_while_a_line_is_put = [] {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) _exit(2);
    std::thread other;
    {
      StreamLock hold(stdout_stream());
      if (stdout_stream().put_locked("first ") != 0) _exit(2);
      other = std::thread([] { print_plain_line("second"); });
      // Time for the other thread to reach the stream and wait there.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stdout_stream().put_locked("line\n") != 0) _exit(2);
    }
    other.join();
    std::string got(64, '\0');
    const ssize_t n = read(fds[0], got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::fprintf(stderr, "read \"%s\"\n", got.c_str());
    _exit(got == "first line\nsecond\n" ? 0 : 1);
  };
  EXPECT_EXIT(print_while_a_line_is_put(), testing::ExitedWithCode(0), "");
}

// Any write error other than the two a run commonly meets ends the run the
// same way, with the system's reason: here a file sealed against writing
// refuses with EPERM, error number 1.
TEST(PrintStyledLineDeathTest, AnyOtherWriteErrorIsFatalWithItsReason) {
  EXPECT_EXIT(print_first_line_to(open_sealed_file()),
              testing::ExitedWithCode(101),
              std::string(LOCATION) +
                  "failed printing to stdout: Operation not permitted "
                  "\\(os error 1\\)\n$");
}

// A write that fails ends the run with its report, even when the next one
// would work: here the SIGXFSZ handler lifts the file-size limit that the
// line ran into after its first ten bytes. Nothing is retried before the
// report; the one last attempt after it writes the rest of the line, once.
TEST(PrintStyledLineDeathTest, AFailedWriteIsReportedAndItsRestTriedOnceAfter) {
  const TempFile out;
  auto fail_once_then_work = [&out] {
    if (!out.redirect_onto(STDOUT_FILENO) || !limit_file_size_once(10)) {
      _exit(2);
    }
    print_styled_line({"[.] Loading circuit...", Colour::Blue});
    print_styled_line({"[.] Checking Track Surface...", Colour::Blue});
    _exit(0);
  };
  EXPECT_EXIT(fail_once_then_work(), testing::ExitedWithCode(101),
              std::string(LOCATION) +
                  "failed printing to stdout: File too large "
                  "\\(os error 27\\)\n$");
  EXPECT_EQ(out.read_all(), "[.] Loading circuit...\n");
}

// The first line of the report that `fail` leaves on standard error as it
// ends the process with status 101.
std::string report_location(void (*fail)()) {
  const TempFile report;
  EXPECT_EXIT(
      {
        if (!report.redirect_onto(STDERR_FILENO)) _exit(2);
        fail();
      },
      testing::ExitedWithCode(101), "");
  const std::string text = report.read_all();
  return text.substr(0, text.find('\n'));
}

// A person reading the report looks up the check that failed: a failed
// write reported with an error number and one that took nothing leave
// through different calls of the helper that reports them, and both
// reports name the one line of the write's check, not a line of the helper.
TEST(PrintStyledLineDeathTest, TheReportNamesTheLineOfTheFailedCheck) {
  const std::string with_error_number =
      report_location([] { print_first_line_to(open("/dev/full", O_WRONLY)); });
  const std::string with_nothing_taken =
      report_location(write_accepting_nothing);
  EXPECT_THAT(with_error_number,
              testing::MatchesRegex("race-start: thread 'main' failed at "
                                    "src/styled_line\\.cpp:[0-9]+:[0-9]+:"));
  EXPECT_EQ(with_nothing_taken, with_error_number);
}

}  // namespace
