// Strict UTF-8 validation over bytes (RFC 3629), with no locale involved.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// Where validation stopped. `valid_up_to` is the number of valid bytes before
// the first invalid sequence (the whole input when it is valid). `error_length`
// is that sequence's length in bytes (1 to 3): 1 when its first byte can start
// no sequence, otherwise the bytes up to the first one that cannot continue it.
// It is empty when the input is valid or ends inside an unfinished sequence.
struct Utf8Check {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_length;
  bool valid;
};

Utf8Check check_utf8(std::span<const unsigned char> bytes);

inline Utf8Check check_utf8(std::string_view text) {
  return check_utf8(std::span(
      reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}
