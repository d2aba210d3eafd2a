// Test support: payloads that the program's key deciphers to a chosen text.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "hidden_message.hpp"

// Payload bytes that decode, with the real key, to `plain`, padded with 'x'
// to the message's length.
inline std::array<unsigned char, HIDDEN_MESSAGE_LENGTH> enciphered(
    const std::string& plain) {
  std::array<unsigned char, HIDDEN_MESSAGE_LENGTH> payload{};
  for (std::size_t j = 0; j < payload.size(); ++j) {
    const unsigned char byte =
        j < plain.size() ? static_cast<unsigned char>(plain[j]) : 'x';
    payload[j] = byte ^ HIDDEN_KEY[j % HIDDEN_KEY_LENGTH];
  }
  return payload;
}
