// End-to-end runs of the built program: the bytes it prints, its colour
// decision, how it ends when standard output fails, and the CPU-count gate.
// Every run pauses up to 18 s, so each case is a test of its own.
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"
#include "hidden_message.hpp"

namespace {

constexpr std::string_view kStatusTexts[] = {
    "[.] Loading circuit...",   "[.] Checking Track Surface...",
    "[.] Preparing Flags...",   "[.] Heating Tire...",
    "[.] Checking Pit Lane...", "[.] Verifying pilot abilities...",
};
constexpr std::string_view kReadyText = "[+] Pilot is ready to race";
constexpr std::string_view kFailureText = "[-] Pilot has no driving licence";

// One output line; `sgr` is the colour's SGR parameter.
std::string line(std::string_view text, std::string_view sgr, bool colour) {
  std::string bytes;
  if (colour) bytes.append("\x1b[1;").append(sgr).append("m");
  bytes.append(text);
  if (colour) bytes.append("\x1b[0m");
  return bytes + "\n";
}

std::string status_lines(bool colour) {
  std::string bytes;
  for (std::string_view text : kStatusTexts) bytes += line(text, "34", colour);
  return bytes;
}

std::string failure_run(bool colour) {
  return status_lines(colour) + line(kFailureText, "31", colour);
}

void expect_completed(const RunResult& result) {
  EXPECT_TRUE(result.exited) << "killed by signal " << result.status;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// A fatal write error: status 101 by exit, a report naming the main thread
// and the failing check's location, then the description on its own line.
void expect_stdout_write_failure(const RunResult& result,
                                 std::string_view error_text) {
  EXPECT_TRUE(result.exited) << "killed by signal " << result.status;
  EXPECT_EQ(result.status, 101);
  const std::size_t first_end = result.err.find('\n');
  ASSERT_NE(first_end, std::string::npos) << result.err;
  const std::string first = result.err.substr(0, first_end);
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(\bmain\b)"))) << first;
  EXPECT_TRUE(std::regex_search(
      first, std::regex(R"(\bsrc/styled_line\.cpp:[0-9]+:[0-9]+\b)")))
      << first;
  const std::size_t second_end = result.err.find('\n', first_end + 1);
  EXPECT_EQ(result.err.substr(first_end + 1, second_end - first_end - 1),
            "failed printing to stdout: " + std::string(error_text));
}

// Runs that complete: seven lines ending in the failure line, styled or not.
struct OutputCase {
  const char* name;
  StdoutMode mode;
  std::vector<std::string> env;  // added to the minimal environment
  bool colour;
  std::vector<std::string> args = {};
  StdinMode stdin_mode = StdinMode::DevNull;
};
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class CompletedRunTest : public testing::TestWithParam<OutputCase> {};

TEST_P(CompletedRunTest, PrintsSixStatusLinesAndTheFailureLine) {
  const OutputCase& c = GetParam();
  RunOptions options;
  options.args = c.args;
  options.env.insert(options.env.end(), c.env.begin(), c.env.end());
  options.stdout_mode = c.mode;
  options.stdin_mode = c.stdin_mode;

  const RunResult result = run_program(options);

  expect_completed(result);
  EXPECT_EQ(result.out, failure_run(c.colour));
}

using enum StdoutMode;
INSTANTIATE_TEST_SUITE_P(
    Runs, CompletedRunTest,
    testing::Values(
        OutputCase{"PipeNoVariables", Pipe, {}, false},
        OutputCase{"FileNoVariables", RegularFile, {}, false},
        OutputCase{"PtyNoVariables", Pty, {}, true},
        OutputCase{"FileForced", RegularFile, {"CLICOLOR_FORCE=1"}, true},
        OutputCase{"PipeForcedEmpty", Pipe, {"CLICOLOR_FORCE="}, true},
        OutputCase{"PipeForcedZero", Pipe, {"CLICOLOR_FORCE=0"}, false},
        OutputCase{"PtyForcedZero", Pty, {"CLICOLOR_FORCE=0"}, true},
        OutputCase{"PipeForcedNotUtf8", Pipe, {"CLICOLOR_FORCE=\xff"}, false},
        OutputCase{"PipeForcedOverNoColor", Pipe,
                   {"CLICOLOR_FORCE=1", "NO_COLOR=1"}, true},
        OutputCase{"PtyNoColorEmpty", Pty, {"NO_COLOR="}, false},
        OutputCase{"PtyNoColorZero", Pty, {"NO_COLOR=0"}, false},
        OutputCase{"PtyNoColorNotUtf8", Pty, {"NO_COLOR=\xff"}, true},
        OutputCase{"PtyClicolorZero", Pty, {"CLICOLOR=0"}, false},
        OutputCase{"PtyClicolorDoubleZero", Pty, {"CLICOLOR=00"}, true},
        OutputCase{"PipeClicolorZeroForced", Pipe,
                   {"CLICOLOR=0", "CLICOLOR_FORCE=1"}, true},
        OutputCase{"PipeClicolorOne", Pipe, {"CLICOLOR=1"}, false},
        OutputCase{"ArgumentsIgnored", Pipe, {}, false, {"--help", "-x"}},
        OutputCase{"StdinClosed", Pipe, {}, false, {}, StdinMode::Closed}),
    [](const testing::TestParamInfo<OutputCase>& info) {
      return std::string(info.param.name);
    });

TEST(StdoutFailure, FullDeviceIsFatalWithEnospc) {
  RunOptions options;
  options.stdout_mode = DevFull;
  const RunResult result = run_program(options);
  expect_stdout_write_failure(result, "No space left on device (os error 28)");
}

TEST(StdoutFailure, ReaderLeavingIsFatalWithEpipeNotSigpipe) {
  RunOptions options;
  options.stdout_mode = PipeClosedAfterFirstLine;
  const RunResult result = run_program(options);
  expect_stdout_write_failure(result, "Broken pipe (os error 32)");
  EXPECT_TRUE(result.out.starts_with(line(kStatusTexts[0], "34", false)))
      << result.out;
}

TEST(StdoutFailure, ReadOnlyDescriptorDropsOutputSilently) {
  RunOptions options;
  options.stdout_mode = ReadOnlyFile;
  const RunResult result = run_program(options);
  expect_completed(result);
  EXPECT_EQ(result.out, "");
}

TEST(StdoutFailure, ClosedStdoutCompletes) {
  RunOptions options;
  options.stdout_mode = Closed;
  expect_completed(run_program(options));
}

// The gate: the affinity query fails, so the count is the online-processor
// count, which the sandbox sets through /sys/devices/system/cpu/online.
struct GateCase {
  const char* name;
  unsigned cpus;
  bool forced_colour;
  bool match;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTest : public testing::TestWithParam<GateCase> {};

TEST_P(GateTest, OnlineCountDecidesTheOutcome) {
  const GateCase& c = GetParam();
  RunOptions options;
  options.cpu_online = "0-" + std::to_string(c.cpus - 1) + "\n";
  options.failing_syscalls = {{SYS_sched_getaffinity, EPERM}};
  if (c.forced_colour) options.env.push_back("CLICOLOR_FORCE=1");

  const RunResult result = run_program(options);
  if (!result.sandbox_unavailable.empty()) {
    GTEST_SKIP() << "sandbox not permitted here: "
                 << result.sandbox_unavailable;
  }

  expect_completed(result);
  EXPECT_EQ(result.out.find("Licence"), std::string::npos) << result.out;
  if (!c.match) {
    EXPECT_EQ(result.out, failure_run(c.forced_colour));
    return;
  }
  const std::string before_message =
      status_lines(c.forced_colour) + line(kReadyText, "32", c.forced_colour);
  ASSERT_TRUE(result.out.starts_with(before_message)) << result.out;
  const std::string message = result.out.substr(before_message.size());
  const Flag flag = make_flag();
  EXPECT_EQ(message, decode_hidden_message(flag.payload, make_hidden_key()) +
                         "\n");
  EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GateTest,
    testing::Values(GateCase{"GateValue", 6172, false, true},
                    GateCase{"GateValueColourForced", 6172, true, true},
                    GateCase{"OneBelow", 6171, false, false},
                    GateCase{"OneAbove", 6173, false, false}),
    [](const testing::TestParamInfo<GateCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
