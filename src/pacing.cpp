#include "pacing.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "fatal.hpp"

namespace {

std::uint32_t rotate(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c,
                   int d) {
  x[a] += x[b];
  x[d] = rotate(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotate(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotate(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotate(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha20_block(
    const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
    const std::array<std::uint32_t, 3>& nonce) {
  std::array<std::uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32,
                                         0x6b206574};
  for (std::size_t i = 0; i < 8; ++i) state[4 + i] = key[i];
  state[12] = counter;
  for (std::size_t i = 0; i < 3; ++i) state[13 + i] = nonce[i];
  std::array<std::uint32_t, 16> x = state;
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) x[i] += state[i];
  return x;
}

namespace {

// The key stream of a key from the kernel, used as a random generator:
// every block gives sixteen 32-bit words. The nonce stays zero; its first
// word carries the block counter past 2^32 blocks.
class ChaCha20 {
 public:
  void seed(const std::array<std::uint32_t, 8>& key) {
    key_ = key;
    counter_ = 0;
    nonce_ = {0, 0, 0};
    used_ = block_.size();
  }

  std::uint32_t next() {
    if (used_ == block_.size()) refill();
    return block_[used_++];
  }

 private:
  void refill() {
    block_ = chacha20_block(key_, counter_, nonce_);
    if (++counter_ == 0) ++nonce_[0];
    used_ = 0;
  }

  std::array<std::uint32_t, 8> key_;
  std::uint32_t counter_;
  std::array<std::uint32_t, 3> nonce_;
  std::array<std::uint32_t, 16> block_;
  std::size_t used_;
};

struct ThreadGenerator {
  bool seeded;
  ChaCha20 chacha;
};

// Plain data, so the per-thread slot needs no constructor call.
thread_local ThreadGenerator thread_generator;

void seed_from_kernel(ChaCha20& chacha) {
  std::array<unsigned char, 32> bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal_os_error("the random generator failed to initialise", errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  // The key's words are its bytes read little-endian, as ChaCha20 defines
  // them: the same bytes give the same draws on every machine, big-endian
  // ones included.
  std::array<std::uint32_t, 8> key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = std::uint32_t{bytes[4 * i]} |
             std::uint32_t{bytes[4 * i + 1]} << 8 |
             std::uint32_t{bytes[4 * i + 2]} << 16 |
             std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  chacha.seed(key);
  std::memset(bytes.data(), 0, bytes.size());
  std::memset(key.data(), 0, sizeof key);
}

}  // namespace

std::uint32_t random_below(std::uint32_t limit) {
  ThreadGenerator& generator = thread_generator;
  if (!generator.seeded) {
    seed_from_kernel(generator.chacha);
    generator.seeded = true;
  }
  // Draws below 2^32 mod `limit` are redrawn: the draws kept span a whole
  // number of `limit`s, so every remainder is equally likely.
  std::uint32_t bound = static_cast<std::uint32_t>(-limit) % limit;
  for (;;) {
    std::uint32_t draw = generator.chacha.next();
    if (draw >= bound) return draw % limit;
  }
}

void sleep_for(PauseInterval interval) {
  if (interval.seconds == 0 && interval.nanoseconds == 0) return;
  timespec request{interval.seconds, interval.nanoseconds};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0) {
    if (errno != EINTR) fatal_os_error("failed to sleep", errno);
    // A signal handler ran: sleep the time the kernel says is left.
    request = remaining;
  }
}
