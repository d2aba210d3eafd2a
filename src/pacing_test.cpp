#include "pacing.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reference_crypto.hpp"
#include "seccomp_filter.hpp"

// The generator's and the sleep's calls into the C library. This test is
// linked with --wrap for both (tests/CMakeLists.txt), so the program's calls
// come here first: a thread with a script gets the scripted replies, any
// other call is made as usual.
extern "C" ssize_t __real_getrandom(void* buffer, std::size_t size,
                                    unsigned flags);
extern "C" int __real_nanosleep(const timespec* request, timespec* remaining);

namespace {

// getrandom's replies: the key's bytes in order, each reply giving at most
// the next count of `replies` (or what is asked when they run out), a
// negative entry failing the call with that error number. A call once the
// whole key is given fails with EIO: the generator asked for more than its
// key.
struct EntropyScript {
  EntropyScript(const std::array<unsigned char, 32>& key,
                std::vector<int> replies = {})
      : key(key), replies(std::move(replies)) {}

  std::array<unsigned char, 32> key;
  std::vector<int> replies;
  std::size_t next_reply = 0;
  std::size_t given = 0;
  std::vector<std::size_t> asked;  // the size of each call
  std::vector<unsigned> flags;     // and its flags
};

// nanosleep's replies: each entry fails one call, with the error and the
// remaining time given; once they run out every call succeeds.
struct SleepReply {
  int error;
  timespec remaining;
};
using Request = std::pair<std::time_t, long>;  // seconds, nanoseconds
struct SleepScript {
  std::vector<SleepReply> replies;
  std::vector<Request> requested;
};

thread_local EntropyScript* entropy_script = nullptr;
thread_local SleepScript* sleep_script = nullptr;

// A scripted caller still calling after this many calls is stuck in a loop:
// the test ends there rather than record calls until memory runs out.
constexpr std::size_t MAX_SCRIPTED_CALLS = 64;

void stop_if_stuck(std::size_t calls, const char* name) {
  if (calls <= MAX_SCRIPTED_CALLS) return;
  std::fprintf(stderr, "%s called more than %zu times: stuck\n", name,
               MAX_SCRIPTED_CALLS);
  std::abort();
}

}  // namespace

extern "C" ssize_t __wrap_getrandom(void* buffer, std::size_t size,
                                    unsigned flags) {
  EntropyScript* script = entropy_script;
  if (script == nullptr) return __real_getrandom(buffer, size, flags);
  script->asked.push_back(size);
  script->flags.push_back(flags);
  stop_if_stuck(script->asked.size(), "getrandom");
  if (script->given == script->key.size()) {
    errno = EIO;
    return -1;
  }
  std::size_t limit = size;
  if (script->next_reply < script->replies.size()) {
    const int reply = script->replies[script->next_reply++];
    if (reply < 0) {
      errno = -reply;
      return -1;
    }
    limit = static_cast<std::size_t>(reply);
  }
  const std::size_t n =
      std::min({limit, size, script->key.size() - script->given});
  std::memcpy(buffer, script->key.data() + script->given, n);
  script->given += n;
  return static_cast<ssize_t>(n);
}

extern "C" int __wrap_nanosleep(const timespec* request, timespec* remaining) {
  SleepScript* script = sleep_script;
  if (script == nullptr) return __real_nanosleep(request, remaining);
  const std::size_t call = script->requested.size();
  script->requested.push_back({request->tv_sec, request->tv_nsec});
  stop_if_stuck(script->requested.size(), "nanosleep");
  if (call >= script->replies.size()) return 0;
  if (remaining != nullptr) *remaining = script->replies[call].remaining;
  errno = script->replies[call].error;
  return -1;
}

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

// The key bytes 00 to 1f, as in RFC 8439's examples.
std::array<unsigned char, 32> counting_key() {
  std::array<unsigned char, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(i);
  }
  return key;
}

// ChaCha20's key words: the key's bytes read four at a time, little-endian.
std::array<std::uint32_t, 8> key_words(
    const std::array<unsigned char, 32>& key) {
  std::array<std::uint32_t, 8> words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{key[4 * i]} | std::uint32_t{key[4 * i + 1]} << 8 |
               std::uint32_t{key[4 * i + 2]} << 16 |
               std::uint32_t{key[4 * i + 3]} << 24;
  }
  return words;
}

// The words of the key stream of `key` (block counter from 0, nonce 0).
std::vector<std::uint32_t> key_stream(const std::array<unsigned char, 32>& key,
                                      std::size_t count) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t counter = 0; words.size() < count; ++counter) {
    for (std::uint32_t word :
         chacha20_block(key_words(key), counter, {0, 0, 0})) {
      words.push_back(word);
    }
  }
  words.resize(count);
  return words;
}

// The first `count` draws below `limit` that the key stream gives: a word
// below 2^32 mod limit is redrawn, any other gives its remainder.
std::vector<std::uint32_t> expected_draws(
    const std::array<unsigned char, 32>& key, std::uint32_t limit,
    std::size_t count) {
  const auto bound =
      static_cast<std::uint32_t>((std::uint64_t{1} << 32) % limit);
  std::vector<std::uint32_t> draws;
  for (std::size_t words = 64; draws.size() < count; words *= 2) {
    draws.clear();
    for (std::uint32_t word : key_stream(key, words)) {
      if (word >= bound && draws.size() < count) draws.push_back(word % limit);
    }
  }
  return draws;
}

// `count` draws below `limit` from a fresh generator (a thread of its own)
// that getrandom seeds by `script`.
std::vector<std::uint32_t> fresh_draws(EntropyScript& script,
                                       std::uint32_t limit, std::size_t count) {
  std::vector<std::uint32_t> draws;
  std::thread([&] {
    entropy_script = &script;
    for (std::size_t i = 0; i < count; ++i) {
      draws.push_back(random_below(limit));
    }
  }).join();
  return draws;
}

TEST(RandomBelow, DrawsAreTheChaCha20KeyStreamOfTheSeed) {
  // Below 2^32 - 1 only the word 0 is redrawn and only the word 2^32 - 1
  // changes (to 0); neither is in these four blocks of the stream, so the
  // draws are the stream itself.
  EntropyScript script(counting_key());
  std::vector<std::uint32_t> draws = fresh_draws(script, 0xffffffff, 64);
  EXPECT_EQ(draws, key_stream(counting_key(), 64));
  // One read of the key, with no flags: from the urandom source, waiting
  // only until it is initialised, so never EAGAIN early at boot.
  EXPECT_EQ(script.asked, std::vector<std::size_t>{32});
  EXPECT_EQ(script.flags, std::vector<unsigned>{0});
}

TEST(RandomBelow, RedrawsTheWordsBelowTwoToTheThirtyTwoModTheLimit) {
  const std::array<unsigned char, 32> key = counting_key();
  const std::uint32_t first = key_stream(key, 1)[0];
  ASSERT_LT(first, 0x80000000u);  // so 2^32 - first leaves it as the bound
  struct Case {
    const char* name;
    std::uint32_t limit;
  };
  for (const Case& c : {
           Case{"one", 1},
           Case{"two", 2},
           Case{"power_of_two", 1024},
           Case{"largest_power_of_two", 0x80000000},
           Case{"three", 3},
           Case{"pause_limit", 3000},
           Case{"half_redrawn", 0x80000001},
           Case{"largest", 0xffffffff},
           // The first word is then exactly the bound, and is kept...
           Case{"first_word_at_the_bound", 0xffffffff - first + 1},
           // ...or one below it, and is redrawn.
           Case{"first_word_below_the_bound", 0xffffffff - first},
       }) {
    SCOPED_TRACE(c.name);
    EntropyScript script(key);
    EXPECT_EQ(fresh_draws(script, c.limit, 40),
              expected_draws(key, c.limit, 40));
  }
  // The last two rows put the first word where they say.
  EXPECT_EQ(expected_draws(key, 0xffffffff - first + 1, 1)[0], first);
  EXPECT_NE(expected_draws(key, 0xffffffff - first, 1)[0], first);
}

TEST(RandomBelow, SeedsFromPartialAndInterruptedReads) {
  // Five bytes, none, an interruption, twenty, another interruption, and the
  // last seven: the key is the bytes in the order they came.
  EntropyScript script(counting_key(), {5, 0, -EINTR, 20, -EINTR, 7});
  std::vector<std::uint32_t> draws = fresh_draws(script, 0xffffffff, 16);
  EXPECT_EQ(draws, key_stream(counting_key(), 16));
  EXPECT_EQ(script.asked, (std::vector<std::size_t>{32, 27, 27, 27, 7, 7}));
  EXPECT_EQ(script.flags, std::vector<unsigned>(6, 0));
}

TEST(RandomBelowDeathTest, AFailureAfterAPartialReadIsFatal) {
  EntropyScript script(counting_key(), {10, -EINTR, -EIO});
  EXPECT_EXIT(fresh_draws(script, 3000, 1), testing::ExitedWithCode(101),
              "src/pacing\\.cpp:[0-9]+:[0-9]+:\nthe random generator failed "
              "to initialise: Input/output error \\(os error 5\\)\n$");
}

// The requests sleep_for makes for `interval` when nanosleep replies by
// `replies`.
std::vector<Request> sleep_requests(PauseInterval interval,
                                    std::vector<SleepReply> replies = {}) {
  SleepScript script{std::move(replies), {}};
  sleep_script = &script;
  sleep_for(interval);
  sleep_script = nullptr;
  return script.requested;
}

TEST(SleepFor, MakesOneRequestForTheWholeOfANonZeroInterval) {
  EXPECT_TRUE(sleep_requests({0, 0}).empty());
  for (const PauseInterval interval : {PauseInterval{0, 1}, PauseInterval{1, 0},
                                       PauseInterval{2, 999999999}}) {
    EXPECT_EQ(sleep_requests(interval),
              (std::vector<Request>{{interval.seconds, interval.nanoseconds}}));
  }
}

TEST(SleepFor, ResumesWithTheTimeLeftAfterEachInterruption) {
  EXPECT_EQ(sleep_requests({1, 500000000},
                           {{EINTR, {0, 700000000}}, {EINTR, {0, 1}}}),
            (std::vector<Request>{{1, 500000000}, {0, 700000000}, {0, 1}}));
}

TEST(SleepForDeathTest, AFailureAfterAnInterruptionIsFatal) {
  EXPECT_EXIT(sleep_requests({0, 5}, {{EINTR, {0, 2}}, {EINVAL, {}}}),
              testing::ExitedWithCode(101),
              "src/pacing\\.cpp:[0-9]+:[0-9]+:\nfailed to sleep: Invalid "
              "argument \\(os error 22\\)\n$");
}

}  // namespace
