// The hidden message: an enciphered record and the key that reveals it.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "fixed_text.hpp"

inline constexpr std::size_t HIDDEN_MESSAGE_LENGTH = 38;
inline constexpr std::size_t HIDDEN_KEY_LENGTH = 5;

struct Flag {
  FixedText<7> label;  // "Licence"; never read after it is set
  std::array<unsigned char, HIDDEN_MESSAGE_LENGTH> payload;
};

using HiddenKey = std::array<unsigned char, HIDDEN_KEY_LENGTH>;

// The deciphered message: as many bytes as the payload.
using HiddenMessage = FixedText<HIDDEN_MESSAGE_LENGTH>;

// The record as a run builds it.
Flag make_flag();

// The key that deciphers the record's payload.
extern const HiddenKey HIDDEN_KEY;

// XORs the payload with the key repeated along it. Returns the text when it
// is valid UTF-8; otherwise the run ends with a fatal error that gives the
// position and length of the first invalid sequence.
HiddenMessage decode_hidden_message(
    std::span<const unsigned char, HIDDEN_MESSAGE_LENGTH> payload,
    std::span<const unsigned char, HIDDEN_KEY_LENGTH> key);
