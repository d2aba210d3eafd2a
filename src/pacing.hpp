// The random pauses between status lines: a per-thread generator seeded from
// the kernel's entropy source, and a sleep that signals cannot shorten.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

// A uniform draw over [0, limit), without modulo bias. The calling thread's
// generator is seeded by getrandom(2) on its first use; a failure to seed is
// fatal.
std::uint32_t random_below(std::uint32_t limit);

// ChaCha20's block function (RFC 8439, section 2.3): the sixteen words of
// key stream for a key, a block counter and a nonce. random_below's draws
// are the words of its key's stream, nonce zero, counter from zero, in order;
// a draw that would bias the result is skipped.
std::array<std::uint32_t, 16> chacha20_block(
    const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
    const std::array<std::uint32_t, 3>& nonce);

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
