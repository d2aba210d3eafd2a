// Death tests of the two ways a run ends on its own: a fatal error (a
// report naming the call site, stdout flushed, status 101) and memory
// exhaustion (a one-line report, stdout left unflushed, SIGABRT).
#include "fatal.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "line_stream.hpp"
#include "styled_line.hpp"

namespace {

// A temporary file that the death-test child makes its descriptor 1; the
// parent reads what reached it once the child has died.
class RedirectedStdout {
 public:
  RedirectedStdout() : path_(testing::TempDir() + "fatal_test.XXXXXX") {
    fd_ = ::mkstemp(path_.data());
  }
  ~RedirectedStdout() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  RedirectedStdout(const RedirectedStdout&) = delete;
  RedirectedStdout& operator=(const RedirectedStdout&) = delete;

  bool ok() const { return fd_ >= 0; }

  // In the child: makes the file stdout, writes a whole line and leaves a
  // partial one in the stream's buffer.
  void fill_from_child() const {
    if (::dup2(fd_, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(2);
    print_plain_line("whole line");
    if (stdout_stream().put("partial") != 0) ::_exit(2);
  }

  std::string contents() const {
    std::string data;
    char buffer[256];
    ssize_t n;
    while ((n = ::pread(fd_, buffer, sizeof buffer,
                        static_cast<off_t>(data.size()))) > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  std::string path_;
  int fd_;
};

// The report must name the line and column of this call; the formatter is
// kept off so that the call stays where the constants say.
// clang-format off
const std::uint_least32_t kFatalCallLine = __LINE__ + 1;
[[noreturn]] void fail_with_a_b() { fatal_error({"a", "b"}); }
// clang-format on
// Columns count from 1. GCC places a call at its opening parenthesis, Clang
// at the start of the called name.
#if defined(__clang__)
constexpr std::uint_least32_t kFatalCallColumn = 37;
#else
constexpr std::uint_least32_t kFatalCallColumn = 48;
#endif

TEST(FatalErrorDeathTest, ReportsTheCallSiteAndFlushesStdout) {
  RedirectedStdout out;
  ASSERT_TRUE(out.ok());
  EXPECT_EXIT(
      {
        out.fill_from_child();
        fail_with_a_b();
      },
      testing::ExitedWithCode(FATAL_EXIT_STATUS),
      testing::MatchesRegex("race-start: thread 'main' failed at "
                            "src/fatal_test\\.cpp:" +
                            std::to_string(kFatalCallLine) + ":" +
                            std::to_string(kFatalCallColumn) + ":\nab\n"));
  EXPECT_EQ(out.contents(), "whole line\npartial");
}

// Held in volatile storage, so the compiler can neither fold a size into
// the call nor drop an allocation whose result is unused.
volatile std::size_t requested_size;
void* volatile allocated;

struct AllocationCase {
  const char* name;
  void* (*allocate)(std::size_t);
  std::size_t size;
};

constexpr std::size_t kImpossible = SIZE_MAX / 2;
constexpr std::align_val_t kAlignment{64};

const AllocationCase kAllocationCases[] = {
    {"operator new", [](std::size_t n) { return ::operator new(n); },
     kImpossible},
    {"operator new[]", [](std::size_t n) { return ::operator new[](n); },
     kImpossible},
    {"array new-expression", [](std::size_t n) -> void* { return new char[n]; },
     kImpossible},
    {"aligned operator new",
     [](std::size_t n) { return ::operator new(n, kAlignment); }, kImpossible},
    {"aligned operator new[]",
     [](std::size_t n) { return ::operator new[](n, kAlignment); },
     kImpossible},
    // Rounding this up to a multiple of the alignment wraps past SIZE_MAX.
    {"aligned, rounding overflows",
     [](std::size_t n) { return ::operator new(n, kAlignment); }, SIZE_MAX - 8},
};

// Under AddressSanitizer (with allocator_may_return_null=1) malloc warns on
// standard error before it returns null; no other build writes this line.
const std::string kSanitizerWarning =
    "(==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ "
    "bytes\n)?";
// Under qemu-user the emulator reports the abort on a line of its own.
const std::string kEmulatorNote =
    RACE_START_EMULATED
        ? "qemu: uncaught target signal 6 \\(Aborted\\) - core dumped\n"
        : "";

void allocate_after_output(const RedirectedStdout& out,
                           const AllocationCase& c) {
  out.fill_from_child();
  requested_size = c.size;
  allocated = c.allocate(requested_size);
}

TEST(AllocationFailureDeathTest, AbortsWithTheSizeWithoutFlushingStdout) {
  for (const AllocationCase& c : kAllocationCases) {
    SCOPED_TRACE(c.name);
    RedirectedStdout out;
    ASSERT_TRUE(out.ok());
    EXPECT_EXIT(
        allocate_after_output(out, c), testing::KilledBySignal(SIGABRT),
        testing::MatchesRegex(kSanitizerWarning + "memory allocation of " +
                              std::to_string(c.size) + " bytes failed\n" +
                              kEmulatorNote));
    // The whole line went out when it was printed; the partial one stays
    // in the buffer that the abort discards.
    EXPECT_EQ(out.contents(), "whole line\n");
  }
}

}  // namespace
