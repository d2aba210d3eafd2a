#include "pacing.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "seccomp_filter.hpp"

namespace {

TEST(SplitPause, WholeSecondsAndNanoseconds) {
  struct Case {
    std::uint32_t ms;
    std::time_t seconds;
    long nanoseconds;
  };
  for (const Case& c :
       {Case{0, 0, 0}, Case{1, 0, 1000000}, Case{999, 0, 999000000},
        Case{1000, 1, 0}, Case{1001, 1, 1000000}, Case{2999, 2, 999000000}}) {
    PauseInterval p = split_pause(c.ms);
    EXPECT_EQ(p.seconds, c.seconds) << c.ms;
    EXPECT_EQ(p.nanoseconds, c.nanoseconds) << c.ms;
  }
}

TEST(RandomBelow, StaysInRangeAndCoversItEvenly) {
  constexpr std::uint32_t limit = 3000;
  constexpr int draws = 300000;
  std::array<int, 10> buckets{};
  for (int i = 0; i < draws; ++i) {
    std::uint32_t ms = random_below(limit);
    ASSERT_LT(ms, limit);
    ++buckets[ms / 300];
  }
  // Each tenth expects 30000 draws; 1500 is about nine standard deviations.
  for (int count : buckets) EXPECT_NEAR(count, draws / 10, 1500);
}

TEST(RandomBelow, ReachesBothEndsOfASmallRange) {
  std::array<bool, 3> seen{};
  for (int i = 0; i < 200; ++i) seen[random_below(3)] = true;
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

volatile std::sig_atomic_t alarms = 0;

TEST(SleepFor, ASignalHandlerDoesNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = [](int) { alarms = alarms + 1; };
  action.sa_flags = 0;  // no SA_RESTART: nanosleep returns EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 100000;
  timer.it_interval.tv_usec = 100000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  double start = monotonic_seconds();
  sleep_for({0, 450000000});
  double slept = monotonic_seconds() - start;

  timer = {};
  setitimer(ITIMER_REAL, &timer, nullptr);
  signal(SIGALRM, SIG_DFL);
  EXPECT_GE(alarms, 3);
  EXPECT_GE(slept, 0.45);
}

// With every sleep call failing, a zero pause must still return (it makes no
// call) and any other pause must end the process with the error number.
void sleep_with_sleep_calls_failing(PauseInterval interval) {
  if (!fail_syscalls(
          {{SYS_nanosleep, ENOSYS}, {SYS_clock_nanosleep, ENOSYS}})) {
    _exit(2);
  }
  sleep_for(interval);
  _exit(0);
}

TEST(SleepForDeathTest, ZeroPauseMakesNoCall) {
  EXPECT_EXIT(sleep_with_sleep_calls_failing({0, 0}),
              testing::ExitedWithCode(0), "");
}

TEST(SleepForDeathTest, FailingSleepIsFatalWithTheErrorNumber) {
  EXPECT_EXIT(sleep_with_sleep_calls_failing({0, 1000000}),
              testing::ExitedWithCode(101),
              "src/pacing\\.cpp:[0-9]+:[0-9]+:\nfailed to sleep: Function not "
              "implemented \\(os error 38\\)\n$");
}

// The first draws after seeding come from the key stream, never from an
// unfilled block. A power of two redraws nothing, so it shows a zero word
// as a 0; six 0s in a row happen by chance once in 1024^6 runs.
TEST(RandomBelowDeathTest, TheFirstDrawsOfAFreshGeneratorAreNotAllZero) {
  // A fresh process, so these are the first draws (see below).
  if (!RACE_START_EMULATED) GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto first_six_draws = [] {
    std::uint32_t any = 0;
    for (int i = 0; i < 6; ++i) any |= random_below(1024);
    _exit(any != 0 ? 0 : 1);
  };
  EXPECT_EXIT(first_six_draws(), testing::ExitedWithCode(0), "");
}

TEST(RandomBelowDeathTest, UnseedableGeneratorIsFatalWithTheReason) {
  // A fresh process, so the generator has not been seeded yet. Under
  // qemu-user a process cannot start the target's programs (nothing is
  // registered with binfmt_misc), so there the child is forked: ctest runs
  // each test in a process of its own, whose generator is still unseeded,
  // and a seeded one would make no call to fail, failing the test.
  if (!RACE_START_EMULATED) GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int error;
    const char* reason;  // the C library's text and the number
  };
  for (const Case& c :
       {Case{EACCES, "Permission denied \\(os error 13\\)"},
        Case{ENOTRECOVERABLE, "State not recoverable \\(os error 131\\)"}}) {
    SCOPED_TRACE(c.reason);
    auto draw_without_entropy = [&c] {
      if (!fail_syscalls({{SYS_getrandom, c.error}})) _exit(2);
      random_below(3000);
    };
    EXPECT_EXIT(draw_without_entropy(), testing::ExitedWithCode(101),
                std::string("src/pacing\\.cpp:[0-9]+:[0-9]+:\nthe random "
                            "generator failed to initialise: ") +
                    c.reason + "\n$");
  }
}

}  // namespace
