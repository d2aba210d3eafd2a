// Fuzzes check_utf8 against glibc's iconv decoder (UTF-8 to UTF-32LE): both
// must agree on whether the bytes are valid and, when not, on how many bytes
// come before the first bad or unfinished sequence.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "utf8.hpp"

namespace {

struct Verdict {
  bool valid;
  std::size_t valid_up_to;  // bytes consumed before the error
  int error;                // errno when not valid: EILSEQ or EINVAL
};

iconv_t converter() {
  static iconv_t c = [] {
    iconv_t opened = iconv_open("UTF-32LE", "UTF-8");
    if (opened == reinterpret_cast<iconv_t>(-1)) std::abort();
    return opened;
  }();
  return c;
}

Verdict iconv_verdict(std::span<const unsigned char> bytes) {
  iconv_t c = converter();
  iconv(c, nullptr, nullptr, nullptr, nullptr);
  // One spare byte keeps the buffer non-null for an empty input: a null
  // input pointer would ask iconv for a reset instead.
  std::vector<char> input(bytes.size() + 1);
  std::copy(bytes.begin(), bytes.end(), input.begin());
  std::vector<char> output(4 * bytes.size() + 4);
  char* in = input.data();
  std::size_t in_left = bytes.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  errno = 0;
  std::size_t result = iconv(c, &in, &in_left, &out, &out_left);
  int error = errno;
  bool valid = result != static_cast<std::size_t>(-1);
  // The output has room for every input byte, so running out of it would
  // mean a broken oracle, not a finding.
  if (!valid && error != EILSEQ && error != EINVAL) std::abort();
  return {valid, static_cast<std::size_t>(in - input.data()), error};
}

// Whether `prefix` (one to four bytes) begins a valid sequence of two to
// four bytes, as judged by iconv on a completed sequence: the second byte
// tried from values that fit every lead's narrowest range, the rest 0x80.
bool starts_sequence(std::span<const unsigned char> prefix) {
  static constexpr unsigned char SECOND[] = {0x80, 0x8F, 0x90,
                                             0x9F, 0xA0, 0xBF};
  for (std::size_t length = prefix.size() < 2 ? 2 : prefix.size(); length <= 4;
       ++length) {
    for (unsigned char second : SECOND) {
      unsigned char sequence[4] = {0, second, 0x80, 0x80};
      std::copy(prefix.begin(), prefix.end(), sequence);
      Verdict verdict = iconv_verdict({sequence, length});
      if (verdict.valid && verdict.valid_up_to == length) return true;
      if (prefix.size() >= 2) break;  // the second byte is given
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::span<const unsigned char> bytes(data, size);
  Utf8Check check = check_utf8(bytes);
  Verdict oracle = iconv_verdict(bytes);

  FUZZ_CHECK(check.valid == oracle.valid);
  FUZZ_CHECK(check.valid_up_to == oracle.valid_up_to);

  FUZZ_CHECK(check.valid_up_to <= size);
  if (check.valid) {
    FUZZ_CHECK(check.valid_up_to == size);
    FUZZ_CHECK(!check.error_length);
    return 0;
  }
  // The bytes before the stop are valid on their own.
  FUZZ_CHECK(check_utf8(bytes.first(check.valid_up_to)).valid);

  // How many bytes from the stop iconv takes for the start of a sequence.
  std::span<const unsigned char> rest = bytes.subspan(check.valid_up_to);
  std::size_t started = 0;
  while (started < 4 && started < rest.size() &&
         starts_sequence(rest.first(started + 1))) {
    ++started;
  }
  if (check.error_length) {
    // The byte after them is there and cannot continue them; a first byte
    // that starts nothing is an error of one byte.
    FUZZ_CHECK(*check.error_length >= 1 && *check.error_length <= 3);
    FUZZ_CHECK(*check.error_length <= rest.size());
    FUZZ_CHECK(started < rest.size());
    FUZZ_CHECK(*check.error_length == (started == 0 ? 1 : started));
    if (*check.error_length >= 2) {
      // Alone they are an unfinished sequence to iconv.
      Verdict start = iconv_verdict(rest.first(*check.error_length));
      FUZZ_CHECK(!start.valid && start.valid_up_to == 0 &&
                 start.error == EINVAL);
    }
  } else {
    // An unfinished sequence at the end: one to three bytes that start a
    // sequence, and that iconv takes for an unfinished one too.
    FUZZ_CHECK(rest.size() >= 1 && rest.size() <= 3);
    FUZZ_CHECK(started == rest.size());
    FUZZ_CHECK(oracle.error == EINVAL);
  }
  return 0;
}
