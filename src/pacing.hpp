// The random pauses between status lines: a per-thread generator seeded from
// the kernel's entropy source, and a sleep that signals cannot shorten.
#pragma once

#include <cstdint>
#include <ctime>

// A uniform draw over [0, limit), without modulo bias. The calling thread's
// generator is seeded by getrandom(2) on its first use; a failure to seed is
// fatal.
std::uint32_t random_below(std::uint32_t limit);

struct PauseInterval {
  std::time_t seconds;
  long nanoseconds;
};

constexpr PauseInterval split_pause(std::uint32_t ms) {
  return {static_cast<std::time_t>(ms / 1000),
          static_cast<long>(ms % 1000) * 1000000L};
}

// Sleeps for the interval, resuming with the remaining time after each
// interruption by a signal handler. A zero interval makes no call. Any other
// sleep failure is fatal.
void sleep_for(PauseInterval interval);
