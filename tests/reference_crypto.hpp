// Test support: plain reference implementations that end-to-end tests work
// out expectations with, independently of the program's code: the ChaCha20
// block function (RFC 8439) and SHA-256 (FIPS 180-4). Each is checked against
// its published test vector in e2e_test.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline std::uint32_t rotate_left(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// The sixteen output words of the ChaCha20 block function for a key of
// eight words, a block counter and a nonce of three words.
inline std::array<std::uint32_t, 16> chacha20_block(
    const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
    const std::array<std::uint32_t, 3>& nonce) {
  std::array<std::uint32_t, 16> initial = {0x61707865, 0x3320646e, 0x79622d32,
                                           0x6b206574};
  for (int i = 0; i < 8; ++i) initial[4 + i] = key[i];
  initial[12] = counter;
  for (int i = 0; i < 3; ++i) initial[13 + i] = nonce[i];
  std::array<std::uint32_t, 16> x = initial;
  // Columns, then diagonals, ten times over.
  static constexpr int rounds[8][4] = {
      {0, 4, 8, 12},  {1, 5, 9, 13},  {2, 6, 10, 14}, {3, 7, 11, 15},
      {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13},  {3, 4, 9, 14}};
  for (int double_round = 0; double_round < 10; ++double_round) {
    for (const auto& [a, b, c, d] : rounds) {
      x[a] += x[b];
      x[d] = rotate_left(x[d] ^ x[a], 16);
      x[c] += x[d];
      x[b] = rotate_left(x[b] ^ x[c], 12);
      x[a] += x[b];
      x[d] = rotate_left(x[d] ^ x[a], 8);
      x[c] += x[d];
      x[b] = rotate_left(x[b] ^ x[c], 7);
    }
  }
  for (int i = 0; i < 16; ++i) x[i] += initial[i];
  return x;
}

// The SHA-256 digest of `bytes`, in lower-case hexadecimal.
inline std::string sha256_hex(std::string_view bytes) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
      0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
      0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
      0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
      0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
      0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
      0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
      0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                    0xa54ff53a, 0x510e527f, 0x9b05688c,
                                    0x1f83d9ab, 0x5be0cd19};
  // The message, a 1 bit, zeros up to 56 bytes mod 64, the bit length.
  std::vector<unsigned char> padded(bytes.begin(), bytes.end());
  padded.push_back(0x80);
  while (padded.size() % 64 != 56) padded.push_back(0);
  const std::uint64_t bits = std::uint64_t{bytes.size()} * 8;
  for (int shift = 56; shift >= 0; shift -= 8) {
    padded.push_back(static_cast<unsigned char>(bits >> shift));
  }
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      const unsigned char* p = &padded[block + 4 * static_cast<unsigned>(i)];
      w[i] = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
             std::uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotate_left(w[i - 15], 25) ^
                               rotate_left(w[i - 15], 14) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotate_left(w[i - 2], 15) ^
                               rotate_left(w[i - 2], 13) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = h;  // a to h
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 =
          rotate_left(v[4], 26) ^ rotate_left(v[4], 21) ^ rotate_left(v[4], 7);
      const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + choice + k[i] + w[i];
      const std::uint32_t s0 =
          rotate_left(v[0], 30) ^ rotate_left(v[0], 19) ^ rotate_left(v[0], 10);
      const std::uint32_t majority =
          (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      for (int j = 7; j > 0; --j) v[j] = v[j - 1];
      v[4] += t1;
      v[0] = t1 + s0 + majority;
    }
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string hex;
  for (std::uint32_t word : h) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}
