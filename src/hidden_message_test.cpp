#include "hidden_message.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "enciphered.hpp"
#include "utf8.hpp"

namespace {

TEST(DecodeHiddenMessage, UsesKeyByteAtPositionModFive) {
  std::array<unsigned char, HIDDEN_MESSAGE_LENGTH> payload{};
  payload.fill(0x40);
  HiddenKey key = {0x01, 0x02, 0x03, 0x04, 0x05};
  std::string message(decode_hidden_message(payload, key));
  ASSERT_EQ(message.size(), HIDDEN_MESSAGE_LENGTH);
  for (std::size_t j = 0; j < message.size(); ++j) {
    EXPECT_EQ(static_cast<unsigned char>(message[j]),
              0x40 ^ key[j % HIDDEN_KEY_LENGTH])
        << j;
  }
  EXPECT_EQ(message[5], 0x41);   // key byte 0
  EXPECT_EQ(message[37], 0x43);  // key byte 2
}

TEST(DecodeHiddenMessage, NulAndNewlinePassThroughUnchanged) {
  std::array<unsigned char, HIDDEN_MESSAGE_LENGTH> payload{};
  HiddenKey key = {'a', 0x00, '\n', 'b', 'c'};
  std::string message(decode_hidden_message(payload, key));
  EXPECT_EQ(message.substr(0, 5), std::string("a\0\nbc", 5));
}

TEST(DecodeHiddenMessage, RealPayloadIsValidMultiByteText) {
  Flag flag = make_flag();
  EXPECT_EQ(flag.label, "Licence");
  std::string message(decode_hidden_message(flag.payload, HIDDEN_KEY));
  ASSERT_EQ(message.size(), HIDDEN_MESSAGE_LENGTH);
  EXPECT_TRUE(check_utf8(message).valid);
  std::size_t characters = 0;
  for (unsigned char b : message) characters += (b & 0xC0) != 0x80;
  EXPECT_LT(characters, message.size());
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
}

TEST(DecodeHiddenMessage, PlaintextIsNotInTheBuiltProgram) {
  std::ifstream file(RACE_START_BINARY, std::ios::binary);
  ASSERT_TRUE(file) << RACE_START_BINARY;
  std::string binary((std::istreambuf_iterator<char>(file)),
                     std::istreambuf_iterator<char>());
  ASSERT_GT(binary.size(), 1000u);
  Flag flag = make_flag();
  std::string message(decode_hidden_message(flag.payload, HIDDEN_KEY));
  for (std::size_t at = 0; at + 8 <= message.size(); ++at) {
    EXPECT_EQ(binary.find(message.substr(at, 8)), std::string::npos)
        << "bytes " << at << " to " << at + 7 << " of the message";
  }
}

// Deciphers `plain`, padded with 'x' to the message's length, with the real
// key.
void decode(const std::string& plain) {
  (void)decode_hidden_message(enciphered(plain), HIDDEN_KEY);
}

// Deciphered bytes that are not UTF-8 end the run with one report, which
// names the check in src/hidden_message.cpp and the first invalid sequence
// by the bytes before it and its own length in bytes: more than 1 when its
// lead byte starts a sequence that a later byte breaks off. Characters of
// several bytes before it count by their bytes. Bytes that end inside a
// sequence give no length.
TEST(DecodeHiddenMessageDeathTest, ReportsTheFirstInvalidSequence) {
  struct Case {
    const char* name;
    std::string plain;  // padded with 'x' to the message's length
    std::string report;
  };
  const std::string invalid = "an invalid sequence of ";
  const std::string incomplete = "an incomplete sequence starts at byte ";
  const Case cases[] = {
      {"a lone continuation byte", "Lights out\x80",
       invalid + "1 byte\\(s\\) at byte 10"},
      {"lead byte broken off at once", "Pit\xe2!",
       invalid + "1 byte\\(s\\) at byte 3"},
      {"broken off after two bytes", "Pit\xe2\x82!",
       invalid + "2 byte\\(s\\) at byte 3"},
      {"broken off after three bytes", "Pit\xf0\x9f\x8f!",
       invalid + "3 byte\\(s\\) at byte 3"},
      {"after characters of two and three bytes",
       "\xc3\xa9\xe2\x82\xac\xe2\x82!", invalid + "2 byte\\(s\\) at byte 5"},
      {"a surrogate's second byte", "ab\xed\xa0\x80",
       invalid + "1 byte\\(s\\) at byte 2"},
      {"an overlong lead", "abcd\xc0\x80", invalid + "1 byte\\(s\\) at byte 4"},
      {"only the first of two", "go\xe2\x82!\x80",
       invalid + "2 byte\\(s\\) at byte 2"},
      {"the last byte", std::string(37, 'x') + "\x80",
       invalid + "1 byte\\(s\\) at byte 37"},
      {"unfinished at the end", std::string(36, 'z') + "\xe2\x82",
       incomplete + "36"},
      {"unfinished after characters of several bytes",
       std::string(33, 'z') + "\xc3\xa9\xf0\x9f\x8f", incomplete + "35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(decode(c.plain), testing::ExitedWithCode(101),
                "src/hidden_message\\.cpp:[0-9]+:[0-9]+:\nthe hidden message "
                "is not valid UTF-8: " +
                    c.report + "\n$");
  }
}

}  // namespace
