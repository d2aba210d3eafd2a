// Death tests of the two ways a run ends on its own: a fatal error (a
// report naming the call site, stdout flushed, status 101) and memory
// exhaustion (a one-line report, stdout left unflushed, SIGABRT).
#include "fatal.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "line_stream.hpp"
#include "seccomp_filter.hpp"
#include "styled_line.hpp"
#include "temp_files.hpp"

// The sized forms of delete, which the program defines: Clang leaves sized
// deallocation off by default, and <new> then declares none of them.
void operator delete(void* p, std::size_t size) noexcept;
void operator delete[](void* p, std::size_t size) noexcept;
void operator delete(void* p, std::size_t size,
                     std::align_val_t alignment) noexcept;
void operator delete[](void* p, std::size_t size,
                       std::align_val_t alignment) noexcept;

namespace {

// A temporary file that the death-test child makes its descriptor 1; the
// parent reads what reached it once the child has died.
class RedirectedStdout {
 public:
  // In the child: makes the file stdout, writes a whole line and leaves a
  // partial one in the stream's buffer.
  void fill_from_child() const {
    if (!file_.redirect_onto(STDOUT_FILENO)) ::_exit(2);
    print_plain_line("whole line");
    StreamLock hold(stdout_stream());
    if (stdout_stream().put_locked("partial") != 0) ::_exit(2);
  }

  std::string contents() const { return file_.read_all(); }

 private:
  TempFile file_;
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

// With standard output and standard error on one file, as after 2>&1, the
// report comes first and what standard output still held follows it: the
// report never lands in the middle of a line, nor glued to a partial one.
TEST(FatalErrorDeathTest, TheReportComesBeforeWhatStdoutStillHeld) {
  const TempFile both;
  auto fail_with_both_on_one_file = [&both] {
    if (!both.redirect_onto(STDOUT_FILENO) ||
        !both.redirect_onto(STDERR_FILENO)) {
      ::_exit(2);
    }
    print_plain_line("whole line");
    {
      StreamLock hold(stdout_stream());
      if (stdout_stream().put_locked("partial") != 0) ::_exit(2);
    }
    fail_with_a_b();
  };
  EXPECT_EXIT(fail_with_both_on_one_file(),
              testing::ExitedWithCode(FATAL_EXIT_STATUS), "");
  EXPECT_EQ(both.read_all(),
            "whole line\nrace-start: thread 'main' failed at "
            "src/fatal_test.cpp:" +
                std::to_string(kFatalCallLine) + ":" +
                std::to_string(kFatalCallColumn) + ":\nab\npartial");
}

// A report of the longest length, 1024 bytes, is written whole; one byte
// more and it is cut there, losing its last byte, the line feed. The sizes
// are written out here, so that a change of the limit shows.
TEST(FatalErrorDeathTest, CutsAReportLongerThanTheLongestAtThatLength) {
  const SourceLocation where{"x.cpp", 1, 2};
  const std::string header = "race-start: thread 'main' failed at x.cpp:1:2:\n";
  for (std::size_t length : {1024u, 1025u}) {
    SCOPED_TRACE(length);
    // The description in two pieces, the second crossing the limit.
    const std::string first(length - header.size() - 10, 'x');
    const std::string second = "123456789";
    std::string expected = header + first + second + "\n";
    expected.resize(1024);
    EXPECT_EXIT(fatal_error({first, second}, where),
                testing::ExitedWithCode(FATAL_EXIT_STATUS),
                testing::StrEq(expected));
  }
}

// The report has nowhere else to go: when standard error refuses it, or
// takes none of its bytes, the run still ends at once with status 101. A
// write that takes nothing sets no error number, so the one left by an
// earlier interrupted call must not make it look interrupted; a full
// non-blocking pipe is not waited for.
TEST(FatalErrorDeathTest, EndsWhenStderrTakesNothing) {
  for (int error : {0, EPIPE, EAGAIN}) {
    SCOPED_TRACE(error);
    auto fail_with_stderr_failing = [error] {
      const SyscallFailure stderr_write = {
          .number = SYS_write,
          .error = error,
          .arguments = {{.index = 0, .value = STDERR_FILENO}}};
      if (!fail_syscalls({stderr_write})) _exit(2);
      errno = EINTR;
      fail_with_a_b();
    };
    EXPECT_EXIT(fail_with_stderr_failing(),
                testing::ExitedWithCode(FATAL_EXIT_STATUS), "");
  }
}

// The context, then the C library's text for the error and its number. An
// error number the C library has no name for, as a seccomp filter can
// return any up to 4095, still gets its text and its number.
TEST(FatalOsErrorDeathTest, AddsTheSystemsReasonAndTheErrorNumber) {
  struct Case {
    int error;
    const char* reason;
  };
  for (const Case& c :
       {Case{ENOTRECOVERABLE, "State not recoverable \\(os error 131\\)"},
        Case{4095, "Unknown error 4095 \\(os error 4095\\)"}}) {
    SCOPED_TRACE(c.error);
    EXPECT_EXIT(fatal_os_error("failed to open", c.error),
                testing::ExitedWithCode(FATAL_EXIT_STATUS),
                testing::MatchesRegex(
                    std::string("race-start: thread 'main' failed at "
                                "src/fatal_test\\.cpp:[0-9]+:[0-9]+:\n"
                                "failed to open: ") +
                    c.reason + "\n"));
  }
}

TEST(DecimalText, WritesEveryDigitOfTheValue) {
  for (std::uint64_t value :
       {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10},
        std::uint64_t{1234567890}, UINT64_MAX}) {
    EXPECT_EQ(decimal_text(value).view(), std::to_string(value));
  }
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

const AllocationCase kNothrowAllocationCases[] = {
    {"nothrow operator new",
     [](std::size_t n) { return ::operator new(n, std::nothrow); },
     kImpossible},
    {"nothrow operator new[]",
     [](std::size_t n) { return ::operator new[](n, std::nothrow); },
     kImpossible},
    {"nothrow array new-expression",
     [](std::size_t n) -> void* { return new (std::nothrow) char[n]; },
     kImpossible},
    {"aligned nothrow operator new",
     [](std::size_t n) { return ::operator new(n, kAlignment, std::nothrow); },
     kImpossible},
    {"aligned nothrow operator new[]",
     [](std::size_t n) {
       return ::operator new[](n, kAlignment, std::nothrow);
     },
     kImpossible},
    {"aligned nothrow, rounding overflows",
     [](std::size_t n) { return ::operator new(n, kAlignment, std::nothrow); },
     SIZE_MAX - 8},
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

// The parent's settings for SIGABRT do not change how the run ends: an
// ignored or blocked SIGABRT is inherited across exec, a handler in the same
// process returns; the process is still killed by the signal.
struct SigabrtSetting {
  const char* name;
  void (*apply)();
};

void return_from_handler(int) {}

const SigabrtSetting kSigabrtSettings[] = {
    {"ignored", [] { std::signal(SIGABRT, SIG_IGN); }},
    {"blocked",
     [] {
       sigset_t set;
       sigemptyset(&set);
       sigaddset(&set, SIGABRT);
       sigprocmask(SIG_BLOCK, &set, nullptr);
     }},
    {"caught by a handler that returns",
     [] { std::signal(SIGABRT, return_from_handler); }},
};

TEST(AllocationFailureDeathTest, IsKilledBySigabrtWhateverTheParentSet) {
  const AllocationCase& c = kAllocationCases[0];
  for (const SigabrtSetting& setting : kSigabrtSettings) {
    SCOPED_TRACE(setting.name);
    RedirectedStdout out;
    auto allocate = [&] {
      setting.apply();
      allocate_after_output(out, c);
    };
    EXPECT_EXIT(
        allocate(), testing::KilledBySignal(SIGABRT),
        testing::MatchesRegex(kSanitizerWarning + "memory allocation of " +
                              std::to_string(c.size) + " bytes failed\n" +
                              kEmulatorNote));
    EXPECT_EQ(out.contents(), "whole line\n");
  }
}

// A caller of a nothrow form copes without the memory: it gets null, the
// run goes on, and nothing is reported.
TEST(AllocationFailureDeathTest, NothrowFormsGiveNullAndReportNothing) {
  for (const AllocationCase& c : kNothrowAllocationCases) {
    SCOPED_TRACE(c.name);
    auto allocate_and_go_on = [&c] {
      requested_size = c.size;
      allocated = c.allocate(requested_size);
      std::_Exit(allocated == nullptr ? 0 : 1);
    };
    EXPECT_EXIT(allocate_and_go_on(), testing::ExitedWithCode(0),
                testing::MatchesRegex(kSanitizerWarning));
  }
}

// A form of operator new that the program replaces, the alignment it
// promises, and a form of operator delete that takes its blocks back.
struct AllocationForm {
  const char* name;
  void* (*allocate)(std::size_t);
  std::size_t alignment;
  void (*release)(void*, std::size_t);
};

constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);
constexpr std::size_t kAligned = static_cast<std::size_t>(kAlignment);

const AllocationForm kAllocationForms[] = {
    {"operator new, operator delete",
     [](std::size_t n) { return ::operator new(n); }, kDefaultAlignment,
     [](void* p, std::size_t) { ::operator delete(p); }},
    {"operator new[], operator delete[]",
     [](std::size_t n) { return ::operator new[](n); }, kDefaultAlignment,
     [](void* p, std::size_t) { ::operator delete[](p); }},
    {"operator new, sized operator delete",
     [](std::size_t n) { return ::operator new(n); }, kDefaultAlignment,
     [](void* p, std::size_t n) { ::operator delete(p, n); }},
    {"operator new[], sized operator delete[]",
     [](std::size_t n) { return ::operator new[](n); }, kDefaultAlignment,
     [](void* p, std::size_t n) { ::operator delete[](p, n); }},
    {"aligned operator new, aligned operator delete",
     [](std::size_t n) { return ::operator new(n, kAlignment); }, kAligned,
     [](void* p, std::size_t) { ::operator delete(p, kAlignment); }},
    {"aligned operator new[], aligned operator delete[]",
     [](std::size_t n) { return ::operator new[](n, kAlignment); }, kAligned,
     [](void* p, std::size_t) { ::operator delete[](p, kAlignment); }},
    {"aligned operator new, sized aligned operator delete",
     [](std::size_t n) { return ::operator new(n, kAlignment); }, kAligned,
     [](void* p, std::size_t n) { ::operator delete(p, n, kAlignment); }},
    {"aligned operator new[], sized aligned operator delete[]",
     [](std::size_t n) { return ::operator new[](n, kAlignment); }, kAligned,
     [](void* p, std::size_t n) { ::operator delete[](p, n, kAlignment); }},
    {"nothrow operator new, operator delete",
     [](std::size_t n) { return ::operator new(n, std::nothrow); },
     kDefaultAlignment, [](void* p, std::size_t) { ::operator delete(p); }},
    {"nothrow operator new, sized operator delete",
     [](std::size_t n) { return ::operator new(n, std::nothrow); },
     kDefaultAlignment,
     [](void* p, std::size_t n) { ::operator delete(p, n); }},
    {"nothrow operator new, nothrow operator delete",
     [](std::size_t n) { return ::operator new(n, std::nothrow); },
     kDefaultAlignment,
     [](void* p, std::size_t) { ::operator delete(p, std::nothrow); }},
    {"nothrow operator new[], operator delete[]",
     [](std::size_t n) { return ::operator new[](n, std::nothrow); },
     kDefaultAlignment, [](void* p, std::size_t) { ::operator delete[](p); }},
    {"nothrow operator new[], sized operator delete[]",
     [](std::size_t n) { return ::operator new[](n, std::nothrow); },
     kDefaultAlignment,
     [](void* p, std::size_t n) { ::operator delete[](p, n); }},
    {"nothrow operator new[], nothrow operator delete[]",
     [](std::size_t n) { return ::operator new[](n, std::nothrow); },
     kDefaultAlignment,
     [](void* p, std::size_t) { ::operator delete[](p, std::nothrow); }},
    {"aligned nothrow operator new, aligned operator delete",
     [](std::size_t n) { return ::operator new(n, kAlignment, std::nothrow); },
     kAligned, [](void* p, std::size_t) { ::operator delete(p, kAlignment); }},
    {"aligned nothrow operator new, sized aligned operator delete",
     [](std::size_t n) { return ::operator new(n, kAlignment, std::nothrow); },
     kAligned,
     [](void* p, std::size_t n) { ::operator delete(p, n, kAlignment); }},
    {"aligned nothrow operator new, aligned nothrow operator delete",
     [](std::size_t n) { return ::operator new(n, kAlignment, std::nothrow); },
     kAligned,
     [](void* p, std::size_t) {
       ::operator delete(p, kAlignment, std::nothrow);
     }},
    {"aligned nothrow operator new[], aligned operator delete[]",
     [](std::size_t n) {
       return ::operator new[](n, kAlignment, std::nothrow);
     },
     kAligned,
     [](void* p, std::size_t) { ::operator delete[](p, kAlignment); }},
    {"aligned nothrow operator new[], sized aligned operator delete[]",
     [](std::size_t n) {
       return ::operator new[](n, kAlignment, std::nothrow);
     },
     kAligned,
     [](void* p, std::size_t n) { ::operator delete[](p, n, kAlignment); }},
    {"aligned nothrow operator new[], aligned nothrow operator delete[]",
     [](std::size_t n) {
       return ::operator new[](n, kAlignment, std::nothrow);
     },
     kAligned,
     [](void* p, std::size_t) {
       ::operator delete[](p, kAlignment, std::nothrow);
     }},
};

// Each form gives as many bytes as were asked for, at its alignment; a
// request for none still gives a pointer of its own.
TEST(OperatorNew, GivesTheBytesAskedForAtTheAlignmentAskedFor) {
  for (const AllocationForm& form : kAllocationForms) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64},
                             std::size_t{100}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(form.name) + " of " + std::to_string(size));
      requested_size = size;
      void* p = form.allocate(requested_size);
      void* other = form.allocate(requested_size);
      ASSERT_NE(p, nullptr);
      EXPECT_NE(p, other);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % form.alignment, 0u);
      EXPECT_GE(malloc_usable_size(p), size);
      std::memset(p, 0x5a, size);
      form.release(other, size);
      form.release(p, size);
    }
  }
}

// The bytes that the C library's allocator holds for the process: in its
// main arena and in blocks mapped on their own.
std::size_t bytes_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Every form of delete gives the block back to the allocator. (Under
// AddressSanitizer the allocator is the sanitizer's, which this count does
// not see; its leak check at exit covers the same ground there.)
TEST(OperatorDelete, EveryFormGivesTheBlockBack) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (const AllocationForm& form : kAllocationForms) {
    SCOPED_TRACE(form.name);
    const std::size_t before = bytes_in_use();
    requested_size = kBlock;
    void* p = form.allocate(requested_size);
    std::memset(p, 0x5a, kBlock);
    form.release(p, kBlock);
    // An aligned block's split-off remainder may stay with the allocator;
    // the block itself may not.
    EXPECT_LT(bytes_in_use(), before + kBlock / 2);
  }
}

}  // namespace
