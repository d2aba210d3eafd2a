#include "utf8.hpp"

namespace {

// The number of bytes of a sequence that starts with `lead`, a byte of 0x80
// or above (ASCII is taken one byte at a time before this is asked), or 0
// when the byte cannot start one (a continuation byte, an overlong lead
// C0/C1, or a lead above U+10FFFF).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// The range the second byte must fall in. Narrower ranges after E0, ED, F0
// and F4 exclude overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_fits(unsigned char lead, unsigned char byte) {
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  return byte >= low && byte <= high;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Utf8Check check_utf8(std::span<const unsigned char> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = sequence_length(lead);
    if (length == 0) return {i, 1, false};
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == bytes.size()) return {i, std::nullopt, false};
      unsigned char byte = bytes[i + k];
      bool fits = k == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
      if (!fits) return {i, k, false};
    }
    i += length;
  }
  return {i, std::nullopt, true};
}
