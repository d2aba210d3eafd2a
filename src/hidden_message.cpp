/*
 * Turns a payload into text by XORing it with a repeating key, and returns the text only if it is
 * valid UTF-8. The payload and key bytes are constants here, but the decoder takes both as
 * arguments. A failed check ends the run through fatal_error, so callers have no error result to
 * handle.
 */
#include "hidden_message.hpp"

#include "fatal.hpp"
#include "utf8.hpp"

Flag make_flag() {
  return {"Licence",
          {
              0xaa, 0x5c, 0x98, 0x1f, 0x4b, 0x16, 0xaa, 0x70, 0xf6, 0x1f,
              0x29, 0xe3, 0x78, 0xeb, 0x1f, 0x76, 0xe3, 0x76, 0xe9, 0x0a,
              0x23, 0xe3, 0x60, 0xfb, 0x4b, 0x3d, 0xac, 0xf5, 0x1e, 0xff,
              0x3c, 0xaf, 0x76, 0xea, 0x4b, 0x35, 0xb6, 0x63,
          }};
}

const HiddenKey HIDDEN_KEY = {0x5a, 0xc3, 0x17, 0x9e, 0x6b};

HiddenMessage decode_hidden_message(
    std::span<const unsigned char, HIDDEN_MESSAGE_LENGTH> payload,
    std::span<const unsigned char, HIDDEN_KEY_LENGTH> key) {
  HiddenMessage message;
  for (std::size_t j = 0; j < payload.size(); ++j) {
    // Read through a volatile so the optimiser cannot fold the deciphering
    // of the fixed payload into the plaintext: it must never be in the
    // binary.
    volatile unsigned char key_byte = key[j % key.size()];
    // The key wraps around: with five key bytes, payload byte 7 uses key byte 7 % 5 = 2.
    message.push_back(static_cast<char>(payload[j] ^ key_byte));
  }
  Utf8Check check = check_utf8(message.view());
  if (!check.valid) {
    DecimalText position = decimal_text(check.valid_up_to);
    // fatal_error never returns, so error_length is dereferenced below only when it holds a value.
    if (!check.error_length) {
      fatal_error(
          {"the hidden message is not valid UTF-8: an incomplete "
           "sequence starts at byte ",
           position.view()});
    }
    DecimalText length = decimal_text(*check.error_length);
    fatal_error(
        {"the hidden message is not valid UTF-8: an invalid sequence "
         "of ",
         length.view(), " byte(s) at byte ", position.view()});
  }
  return message;
}
