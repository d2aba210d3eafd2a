/*
 * Tests check_utf8 in two ways: against a table of hand-written sequences with exact expected
 * results, and against the decoder behind iconv. The table sits at the edges of each sequence
 * length and covers stray, overlong, surrogate and cut-short input. It runs once against its own
 * expectations and once through the comparison, so a wrong expectation shows up too. Random bytes
 * and damaged copies of valid text then go through that comparison, which covers the verdict and
 * the valid prefix but not error_length.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::size_t valid_up_to;
  std::optional<std::size_t> error_length;
};

using std::nullopt;

// Some literals are split because a hex escape takes every hex digit that follows: "\x80" directly
// before "abc" would be read as one escape. As an example of the expected values, in "a\xe2\x82"
// "b" the check passes 'a', accepts 82 as second byte and stops at 'b', giving valid_up_to 1 and
// error_length 2.
const Utf8Case CASES[] = {
    {"empty", "", true, 0, nullopt},
    {"ascii", "Lights out", true, 10, nullopt},
    {"nul_and_newline", std::string("a\0b\nc", 5), true, 5, nullopt},
    {"all_ascii_controls", "\x01\x1f\x7f", true, 3, nullopt},
    {"largest_two_byte", "\xdf\xbf", true, 2, nullopt},
    {"largest_three_byte", "\xef\xbf\xbf", true, 3, nullopt},
    {"largest_four_byte", "\xf4\x8f\xbf\xbf", true, 4, nullopt},
    {"before_surrogates", "\xed\x9f\xbf", true, 3, nullopt},
    {"after_surrogates", "\xee\x80\x80", true, 3, nullopt},
    {"smallest_non_overlong_3", "\xe0\xa0\x80", true, 3, nullopt},
    {"smallest_non_overlong_4", "\xf0\x90\x80\x80", true, 4, nullopt},
    {"flag_emoji", "\xf0\x9f\x8f\x81", true, 4, nullopt},

    {"stray_continuation_start",
     "\x80"
     "abc",
     false, 0, 1},
    {"stray_continuation_middle",
     "ab\xbf"
     "c",
     false, 2, 1},
    {"stray_continuation_end", "abc\x80", false, 3, 1},
    {"continuation_after_complete", "\xc3\xa9\xa9", false, 2, 1},
    {"overlong_lead_c0", "\xc0\x80", false, 0, 1},
    {"overlong_lead_c1", "x\xc1\xbf", false, 1, 1},
    {"overlong_three_byte", "\xe0\x9f\xbf", false, 0, 1},
    {"overlong_four_byte", "\xf0\x8f\xbf\xbf", false, 0, 1},
    {"smallest_surrogate", "\xed\xa0\x80", false, 0, 1},
    {"largest_surrogate_middle",
     "ab\xed\xbf\xbf"
     "cd",
     false, 2, 1},
    {"above_max_f4_90", "\xf4\x90\x80\x80", false, 0, 1},
    {"lead_f5", "\xf5\x80\x80\x80", false, 0, 1},
    {"lead_ff_end", "ok\xff", false, 2, 1},
    {"two_byte_bad_second",
     "\xc3"
     "a",
     false, 0, 1},
    {"three_byte_bad_third",
     "a\xe2\x82"
     "b",
     false, 1, 2},
    {"four_byte_bad_fourth",
     "\xf0\x9f\x8f"
     "x",
     false, 0, 3},
    {"four_byte_bad_third",
     "\xf0\x9f"
     "x",
     false, 0, 2},
    {"cut_short_two", "ab\xc3", false, 2, nullopt},
    {"cut_short_three", "\xe2\x82", false, 0, nullopt},
    {"cut_short_four", "xyz\xf0\x9f\x8f", false, 3, nullopt},
    {"cut_short_lead_only_end", "\xf4", false, 0, nullopt},
};

TEST(CheckUtf8, TableOfSequences) {
  for (const Utf8Case& c : CASES) {
    Utf8Check check = check_utf8(c.bytes);
    EXPECT_EQ(check.valid, c.valid) << c.name;
    EXPECT_EQ(check.valid_up_to, c.valid_up_to) << c.name;
    EXPECT_EQ(check.error_length, c.error_length) << c.name;
  }
}

// glibc's own decoder, as an independent judge: whether the bytes are valid
// and, when not, how many bytes come before the first bad sequence.
struct OracleVerdict {
  bool valid;
  std::size_t valid_up_to;
};

OracleVerdict iconv_verdict(iconv_t converter, const std::string& bytes) {
  // The converter is shared by many calls, so it goes back to its initial state before each input.
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  std::string input = bytes;
  char* in = input.data();
  std::size_t in_left = input.size();
  // A UTF-8 byte yields at most one four-byte UTF-32 unit, so the output cannot run out of room
  // and a result of -1 speaks of the input alone.
  std::vector<char> output(4 * input.size() + 4);
  char* out = output.data();
  std::size_t out_left = output.size();
  std::size_t result = iconv(converter, &in, &in_left, &out, &out_left);
  // On failure iconv leaves `in` at the start of the bad or unfinished sequence, so the distance
  // is the valid prefix.
  return {result != static_cast<std::size_t>(-1),
          static_cast<std::size_t>(in - input.data())};
}

void expect_agreement(iconv_t converter, const std::string& bytes) {
  OracleVerdict oracle = iconv_verdict(converter, bytes);
  Utf8Check check = check_utf8(bytes);
  std::string hex;
  for (unsigned char b : bytes)
    hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15],
        hex += ' ';
  ASSERT_EQ(check.valid, oracle.valid) << hex;
  ASSERT_EQ(check.valid_up_to, oracle.valid_up_to) << hex;
}

class CheckUtf8AgainstIconv : public testing::Test {
 protected:
  void SetUp() override {
    converter_ = iconv_open("UTF-32LE", "UTF-8");
    ASSERT_NE(converter_, reinterpret_cast<iconv_t>(-1));
  }
  void TearDown() override { iconv_close(converter_); }
  iconv_t converter_{};
  // The fixed seed, renewed with the fixture for each test, makes a failing input come up again on
  // the next run.
  std::mt19937 random_{20261216};
};

TEST_F(CheckUtf8AgainstIconv, TableCases) {
  for (const Utf8Case& c : CASES) expect_agreement(converter_, c.bytes);
}

TEST_F(CheckUtf8AgainstIconv, RandomBytes) {
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 100000; ++i) {
    std::string bytes(static_cast<std::size_t>(length(random_)), '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random_));
    expect_agreement(converter_, bytes);
  }
}

TEST_F(CheckUtf8AgainstIconv, MutatedValidText) {
  const std::string base =
      "\xf0\x9f\x8f\x81 Lights out \xe2\x80\x94 caf\xc3\xa9 \xf4\x8f\xbf\xbf";
  std::uniform_int_distribution<std::size_t> position(0, base.size() - 1);
  std::uniform_int_distribution<int> byte(0x7f, 0xff);
  std::uniform_int_distribution<int> edits(1, 3);
  for (int i = 0; i < 100000; ++i) {
    std::string bytes = base;
    for (int e = edits(random_); e > 0; --e) {
      // Positions are drawn for the full base, and earlier edits may have shortened the text,
      // hence the remainder: at 10 bytes left, a draw of 25 gives 5.
      std::size_t at = position(random_) % bytes.size();
      switch (random_() % 3) {
        case 0: bytes[at] = static_cast<char>(byte(random_)); break;
        case 1: bytes.erase(at, 1); break;
        default: bytes.resize(at); break;
      }
      // A cut at position 0 empties the text, and another edit would then divide by zero; the
      // empty text is still compared.
      if (bytes.empty()) break;
    }
    expect_agreement(converter_, bytes);
  }
}

}  // namespace
