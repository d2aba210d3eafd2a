// End-to-end runs of the built program: the bytes it prints, its colour
// decision, how it ends when standard output fails, the CPU-count gate, the
// pauses it asks for, and injected failures (no entropy, no /dev/null,
// signals, interrupted and partial writes, bad quota files). Every run pauses
// up to 18 s, so each case is a test of its own.
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "build_kind.hpp"
#include "cpu_count.hpp"
#include "line_reader.hpp"
#include "run_program.hpp"
#include "temp_files.hpp"

// GTEST_SKIP returns from the test body, so these are macros.
#define SKIP_WITHOUT_SANDBOX(result)         \
  if (!(result).sandbox_unavailable.empty()) \
  GTEST_SKIP() << "sandbox not permitted here: " << (result).sandbox_unavailable
#define SKIP_WITHOUT_PRELOAD(shim)                                        \
  if (const std::string why_not = why_no_preload(shim); !why_not.empty()) \
  GTEST_SKIP() << why_not

namespace {

// Names each parameterised case after its `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

namespace fs = std::filesystem;

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string text; std::getline(file, text);) lines.push_back(text);
  return lines;
}

// The shims are preloaded by their bare file names, found in the folder
// that LD_LIBRARY_PATH names: the loader splits LD_PRELOAD at spaces as well
// as colons, LD_LIBRARY_PATH only at ':' and ';'. Both reach the program
// alone under qemu-user (see run_program.cpp).
std::vector<std::string> preloading(const char* shim) {
  const fs::path path(shim);
  return {"LD_PRELOAD=" + path.filename().string(),
          "LD_LIBRARY_PATH=" + path.parent_path().string()};
}

// Why `shim` cannot be preloaded into the program here; "" when it can.
std::string why_no_preload(const char* shim) {
  if (program_is_static()) {
    return "a statically linked program ignores LD_PRELOAD";
  }
  const std::string folder = fs::path(shim).parent_path().string();
  const std::string remedy =
      ": build the tests in a folder whose path holds none";
  if (folder.find_first_of(":;") != std::string::npos) {
    return "the loader splits LD_LIBRARY_PATH at ':' and ';', and the "
           "shims' folder " +
           folder + " holds one" + remedy;
  }
  // The words the loader replaces in its lists, with or without braces.
  const std::regex loader_word(
      R"(\$\{?(ORIGIN|LIB|PLATFORM)([^A-Za-z0-9_]|$))");
  if (std::regex_search(folder, loader_word)) {
    return "the loader replaces $ORIGIN, $LIB and $PLATFORM in "
           "LD_LIBRARY_PATH, and the shims' folder " +
           folder + " holds one" + remedy;
  }
  if (under_emulator() && folder.find(',') != std::string::npos) {
    return "qemu's -E, which passes LD_LIBRARY_PATH to the program, splits "
           "it at ',', and the shims' folder " +
           folder + " holds one" + remedy;
  }
  return "";
}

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

// A fatal error: status 101 by exit and nothing else on standard error but
// the report: a line naming the main thread and the failing check's location
// in `file_pattern` (a regular expression), then the description.
void expect_fatal_report(const RunResult& result,
                         const std::string& file_pattern,
                         std::string_view description) {
  EXPECT_TRUE(result.exited) << "killed by signal " << result.status;
  EXPECT_EQ(result.status, 101);
  const std::size_t first_end = result.err.find('\n');
  ASSERT_NE(first_end, std::string::npos) << result.err;
  const std::string first = result.err.substr(0, first_end);
  EXPECT_TRUE(std::regex_match(
      first, std::regex("race-start: thread 'main' failed at " + file_pattern +
                        ":[0-9]+:[0-9]+:")))
      << first;
  EXPECT_EQ(result.err.substr(first_end + 1), std::string(description) + "\n");
}

void expect_stdout_write_failure(const RunResult& result,
                                 std::string_view error_text) {
  expect_fatal_report(result, R"(src/styled_line\.cpp)",
                      "failed printing to stdout: " + std::string(error_text));
}

// Standard output as a failure message shows it: whatever follows the ready
// line is withheld, so that the hidden message never reaches a test log.
std::string shown(const std::string& out) {
  const std::size_t ready_end = out.find('\n', out.find(kReadyText));
  if (ready_end == std::string::npos) return out;
  return out.substr(0, ready_end + 1) + "<" +
         std::to_string(out.size() - ready_end - 1) + " bytes withheld>";
}

// A completed run that ended with the failure line.
void expect_failure_run(const RunResult& result, bool colour) {
  expect_completed(result);
  EXPECT_EQ(shown(result.out), failure_run(colour));
}

// The revealed message, known here only by its size and digest so that its
// text is in no file: bytes and the SHA-256 of the line without its line
// feed (tests/expected/message.txt), and its UTF-8 characters.
constexpr std::size_t kMessageBytes = RACE_START_MESSAGE_BYTES;
constexpr std::size_t kMessageCharacters = 33;
constexpr std::string_view kMessageSha256 = RACE_START_MESSAGE_SHA256;

// The SHA-256 digest of `bytes`, in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest,
                     reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  std::string hex;
  for (unsigned char byte : digest) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return hex;
}

std::size_t utf8_characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// The gate opened: six status lines, the ready line, then the hidden message
// unstyled on a line of its own.
void expect_match_run(const RunResult& result, bool colour) {
  expect_completed(result);
  EXPECT_EQ(result.out.find("Licence"), std::string::npos);
  const std::string before_message =
      status_lines(colour) + line(kReadyText, "32", colour);
  ASSERT_TRUE(result.out.starts_with(before_message)) << shown(result.out);
  std::string_view message = result.out;
  message.remove_prefix(before_message.size());
  ASSERT_TRUE(message.ends_with('\n'));
  message.remove_suffix(1);
  EXPECT_EQ(message.size(), kMessageBytes);
  EXPECT_EQ(utf8_characters(message), kMessageCharacters);
  EXPECT_EQ(sha256_hex(message), kMessageSha256);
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
void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

class CompletedRunTest : public testing::TestWithParam<OutputCase> {};

TEST_P(CompletedRunTest, PrintsSixStatusLinesAndTheFailureLine) {
  const OutputCase& c = GetParam();
  RunOptions options;
  options.args = c.args;
  options.env.insert(options.env.end(), c.env.begin(), c.env.end());
  options.stdout_mode = c.mode;
  options.stdin_mode = c.stdin_mode;

  const RunResult result = run_program(options);

  expect_failure_run(result, c.colour);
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
        OutputCase{"PipeForcedOverNoColor",
                   Pipe,
                   {"CLICOLOR_FORCE=1", "NO_COLOR=1"},
                   true},
        OutputCase{"PtyNoColorEmpty", Pty, {"NO_COLOR="}, false},
        OutputCase{"PtyNoColorZero", Pty, {"NO_COLOR=0"}, false},
        OutputCase{"PtyNoColorNotUtf8", Pty, {"NO_COLOR=\xff"}, true},
        OutputCase{"PtyClicolorZero", Pty, {"CLICOLOR=0"}, false},
        OutputCase{"PtyClicolorDoubleZero", Pty, {"CLICOLOR=00"}, true},
        OutputCase{"PipeClicolorZeroForced",
                   Pipe,
                   {"CLICOLOR=0", "CLICOLOR_FORCE=1"},
                   true},
        OutputCase{"PipeClicolorOne", Pipe, {"CLICOLOR=1"}, false},
        OutputCase{"ArgumentsIgnored", Pipe, {}, false, {"--help", "-x"}},
        OutputCase{"StdinClosed", Pipe, {}, false, {}, StdinMode::Closed}),
    CaseName{});

// Whether the colour decision asks the terminal shows only in the system call
// it makes, so a filter kills the run at isatty's query, ioctl(1, TCGETS).
// CLICOLOR=0 must keep the query from being made; with another value it is
// made, which shows that the filter catches it.
struct TerminalQueryCase {
  const char* name;
  const char* clicolor;
  bool asks;
};
void PrintTo(const TerminalQueryCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalQueryTest : public testing::TestWithParam<TerminalQueryCase> {};

TEST_P(TerminalQueryTest, IsMadeUnlessClicolorIsZero) {
  const TerminalQueryCase& c = GetParam();
  RunOptions options;
  options.stdout_mode = Pty;
  options.env.push_back(std::string("CLICOLOR=") + c.clicolor);
  options.failing_syscalls = {
      {.number = SYS_ioctl,
       .error = 0,
       .kill_process = true,
       .arguments = {{.index = 0, .value = STDOUT_FILENO},
                     {.index = 1, .value = TCGETS}}}};

  const RunResult result = run_program(options);
  SKIP_WITHOUT_SANDBOX(result);

  if (c.asks) {
    EXPECT_FALSE(result.exited) << "exited with status " << result.status;
    EXPECT_EQ(result.status, SIGSYS);
    EXPECT_EQ(shown(result.out), "");
  } else {
    expect_failure_run(result, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Clicolor, TerminalQueryTest,
                         testing::Values(TerminalQueryCase{"Zero", "0", false},
                                         TerminalQueryCase{"One", "1", true}),
                         CaseName{});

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
      << shown(result.out);
}

// A stream socket whose peer has gone raises SIGPIPE as a pipe does, and
// the signal is ignored the same way: the write fails with EPIPE, reported.
TEST(StdoutFailure, PeerLeavingASocketIsFatalWithEpipeNotSigpipe) {
  RunOptions options;
  options.stdout_mode = SocketClosedAfterFirstLine;
  const RunResult result = run_program(options);
  expect_stdout_write_failure(result, "Broken pipe (os error 32)");
  EXPECT_TRUE(result.out.starts_with(line(kStatusTexts[0], "34", false)))
      << shown(result.out);
}

// Descriptor 1 open, but not for writing: every write fails with EBADF, and
// the run completes without output or message. An O_PATH descriptor is one
// that poll cannot see (it reports POLLNVAL for it), so start-up must not
// take it for a closed one.
struct UnwritableCase {
  const char* name;
  StdoutMode mode;
};
void PrintTo(const UnwritableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnwritableStdoutTest : public testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableStdoutTest, DropsOutputSilently) {
  RunOptions options;
  options.stdout_mode = GetParam().mode;
  const RunResult result = run_program(options);
  expect_completed(result);
  EXPECT_EQ(shown(result.out), "");
}

INSTANTIATE_TEST_SUITE_P(StdoutFailure, UnwritableStdoutTest,
                         testing::Values(UnwritableCase{"ReadOnlyFile",
                                                        ReadOnlyFile},
                                         UnwritableCase{"PathOnly", PathOnly}),
                         CaseName{});

TEST(StdoutFailure, ClosedStdoutCompletes) {
  RunOptions options;
  options.stdout_mode = Closed;
  expect_completed(run_program(options));
}

// Writes to standard output that a signal interrupts before any byte, or
// that take only part of the bytes, as on a socket, or both within one line.
// The shim makes every line meet its fault; the lines must still arrive
// exactly, each byte once.
struct WriteFaultCase {
  const char* name;
  const char* fault;  // RACE_START_WRITE_FAULT
  const char* entry;  // what the shim records for each fault it makes
  // What it records for the second fault of a mixed mode, if any.
  const char* then = nullptr;
};
void PrintTo(const WriteFaultCase& c, std::ostream* os) {
  *os << c.name;
}

// A run with the shim's fault on descriptor `fd`, each fault logged to `log`.
RunOptions with_write_faults(const WriteFaultCase& c, int fd,
                             const fs::path& log) {
  RunOptions options;
  const std::vector<std::string> preload = preloading(RACE_START_WRITE_SHIM);
  options.env.insert(options.env.end(), preload.begin(), preload.end());
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  options.env.push_back(std::string("RACE_START_WRITE_FAULT=") + c.fault);
  options.env.push_back("RACE_START_WRITE_FD=" + std::to_string(fd));
  options.env.push_back("RACE_START_SHIM_LOG=" + log.string());
  return options;
}

class WriteFaultTest : public testing::TestWithParam<WriteFaultCase> {};

TEST_P(WriteFaultTest, EveryLineStillArrivesWhole) {
  const WriteFaultCase& c = GetParam();
  SKIP_WITHOUT_PRELOAD(RACE_START_WRITE_SHIM);
  TempDir scratch;
  const fs::path log = scratch.path() / "faults";

  const RunResult result =
      run_program(with_write_faults(c, STDOUT_FILENO, log));

  expect_failure_run(result, false);
  const std::vector<std::string> faults = read_lines(log);
  const auto made = [&faults](const char* entry) {
    return entry == nullptr ? 0
                            : std::count(faults.begin(), faults.end(), entry);
  };
  EXPECT_GE(made(c.entry), 7) << "fewer faults than lines";
  if (c.then != nullptr) {
    EXPECT_GE(made(c.then), 7) << "fewer faults than lines";
  }
  EXPECT_EQ(made(c.entry) + made(c.then),
            static_cast<std::ptrdiff_t>(faults.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest,
    testing::Values(
        WriteFaultCase{"InterruptedBeforeEachLine", "eintr", "interrupted"},
        WriteFaultCase{"HalfOfEachWriteTaken", "partial", "partial"},
        WriteFaultCase{"InterruptedAfterPartOfEachLine", "partial-eintr",
                       "partial", "interrupted"}),
    CaseName{});

// The lowest CPU in this process's affinity mask.
int first_allowed_cpu() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) return cpu;
  }
  return 0;
}

// The gate. The sandbox sets the online-processor count through
// /sys/devices/system/cpu/online. That count decides when the affinity query
// fails; when the query works, its mask (here of one CPU) counts instead,
// whatever the online count says.
enum class Affinity { QueryFails, OneCpu };
struct GateCase {
  const char* name;
  unsigned online;
  Affinity affinity;
  bool forced_colour;
  bool match;
};
void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.name;
}

class GateTest : public testing::TestWithParam<GateCase> {};

TEST_P(GateTest, CpuCountDecidesTheOutcome) {
  const GateCase& c = GetParam();
  RunOptions options;
  options.cpu_online = "0-" + std::to_string(c.online - 1) + "\n";
  if (c.affinity == Affinity::QueryFails) {
    options.failing_syscalls = {{SYS_sched_getaffinity, EPERM}};
  } else {
    options.affinity_cpu = first_allowed_cpu();
  }
  if (c.forced_colour) options.env.push_back("CLICOLOR_FORCE=1");

  const RunResult result = run_program(options);
  SKIP_WITHOUT_SANDBOX(result);

  if (c.match) {
    expect_match_run(result, c.forced_colour);
  } else {
    expect_failure_run(result, c.forced_colour);
  }
}

using enum Affinity;
INSTANTIATE_TEST_SUITE_P(
    Counts, GateTest,
    testing::Values(
        GateCase{"GateValue", 6172, QueryFails, false, true},
        GateCase{"GateValueColourForced", 6172, QueryFails, true, true},
        GateCase{"OneBelow", 6171, QueryFails, false, false},
        GateCase{"OneAbove", 6173, QueryFails, false, false},
        // The online count would open the gate; the mask of one keeps it shut.
        GateCase{"MaskBeforeOnlineCount", 6172, OneCpu, false, false}),
    CaseName{});

// The entropy source failing: the first pause cannot be drawn, so the run
// ends before its first line.
struct EntropyCase {
  const char* name;
  int error;
  const char* error_text;
};
void PrintTo(const EntropyCase& c, std::ostream* os) {
  *os << c.name;
}

class EntropyFailureTest : public testing::TestWithParam<EntropyCase> {};

TEST_P(EntropyFailureTest, IsFatalBeforeAnyOutput) {
  const EntropyCase& c = GetParam();
  RunOptions options;
  options.failing_syscalls = {{SYS_getrandom, c.error}};

  const RunResult result = run_program(options);
  SKIP_WITHOUT_SANDBOX(result);

  expect_fatal_report(result, R"(src/pacing\.cpp)",
                      "the random generator failed to initialise: " +
                          std::string(c.error_text));
  EXPECT_EQ(shown(result.out), "");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, EntropyFailureTest,
    testing::Values(EntropyCase{"Enosys", ENOSYS,
                                "Function not implemented (os error 38)"},
                    EntropyCase{"Enotrecoverable", ENOTRECOVERABLE,
                                "State not recoverable (os error 131)"}),
    CaseName{});

TEST(StandardDescriptors, AllThreeClosedStillCompletes) {
  RunOptions options;
  options.stdin_mode = StdinMode::Closed;
  options.stdout_mode = Closed;
  options.stderr_mode = StderrMode::Closed;
  expect_completed(run_program(options));
}

// What a parent can leave a signal across exec: its default action, ignored,
// or blocked.
enum class Inherited { Default, Ignored, Blocked };

// Sets `signal_number` in `options` as a parent would leave it.
void inherit(RunOptions& options, int signal_number, Inherited setting) {
  if (setting == Inherited::Ignored) {
    options.ignored_signals.push_back(signal_number);
  } else if (setting == Inherited::Blocked) {
    options.blocked_signals.push_back(signal_number);
  }
}

// A closed standard descriptor with no /dev/null to reopen it on. Where
// stdout is a pipe, its emptiness shows the abort came before any line;
// where stdout is itself the closed one, the status tells alone: a start-up
// that skipped it would run to completion and exit with 0.
struct NoDevNullCase {
  const char* name;
  StdinMode stdin_mode;
  StdoutMode stdout_mode;
  StderrMode stderr_mode;
  // A parent that leaves SIGABRT ignored or blocked does not change how the
  // run ends.
  Inherited sigabrt = Inherited::Default;
};
void PrintTo(const NoDevNullCase& c, std::ostream* os) {
  *os << c.name;
}

class NoDevNullTest : public testing::TestWithParam<NoDevNullCase> {};

TEST_P(NoDevNullTest, AClosedDescriptorAbortsBeforeAnyOutput) {
  const NoDevNullCase& c = GetParam();
  RunOptions options;
  options.stdin_mode = c.stdin_mode;
  options.stdout_mode = c.stdout_mode;
  options.stderr_mode = c.stderr_mode;
  options.empty_dev = true;
  inherit(options, SIGABRT, c.sigabrt);

  const RunResult result = run_program(options);
  SKIP_WITHOUT_SANDBOX(result);

  EXPECT_FALSE(result.exited) << "exited with status " << result.status;
  EXPECT_EQ(result.status, SIGABRT);
  EXPECT_EQ(shown(result.out), "");
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, NoDevNullTest,
    testing::Values(
        NoDevNullCase{"AllThreeClosed", StdinMode::Closed, Closed,
                      StderrMode::Closed},
        NoDevNullCase{"StdinClosed", StdinMode::Closed, Pipe, StderrMode::Pipe},
        NoDevNullCase{"StdoutClosed", StdinMode::DevNull, Closed,
                      StderrMode::Pipe},
        NoDevNullCase{"StderrClosed", StdinMode::DevNull, Pipe,
                      StderrMode::Closed},
        NoDevNullCase{"StdinClosedSigabrtIgnored", StdinMode::Closed, Pipe,
                      StderrMode::Pipe, Inherited::Ignored},
        NoDevNullCase{"StdinClosedSigabrtBlocked", StdinMode::Closed, Pipe,
                      StderrMode::Pipe, Inherited::Blocked}),
    CaseName{});

// Signals during the pauses. The shim installs a SIGUSR1 handler without
// SA_RESTART before main, so every SIGUSR1 interrupts the sleep in progress
// with EINTR; that the pause is then resumed for its full length is checked
// in process (SleepFor), here that the run stays whole.
TEST(Signals, HandledSignalsLeaveTheRunWhole) {
  SKIP_WITHOUT_PRELOAD(RACE_START_SIGNAL_SHIM);
  RunOptions options;
  const std::vector<std::string> preload = preloading(RACE_START_SIGNAL_SHIM);
  options.env.insert(options.env.end(), preload.begin(), preload.end());
  // A sanitized build refuses a library preloaded ahead of its runtime;
  // other builds ignore the variable.
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  options.signals.assign(1000, SIGUSR1);
  options.signal_interval = std::chrono::milliseconds(15);

  const RunResult result = run_program(options);

  expect_failure_run(result, false);
}

// Without the shim the first of those signals ends the run, so the test
// above is shown to receive them.
TEST(Signals, UnhandledSignalEndsTheRun) {
  RunOptions options;
  options.signals = {SIGUSR1};
  options.signal_interval = std::chrono::milliseconds(15);

  const RunResult result = run_program(options);

  EXPECT_FALSE(result.exited) << "exited with status " << result.status;
  EXPECT_EQ(result.status, SIGUSR1);
}

// An interrupt or a termination signal, sent once the first line is out,
// acts as the parent left it: by default it ends the run there, by the
// signal, before the last line; ignored, or blocked, the run goes on whole.
struct EndingSignalCase {
  const char* name;
  int signal_number;
  Inherited setting;
};
void PrintTo(const EndingSignalCase& c, std::ostream* os) {
  *os << c.name;
}

class EndingSignalTest : public testing::TestWithParam<EndingSignalCase> {};

TEST_P(EndingSignalTest, ActsAsTheParentLeftIt) {
  const EndingSignalCase& c = GetParam();
  RunOptions options;
  inherit(options, c.signal_number, c.setting);
  options.signals = {c.signal_number};
  options.signal_interval = std::chrono::milliseconds(15);

  const RunResult result = run_program(options);

  if (c.setting == Inherited::Default) {
    EXPECT_FALSE(result.exited) << "exited with status " << result.status;
    EXPECT_EQ(result.status, c.signal_number);
    EXPECT_EQ(result.err, "");
    const std::string whole_run = failure_run(false);
    EXPECT_TRUE(whole_run.starts_with(result.out)) << shown(result.out);
    EXPECT_TRUE(result.out.ends_with('\n')) << "a line cut short";
    EXPECT_LT(result.out.size(), whole_run.size()) << "the run went on";
  } else {
    expect_failure_run(result, false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignalTest,
    testing::Values(
        EndingSignalCase{"InterruptByDefault", SIGINT, Inherited::Default},
        EndingSignalCase{"TerminationByDefault", SIGTERM, Inherited::Default},
        EndingSignalCase{"InterruptIgnored", SIGINT, Inherited::Ignored},
        EndingSignalCase{"TerminationIgnored", SIGTERM, Inherited::Ignored},
        EndingSignalCase{"InterruptBlocked", SIGINT, Inherited::Blocked},
        EndingSignalCase{"TerminationBlocked", SIGTERM, Inherited::Blocked}),
    CaseName{});

// Opens the gate: 6172 online CPUs, counted because the affinity query
// fails.
void open_the_gate(RunOptions& options) {
  options.cpu_online = "0-6171\n";
  options.failing_syscalls = {{SYS_sched_getaffinity, EPERM}};
}

// The pauses main asks for and where they fall among its writes. The pacing
// shim makes every sleep return at once, and logs "sleep SECONDS
// NANOSECONDS" for each request and "write BYTES" for each write to standard
// output; given RACE_START_RANDOM_KEY, getrandom returns that key.
struct PacedRun {
  RunResult result;
  std::vector<std::string> log;
};

// With `match`, the run opens the gate.
PacedRun paced_run(const std::optional<std::string>& key_hex = std::nullopt,
                   bool match = false) {
  TempDir scratch;
  const fs::path log = scratch.path() / "events";
  RunOptions options;
  if (match) open_the_gate(options);
  const std::vector<std::string> preload = preloading(RACE_START_PACING_SHIM);
  options.env.insert(options.env.end(), preload.begin(), preload.end());
  options.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  options.env.push_back("RACE_START_SHIM_LOG=" + log.string());
  if (key_hex) options.env.push_back("RACE_START_RANDOM_KEY=" + *key_hex);
  PacedRun run{run_program(options), {}};
  run.log = read_lines(log);
  return run;
}

std::vector<std::string> sleeps_of(const std::vector<std::string>& log) {
  std::vector<std::string> sleeps;
  for (const std::string& event : log) {
    if (event.starts_with("sleep ")) sleeps.push_back(event);
  }
  return sleeps;
}

// A run's pauses come only before its six status lines, one at most before
// each and each below 3 s, and each line leaves in one write.
void expect_pauses_only_before_status_lines(bool match) {
  const PacedRun run = paced_run(std::nullopt, match);
  if (match) {
    SKIP_WITHOUT_SANDBOX(run.result);
    expect_match_run(run.result, false);
  } else {
    expect_failure_run(run.result, false);
  }
  std::vector<std::string> lines;
  const std::string& out = run.result.out;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    lines.push_back(out.substr(start, end + 1 - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), match ? 8u : 7u);
  std::size_t next_line = 0;
  int sleeps_before_line = 0;
  int lines_after_a_pause = 0;
  for (const std::string& event : run.log) {
    SCOPED_TRACE(event);
    long long seconds = -1;
    long nanoseconds = -1;
    std::size_t bytes = 0;
    if (std::sscanf(event.c_str(), "sleep %lld %ld", &seconds, &nanoseconds) ==
        2) {
      EXPECT_LT(next_line, 6u) << "a pause after the last status line";
      EXPECT_EQ(sleeps_before_line, 0) << "two sleeps for one line";
      ++sleeps_before_line;
      EXPECT_GE(seconds, 0);
      EXPECT_GE(nanoseconds, 0);
      EXPECT_LT(nanoseconds, 1000000000);
      EXPECT_EQ(nanoseconds % 1000000, 0);
      EXPECT_GT(seconds * 1000 + nanoseconds / 1000000, 0);
      EXPECT_LT(seconds * 1000 + nanoseconds / 1000000, 3000);
    } else if (std::sscanf(event.c_str(), "write %zu", &bytes) == 1) {
      ASSERT_LT(next_line, lines.size()) << "more writes than lines";
      EXPECT_EQ(bytes, lines[next_line].size()) << lines[next_line];
      lines_after_a_pause += sleeps_before_line;
      sleeps_before_line = 0;
      ++next_line;
    } else {
      ADD_FAILURE() << "not a shim event";
    }
  }
  EXPECT_EQ(next_line, lines.size());
  EXPECT_GE(lines_after_a_pause, 5);
}

// Each status line leaves in one write after its pause, which is a whole
// number of milliseconds below three seconds; the failure line follows the
// last status line at once. A pause of 0 ms makes no call, so a line may
// follow none; two such pauses in one run come once in 600,000 runs.
TEST(Pacing, EachStatusLineFollowsItsPauseBelowThreeSeconds) {
  SKIP_WITHOUT_PRELOAD(RACE_START_PACING_SHIM);
  expect_pauses_only_before_status_lines(false);
}

// On a match the ready line, then the message, follow the last status line
// at once, each in one write.
TEST(Pacing, TheReadyLineAndTheMessageFollowTheLastStatusLineAtOnce) {
  SKIP_WITHOUT_PRELOAD(RACE_START_PACING_SHIM);
  expect_pauses_only_before_status_lines(true);
}

// The pauses come from the kernel's random bytes: the same bytes give the
// same pauses, other bytes other pauses.
TEST(Pacing, TheKernelsRandomBytesDecideThePauses) {
  SKIP_WITHOUT_PRELOAD(RACE_START_PACING_SHIM);
  const std::string key(64, '5');
  std::string other_key = key;
  other_key.back() = '4';
  const PacedRun first = paced_run(key);
  const PacedRun again = paced_run(key);
  const PacedRun other = paced_run(other_key);
  for (const PacedRun* run : {&first, &again, &other}) {
    expect_failure_run(run->result, false);
  }
  EXPECT_GE(sleeps_of(first.log).size(), 5u);
  EXPECT_EQ(sleeps_of(again.log), sleeps_of(first.log));
  EXPECT_NE(sleeps_of(other.log), sleeps_of(first.log));
}

TEST(Signals, StopAndContinueLeaveTheRunWhole) {
  RunOptions options;
  for (int i = 0; i < 6; ++i) {
    options.signals.push_back(SIGSTOP);
    options.signals.push_back(SIGCONT);
  }
  options.signal_interval = std::chrono::milliseconds(700);

  const RunResult result = run_program(options);

  expect_failure_run(result, false);
}

// This process's CPU-controller group directory, found with the program's
// own lookup over the real /proc/self/cgroup and /proc/self/mountinfo; the
// child runs in the same group.
struct GroupDirectory {
  CgroupVersion version;
  fs::path path;
  bool is_mount_point;
};

std::optional<GroupDirectory> find_group_directory() {
  CpuGroupFinder groups;
  for_each_line("/proc/self/cgroup",
                [&](std::string_view text) { groups.add_line(text); });
  const std::optional<CpuGroup> group = groups.result();
  if (!group) return std::nullopt;
  GroupDirectoryFinder directories(*group);
  for_each_line("/proc/self/mountinfo",
                [&](std::string_view text) { directories.add_line(text); });
  const std::optional<std::string_view> directory = directories.result();
  if (!directory) return std::nullopt;
  bool is_mount_point = false;
  for_each_line("/proc/self/mountinfo", [&](std::string_view text) {
    const std::optional<MountInfoLine> mount = parse_mountinfo_line(text);
    if (mount && unescape_mount_field(mount->mount_point) == *directory) {
      is_mount_point = true;
    }
  });
  return GroupDirectory{group->version, fs::path(std::string(*directory)),
                        is_mount_point};
}

// What replaces the group's quota file: cpu.max for v2 or
// cpu.cfs_quota_us for v1. Each text but Empty starts with a quota of one
// CPU, so a reader that took it for a quota would lower the count.
enum class QuotaContent { WellFormed, Empty, Binary, Huge, Directory };

std::string quota_bytes(CgroupVersion version, QuotaContent content) {
  const std::string one_cpu =
      version == CgroupVersion::V2 ? "100000 100000" : "100000";
  switch (content) {
    case QuotaContent::WellFormed: return one_cpu + "\n";
    case QuotaContent::Empty: return "";
    case QuotaContent::Binary:
      return one_cpu + std::string("\0\xff\xfe\x01\n", 5);
    case QuotaContent::Huge: {
      std::string text = one_cpu + "\n";
      text.resize(std::size_t{1} << 20, '\n');
      return text;
    }
    case QuotaContent::Directory: break;
  }
  return {};
}

// The run counts 6172 online CPUs (affinity query failing), which opens the
// gate unless a quota lowers the count. A file replaces the quota file by a
// bind mount over it. A directory cannot be mounted over a file, so that
// case, and its well-formed control, mount a tree over the group directory
// instead, or over its parent when the directory is a mount point: the
// cgroup mount stays the one listed there, so the program still looks in the
// same place and reads the tree.
struct QuotaFileCase {
  const char* name;
  QuotaContent content;
  bool covering_tree;
  bool lowers_count;
};
void PrintTo(const QuotaFileCase& c, std::ostream* os) {
  *os << c.name;
}

class QuotaFileTest : public testing::TestWithParam<QuotaFileCase> {};

TEST_P(QuotaFileTest, OnlyAWellFormedQuotaLowersTheCount) {
  const QuotaFileCase& c = GetParam();
  const std::optional<GroupDirectory> group = find_group_directory();
  if (!group) GTEST_SKIP() << "no CPU-controller group directory found";
  const bool v2 = group->version == CgroupVersion::V2;
  const std::string quota_name = v2 ? "cpu.max" : "cpu.cfs_quota_us";
  const std::string period_name = "cpu.cfs_period_us";
  const fs::path real_quota = group->path / quota_name;
  if (!fs::exists(real_quota) ||
      (!v2 && !fs::exists(group->path / period_name))) {
    GTEST_SKIP() << "no CPU quota file at " << real_quota;
  }

  TempDir scratch;
  RunOptions options;
  open_the_gate(options);
  if (!c.covering_tree) {
    const fs::path replacement = scratch.path() / quota_name;
    write_file(replacement, quota_bytes(group->version, c.content));
    options.bind_mounts.push_back({replacement, real_quota});
  } else {
    const fs::path target =
        group->is_mount_point ? group->path.parent_path() : group->path;
    const fs::path in_tree = group->is_mount_point
                                 ? scratch.path() / group->path.filename()
                                 : scratch.path();
    fs::create_directories(in_tree);
    if (c.content == QuotaContent::Directory) {
      fs::create_directory(in_tree / quota_name);
    } else {
      write_file(in_tree / quota_name, quota_bytes(group->version, c.content));
    }
    if (!v2) write_file(in_tree / period_name, "100000\n");
    options.bind_mounts.push_back({scratch.path(), target});
  }

  const RunResult result = run_program(options);
  SKIP_WITHOUT_SANDBOX(result);

  if (c.lowers_count) {
    expect_failure_run(result, false);
  } else {
    expect_match_run(result, false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, QuotaFileTest,
    testing::Values(
        QuotaFileCase{"WellFormed", QuotaContent::WellFormed, false, true},
        QuotaFileCase{"Empty", QuotaContent::Empty, false, false},
        QuotaFileCase{"Binary", QuotaContent::Binary, false, false},
        QuotaFileCase{"Huge", QuotaContent::Huge, false, false},
        QuotaFileCase{"WellFormedInTree", QuotaContent::WellFormed, true, true},
        QuotaFileCase{"DirectoryInTree", QuotaContent::Directory, true, false}),
    CaseName{});

// Memcheck over whole runs of both outcomes: no invalid access, no use of
// uninitialised memory, no leak, and no heap allocation at all.
class MemcheckTest : public testing::TestWithParam<bool> {};

TEST_P(MemcheckTest, FindsNoErrorAndNoAllocation) {
  const bool match = GetParam();
  if (kBuiltWithAddressSanitizer) {
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
  }
  if (program_is_static()) {
    GTEST_SKIP() << "memcheck reports false errors in a static C library's "
                    "own start-up";
  }
  if (under_emulator()) {
    GTEST_SKIP() << "under qemu-user valgrind would check the emulator, not "
                    "the program";
  }
  if (::access("/usr/bin/valgrind", X_OK) != 0) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  TempDir scratch;
  const fs::path log = scratch.path() / "memcheck.log";
  RunOptions options;
  // Without gdbserver valgrind makes no FIFOs in /tmp, which a killed test
  // would leave there.
  options.wrapper = {"/usr/bin/valgrind",
                     "--error-exitcode=99",
                     "--leak-check=full",
                     "--show-leak-kinds=all",
                     "--errors-for-leak-kinds=all",
                     "--log-file=" + log.string(),
                     "--vgdb=no"};
  if (match) open_the_gate(options);
  const RunResult result = run_program(options);
  SKIP_WITHOUT_SANDBOX(result);
  if (match) {
    expect_match_run(result, false);
  } else {
    expect_failure_run(result, false);
  }
  std::ifstream file(log);
  const std::string report((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("total heap usage: 0 allocs, 0 frees, 0 bytes"),
            std::string::npos)
      << report;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, MemcheckTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Match" : "NoMatch";
                         });

// A fatal report meets the same faults on standard error: interrupted
// before any byte, or taken half at a time. It must still arrive exactly,
// each byte once, and the run still end with status 101.
class StderrWriteFaultTest : public testing::TestWithParam<WriteFaultCase> {};

TEST_P(StderrWriteFaultTest, TheFatalReportStillArrivesWhole) {
  const WriteFaultCase& c = GetParam();
  SKIP_WITHOUT_PRELOAD(RACE_START_WRITE_SHIM);
  TempDir scratch;
  const fs::path log = scratch.path() / "faults";
  RunOptions options = with_write_faults(c, STDERR_FILENO, log);
  options.stdout_mode = DevFull;

  const RunResult result = run_program(options);

  expect_stdout_write_failure(result, "No space left on device (os error 28)");
  const std::vector<std::string> faults = read_lines(log);
  EXPECT_FALSE(faults.empty()) << "the report met no fault";
  EXPECT_EQ(std::count(faults.begin(), faults.end(), c.entry),
            static_cast<std::ptrdiff_t>(faults.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StderrWriteFaultTest,
    testing::Values(
        WriteFaultCase{"InterruptedBeforeTheReport", "eintr", "interrupted"},
        WriteFaultCase{"HalfOfEachWriteTaken", "partial", "partial"}),
    CaseName{});

// The system calls of a whole run, as strace sees them: what comes before
// what, with which flags, and how many. The program's own part starts at
// its poll of descriptors 0 to 2, so calls the C library or a sanitizer
// makes before main are left out (reads of descriptor 0 excepted). Each
// call of interest is a letter:
//   P the start-up poll   S SIGPIPE ignored   A the affinity query
//   O a control-group file opened   R the entropy read   Z a sleep
//   W a write to descriptor 1   T the terminal test on descriptor 1
//   I a read from descriptor 0
struct TracedRun {
  std::string calls;                 // one letter per call, in order
  std::vector<std::string> opens;    // each O: its path and its flags
  std::vector<std::string> writes;   // each W: the bytes, as strace quotes
  std::vector<std::string> entropy;  // each R: its flags
  std::string skipped;               // why no trace was made
};

// With `colour`, the lines are expected styled; with `match`, the run opens
// the gate.
TracedRun traced_run(RunOptions options, bool colour = false,
                     bool match = false) {
  TracedRun traced;
  if (under_emulator()) {
    traced.skipped = "strace would trace the emulator, not the program";
    return traced;
  }
  if (::access("/usr/bin/strace", X_OK) != 0) {
    traced.skipped = "strace is not installed";
    return traced;
  }
  TempDir scratch;
  const fs::path log = scratch.path() / "calls";
  // LeakSanitizer cannot work under ptrace; other builds ignore this. The
  // sanitizer reads the first entry of the name, so an option a shim set
  // goes into the same one.
  auto asan = std::find_if(options.env.begin(), options.env.end(),
                           [](const std::string& entry) {
                             return entry.starts_with("ASAN_OPTIONS=");
                           });
  if (asan == options.env.end()) {
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  } else {
    *asan += ":detect_leaks=0";
  }
  options.wrapper = {
      "/usr/bin/strace",
      "-o",
      log.string(),
      "-s",
      "4096",
      "-e",
      "trace=poll,ppoll,rt_sigaction,sched_getaffinity,open,"
      "openat,getrandom,nanosleep,clock_nanosleep,write,ioctl,read"};
  if (match) open_the_gate(options);
  const RunResult result = run_program(options);
  if (!result.sandbox_unavailable.empty()) {
    traced.skipped =
        "sandbox not permitted here: " + result.sandbox_unavailable;
    return traced;
  }
  if (match) {
    expect_match_run(result, colour);
  } else {
    expect_failure_run(result, colour);
  }
  const std::vector<std::string> lines = read_lines(log);
  if (lines.empty()) {
    traced.skipped = "strace traced nothing here: " + result.err;
    return traced;
  }
  const std::regex poll(R"(^p?poll\(\[\{fd=0, events=0\}, \{fd=1, events=0\}, )"
                        R"(\{fd=2, events=0\}\], 3, .*)");
  const std::regex sigpipe(
      R"(^rt_sigaction\(SIGPIPE, \{sa_handler=SIG_IGN,.*)");
  const std::regex affinity(R"(^sched_getaffinity\(0, .*)");
  const std::regex open(
      R"re(^open(at)?\((AT_FDCWD, )?"(/proc/self/(cgroup|mountinfo)|)re"
      R"re([^"]*/cpu\.[a-z_.]+)", ([^),]*).*)re");
  const std::regex entropy(R"(^getrandom\(.*, ([^,]*)\) += .*)");
  const std::regex sleep(R"(^(clock_)?nanosleep\(.*)");
  const std::regex write(R"re(^write\(1, "(.*)", [0-9]+\) += [0-9]+$)re");
  const std::regex terminal(R"(^ioctl\(1, TCGETS,.*)");
  const std::regex input(R"(^read\(0, .*)");
  bool in_program = false;
  for (const std::string& text : lines) {
    std::smatch m;
    if (std::regex_match(text, input)) {
      // Nothing before main reads descriptor 0 either, so these count
      // from the start.
      traced.calls += 'I';
    } else if (!in_program) {
      in_program = std::regex_match(text, poll);
      if (in_program) traced.calls += 'P';
    } else if (std::regex_match(text, sigpipe)) {
      traced.calls += 'S';
    } else if (std::regex_match(text, affinity)) {
      traced.calls += 'A';
    } else if (std::regex_match(text, m, open)) {
      traced.calls += 'O';
      traced.opens.push_back(m[3].str() + " " + m[5].str());
    } else if (std::regex_match(text, m, entropy)) {
      traced.calls += 'R';
      traced.entropy.push_back(m[1].str());
    } else if (std::regex_match(text, sleep)) {
      traced.calls += 'Z';
    } else if (std::regex_match(text, m, write)) {
      traced.calls += 'W';
      traced.writes.push_back(m[1].str());
    } else if (std::regex_match(text, terminal)) {
      traced.calls += 'T';
    }
  }
  EXPECT_TRUE(in_program) << "no start-up poll in the trace";
  return traced;
}

// The letters of `calls` that are among `kept`.
std::string only(const std::string& calls, std::string_view kept) {
  std::string picked;
  for (char c : calls) {
    if (kept.find(c) != std::string_view::npos) picked += c;
  }
  return picked;
}

// Start-up checks the standard descriptors without waiting and ignores
// SIGPIPE; then the count is read, once, before the generator is seeded for
// the first pause, and its files are opened read-only, not inherited, each
// once.
TEST(SystemCalls, StartUpThenTheCountBeforeTheFirstPause) {
  const TracedRun traced = traced_run({});
  if (!traced.skipped.empty()) GTEST_SKIP() << traced.skipped;

  EXPECT_TRUE(std::regex_search(traced.calls, std::regex("^PSAO+R")))
      << traced.calls;
  EXPECT_EQ(only(traced.calls, "A"), "A") << traced.calls;
  EXPECT_EQ(only(traced.calls, "R"), "R") << traced.calls;
  EXPECT_EQ(traced.calls.find_first_of("AO", traced.calls.find('R')),
            std::string::npos)
      << traced.calls;
  ASSERT_FALSE(traced.opens.empty());
  EXPECT_TRUE(traced.opens.front().starts_with("/proc/self/cgroup "))
      << traced.opens.front();
  const std::set<std::string> distinct(traced.opens.begin(),
                                       traced.opens.end());
  EXPECT_EQ(distinct.size(), traced.opens.size()) << "a file opened twice";
  for (const std::string& open : traced.opens) {
    EXPECT_TRUE(open.ends_with(" O_RDONLY|O_CLOEXEC")) << open;
  }
  // The seed waits for the kernel's pool instead of taking what it has.
  for (const std::string& flags : traced.entropy) {
    EXPECT_EQ(flags.find("GRND_INSECURE"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("GRND_NONBLOCK"), std::string::npos) << flags;
  }
}

// The lines of a failure run as strace quotes the bytes of their writes.
std::vector<std::string> quoted_lines(bool colour) {
  std::vector<std::string> quoted;
  auto add = [&quoted, colour](std::string_view text, std::string_view sgr) {
    std::string bytes;
    if (colour) bytes.append("\\33[1;").append(sgr).append("m");
    bytes.append(text);
    if (colour) bytes.append("\\33[0m");
    quoted.push_back(bytes + "\\n");
  };
  for (std::string_view text : kStatusTexts) add(text, "34");
  add(kFailureText, "31");
  return quoted;
}

// Seven writes, one whole line each, the six status lines each right after
// its own pause (no sleep at all for a pause of 0 ms) and the outcome line
// right after the sixth, with no pause between.
void expect_one_write_per_line_after_its_pause(const TracedRun& traced,
                                               bool colour) {
  EXPECT_EQ(traced.writes, quoted_lines(colour));
  EXPECT_TRUE(
      std::regex_match(only(traced.calls, "RZW"), std::regex("R(Z?W){6}W")))
      << traced.calls;
}

TEST(SystemCalls, EachLineIsOneWriteRightAfterItsPause) {
  const TracedRun traced = traced_run({});
  if (!traced.skipped.empty()) GTEST_SKIP() << traced.skipped;
  expect_one_write_per_line_after_its_pause(traced, false);
}

// The same into a file and into a terminal, styled there: no kind of
// standard output holds a line back or sends it in pieces. When the system
// takes only part of each write (the shim's halves), the rest of a line
// still goes out before the next pause, never with the next line.
struct LineWriteCase {
  const char* name;
  StdoutMode mode;
  bool colour;
  bool halves;  // the system takes half of each write
};
void PrintTo(const LineWriteCase& c, std::ostream* os) {
  *os << c.name;
}

class LineWriteTest : public testing::TestWithParam<LineWriteCase> {};

TEST_P(LineWriteTest, EachLineLeavesWholeRightAfterItsPause) {
  const LineWriteCase& c = GetParam();
  TempDir scratch;
  const fs::path log = scratch.path() / "faults";
  RunOptions options;
  if (c.halves) {
    SKIP_WITHOUT_PRELOAD(RACE_START_WRITE_SHIM);
    options =
        with_write_faults({c.name, "partial", "partial"}, STDOUT_FILENO, log);
  }
  options.stdout_mode = c.mode;
  const TracedRun traced = traced_run(options, c.colour);
  if (!traced.skipped.empty()) GTEST_SKIP() << traced.skipped;

  if (!c.halves) {
    expect_one_write_per_line_after_its_pause(traced, c.colour);
    return;
  }
  EXPECT_GE(read_lines(log).size(), 7u) << "fewer faults than lines";
  std::string expected;
  for (const std::string& quoted : quoted_lines(c.colour)) expected += quoted;
  std::string written;
  std::size_t next_write = 0;
  for (char call : only(traced.calls, "ZW")) {
    if (call == 'W') {
      ASSERT_LT(next_write, traced.writes.size());
      written += traced.writes[next_write++];
    } else {
      EXPECT_TRUE(written.empty() || written.ends_with("\\n"))
          << "a pause after the part line " << written;
    }
  }
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(
      std::regex_match(only(traced.calls, "RZW"), std::regex("R(Z?W+){6}W+")))
      << traced.calls;
}

INSTANTIATE_TEST_SUITE_P(
    SystemCalls, LineWriteTest,
    testing::Values(LineWriteCase{"RegularFile", RegularFile, false, false},
                    LineWriteCase{"Pty", Pty, true, false},
                    LineWriteCase{"PipeHalfOfEachWriteTaken", Pipe, false,
                                  true}),
    CaseName{});

// On a match nothing is slept after the sixth status line either, by any
// call: the ready line and the message follow it at once, one write each.
TEST(SystemCalls, NothingIsSleptAfterTheSixthLineOfAMatch) {
  const TracedRun traced = traced_run({}, false, true);
  if (!traced.skipped.empty()) GTEST_SKIP() << traced.skipped;

  EXPECT_TRUE(
      std::regex_match(only(traced.calls, "RZW"), std::regex("R(Z?W){6}WW")))
      << traced.calls;
}

// The colour decision asks the terminal once, when the first line is
// printed: after the first pause, before that line's write.
TEST(SystemCalls, TheTerminalIsAskedOnceAtTheFirstLine) {
  const TracedRun traced = traced_run({});
  if (!traced.skipped.empty()) GTEST_SKIP() << traced.skipped;

  EXPECT_EQ(only(traced.calls, "T"), "T") << traced.calls;
  EXPECT_TRUE(
      std::regex_search(only(traced.calls, "RZTW"), std::regex("^RZ?TW")))
      << traced.calls;
}

// Standard input is never read: here it is /dev/null, where a read would
// return at once and show only in the trace.
TEST(SystemCalls, StandardInputIsNeverRead) {
  RunOptions options;
  options.stdin_mode = StdinMode::DevNull;
  const TracedRun traced = traced_run(options);
  if (!traced.skipped.empty()) GTEST_SKIP() << traced.skipped;

  EXPECT_EQ(only(traced.calls, "I"), "") << traced.calls;
  EXPECT_FALSE(traced.writes.empty()) << "the trace missed the run";
}

// Standard output a file that reaches the file-size limit: the kernel
// takes the part of the line that fits, and the next write kills the run
// with SIGXFSZ. The lines before stay written, nothing is reported, and
// nothing more is tried. 100 bytes hold the first four status lines (96
// bytes) and four bytes of the fifth.
TEST(FileSizeLimit, CutsTheLineAtTheLimitAndEndsBySigxfsz) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "prlimit is not installed";
  }
  RunOptions options;
  options.stdout_mode = RegularFile;
  options.wrapper = {"/usr/bin/prlimit", "--fsize=100", "--"};

  const RunResult result = run_program(options);

  EXPECT_FALSE(result.exited) << "exited with status " << result.status;
  EXPECT_EQ(result.status, SIGXFSZ);
  std::string expected;
  for (std::size_t i = 0; i < 4; ++i)
    expected += line(kStatusTexts[i], "", false);
  expected += std::string(kStatusTexts[4].substr(0, 4));
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

// With SIGXFSZ ignored or blocked by the parent, the kernel refuses the
// write at the limit with EFBIG instead of killing the program: that is a
// write error like any other, reported with status 101. The line is cut at
// the limit as before, and the last attempt at the rest adds nothing.
struct HeldSigxfszCase {
  const char* name;
  Inherited setting;
};
void PrintTo(const HeldSigxfszCase& c, std::ostream* os) {
  *os << c.name;
}

class HeldSigxfszTest : public testing::TestWithParam<HeldSigxfszCase> {};

TEST_P(HeldSigxfszTest, TheWriteAtTheLimitIsFatalWithEfbig) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "prlimit is not installed";
  }
  RunOptions options;
  options.stdout_mode = RegularFile;
  options.wrapper = {"/usr/bin/prlimit", "--fsize=100", "--"};
  inherit(options, SIGXFSZ, GetParam().setting);

  const RunResult result = run_program(options);

  expect_stdout_write_failure(result, "File too large (os error 27)");
  std::string expected;
  for (std::size_t i = 0; i < 4; ++i)
    expected += line(kStatusTexts[i], "", false);
  expected += std::string(kStatusTexts[4].substr(0, 4));
  EXPECT_EQ(result.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    FileSizeLimit, HeldSigxfszTest,
    testing::Values(HeldSigxfszCase{"Ignored", Inherited::Ignored},
                    HeldSigxfszCase{"Blocked", Inherited::Blocked}),
    CaseName{});

}  // namespace
