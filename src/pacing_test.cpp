#include "pacing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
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
  struct sigaction action = {};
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

// Bytes read four at a time as little-endian words, as ChaCha20 reads its
// key and writes its key stream.
template <std::size_t N>
std::array<std::uint32_t, N / 4> little_endian_words(
    const std::array<unsigned char, N>& bytes) {
  std::array<std::uint32_t, N / 4> words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = std::uint32_t{bytes[4 * i]} |
               std::uint32_t{bytes[4 * i + 1]} << 8 |
               std::uint32_t{bytes[4 * i + 2]} << 16 |
               std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  return words;
}

// libsodium's ChaCha20 (the IETF variant of RFC 8439): the key stream of
// `key` and `nonce` from block `counter` on, `Words` words of it.
template <std::size_t Words>
std::array<std::uint32_t, Words> sodium_key_stream(
    const std::array<unsigned char, 32>& key,
    const std::array<unsigned char, 12>& nonce, std::uint32_t counter) {
  std::array<unsigned char, 4 * Words> bytes{};
  crypto_stream_chacha20_ietf_xor_ic(bytes.data(), bytes.data(), bytes.size(),
                                     nonce.data(), counter, key.data());
  return little_endian_words(bytes);
}

// RFC 8439, section 2.3.2: key bytes 00 to 1f, block counter 1, nonce
// 00:00:00:09:00:00:00:4a:00:00:00:00.
TEST(ChaCha20Block, GivesTheKnownAnswer) {
  const std::array<unsigned char, 12> nonce = {0, 0,    0, 0x09, 0, 0,
                                               0, 0x4a, 0, 0,    0, 0};
  const std::array<std::uint32_t, 16> published = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha20_block(little_endian_words(counting_key()), 1,
                           little_endian_words(nonce)),
            published);
  EXPECT_EQ((sodium_key_stream<16>(counting_key(), nonce, 1)), published);

  // With every word of the key, the counter and the nonce set, the block is
  // still libsodium's.
  std::array<unsigned char, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>(0xa0 + i);
  }
  const std::array<unsigned char, 12> full_nonce = {1, 2, 3, 4,  5,  6,
                                                    7, 8, 9, 10, 11, 12};
  EXPECT_EQ(chacha20_block(little_endian_words(key), 0x89abcdef,
                           little_endian_words(full_nonce)),
            (sodium_key_stream<16>(key, full_nonce, 0x89abcdef)));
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
  // Four blocks, from counter 0 with a zero nonce. Below 2^32 - 1 only the
  // word 0 is skipped and only the word 2^32 - 1 changes (to 0); neither is
  // in these words, so the draws are the stream itself.
  const std::array<std::uint32_t, 64> stream =
      sodium_key_stream<64>(counting_key(), {}, 0);
  ASSERT_EQ(std::count(stream.begin(), stream.end(), 0u), 0);
  ASSERT_EQ(std::count(stream.begin(), stream.end(), 0xffffffffu), 0);
  EntropyScript script(counting_key());
  EXPECT_EQ(fresh_draws(script, 0xffffffff, 64),
            std::vector<std::uint32_t>(stream.begin(), stream.end()));
  // One read of the key, with no flags: from the urandom source, waiting
  // only until it is initialised, so never EAGAIN early at boot.
  EXPECT_EQ(script.asked, std::vector<std::size_t>{32});
  EXPECT_EQ(script.flags, std::vector<unsigned>{0});
}

// Below 0xC0000000, three quarters of 2^32, a plain remainder of a 32-bit
// draw would land in the lowest third of the range half of the time instead
// of a third of it: the top quarter of the draws folds onto it.
TEST(RandomBelow, HasNoModuloBias) {
  constexpr std::uint32_t limit = 0xC0000000;
  constexpr int draws = 30000;
  int lowest_third = 0;
  for (int i = 0; i < draws; ++i) {
    const std::uint32_t draw = random_below(limit);
    ASSERT_LT(draw, limit);
    lowest_third += draw < limit / 3;
  }
  // 10000 expected, with a standard deviation of 82; a plain remainder
  // gives 15000.
  EXPECT_NEAR(lowest_third, draws / 3, 600);
}

TEST(RandomBelow, StaysBelowEveryLimit) {
  for (const std::uint32_t limit :
       {1u, 2u, 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu}) {
    SCOPED_TRACE(limit);
    for (int i = 0; i < 1000; ++i) ASSERT_LT(random_below(limit), limit);
  }
}

TEST(RandomBelow, SeedsFromPartialAndInterruptedReads) {
  // Five bytes, none, an interruption, twenty, another interruption, and the
  // last seven: the key is the bytes in the order they came, as one read of
  // the whole key gives it.
  EntropyScript whole(counting_key());
  const std::vector<std::uint32_t> expected = fresh_draws(whole, 3000, 16);
  EntropyScript pieces(counting_key(), {5, 0, -EINTR, 20, -EINTR, 7});
  EXPECT_EQ(fresh_draws(pieces, 3000, 16), expected);
  EXPECT_EQ(pieces.asked, (std::vector<std::size_t>{32, 27, 27, 27, 7, 7}));
  EXPECT_EQ(pieces.flags, std::vector<unsigned>(6, 0));
  // The last byte of the key matters: another gives other draws.
  std::array<unsigned char, 32> other_key = counting_key();
  other_key.back() ^= 1;
  EntropyScript other(other_key, {5, 0, -EINTR, 20, -EINTR, 7});
  EXPECT_NE(fresh_draws(other, 3000, 16), expected);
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
  // However often a pause is interrupted, as by a signal every few
  // milliseconds, it goes on with what is left until none is.
  std::vector<SleepReply> replies;
  std::vector<Request> expected = {{2, 999000000}};
  for (long left = 2900; left > 0; left -= 100) {
    replies.push_back({EINTR, {left / 1000, left % 1000 * 1000000}});
    expected.push_back({left / 1000, left % 1000 * 1000000});
  }
  EXPECT_EQ(sleep_requests({2, 999000000}, replies), expected);
}

TEST(SleepForDeathTest, AFailureAfterAnInterruptionIsFatal) {
  EXPECT_EXIT(sleep_requests({0, 5}, {{EINTR, {0, 2}}, {EINVAL, {}}}),
              testing::ExitedWithCode(101),
              "src/pacing\\.cpp:[0-9]+:[0-9]+:\nfailed to sleep: Invalid "
              "argument \\(os error 22\\)\n$");
}

}  // namespace
