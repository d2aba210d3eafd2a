/*
 * Pins down the edges of FixedText: the exact fit, one byte past it, and what is left after a
 * refusal. The two ways of refusing differ, as assign empties the text while append and push_back
 * leave it as it was. Copies, literals and comparisons are checked to go by the current length,
 * not by what the buffer holds.
 */
#include "fixed_text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

namespace {

using namespace std::string_view_literals;

TEST(FixedText, AssignFitsUpToTheCapacityAndEmptiesWhenItDoesNot) {
  FixedText<4> text;
  EXPECT_TRUE(text.assign("abcd"));
  EXPECT_EQ(text.view(), "abcd");
  // A shorter text replaces the whole of a longer one.
  EXPECT_TRUE(text.assign("xy"));
  EXPECT_EQ(text.view(), "xy");
  // The length is reset before the size check, so the refusal also loses the "xy" held until then.
  EXPECT_FALSE(text.assign("abcde"));
  EXPECT_EQ(text.view(), "");
  EXPECT_EQ(text.size(), 0u);
}

TEST(FixedText, AppendFillsToTheCapacityAndKeepsTheTextWhenItDoesNot) {
  FixedText<5> text;
  EXPECT_TRUE(text.append("ab"));
  EXPECT_TRUE(text.append(""));
  // The 4 new bytes are compared with the 5 - 2 = 3 still free before any is copied, so no part of
  // them is added.
  EXPECT_FALSE(text.append("cdef"));  // six bytes: one past
  EXPECT_EQ(text.view(), "ab");
  EXPECT_TRUE(text.append("cde"));  // five: the exact fit
  EXPECT_EQ(text.view(), "abcde");
  EXPECT_EQ(text.size(), 5u);
  EXPECT_FALSE(text.append("f"));
  EXPECT_FALSE(text.push_back('f'));
  EXPECT_EQ(text.view(), "abcde");
}

TEST(FixedText, PushBackAddsOneByteAndClearEmpties) {
  FixedText<2> text;
  // A zero byte is ordinary text, since the length is stored separately; the sv literal below is
  // needed because a plain one would end at that byte.
  EXPECT_TRUE(text.push_back('\0'));
  EXPECT_TRUE(text.push_back('z'));
  EXPECT_EQ(text.view(), "\0z"sv);
  text.clear();
  EXPECT_EQ(text.view(), "");
  EXPECT_TRUE(text.push_back('q'));
  EXPECT_EQ(text.view(), "q");
}

TEST(FixedText, CopiesHoldTheSameTextIndependently) {
  FixedText<8> original("Lights");
  FixedText<8> copy(original);
  EXPECT_EQ(copy.view(), "Lights");
  original.append("!");
  EXPECT_EQ(copy.view(), "Lights");

  FixedText<8> assigned("a longer");
  assigned = original;
  EXPECT_EQ(assigned.view(), "Lights!");
  FixedText<8>& same = assigned;
  // Both sides are one object, which operator= must leave alone.
  assigned = same;
  EXPECT_EQ(assigned.view(), "Lights!");
}

TEST(FixedText, LiteralGivesItsCharactersWithoutTheTerminator) {
  FixedText<7> label("Licence");
  EXPECT_EQ(label.size(), 7u);
  EXPECT_EQ(label.view(), "Licence");
  EXPECT_EQ(FixedText<7>("").size(), 0u);
  // A literal one byte longer than the capacity is refused when compiling.
  static_assert(std::is_constructible_v<FixedText<7>, const char(&)[8]>);
  static_assert(!std::is_constructible_v<FixedText<7>, const char(&)[9]>);
}

TEST(FixedText, ComparesByTheBytesInUse) {
  FixedText<8> text("abc");
  EXPECT_TRUE(text == "abc");
  EXPECT_FALSE(text == "ab");
  EXPECT_FALSE(text == "abcd");
  EXPECT_TRUE(text == "abc"sv);
  EXPECT_FALSE(text == "abd"sv);
  EXPECT_TRUE(text == FixedText<8>("abc"));
  EXPECT_FALSE(text == FixedText<8>("abc "));
  EXPECT_FALSE(text == FixedText<8>("abd"));
  // C++20 derives != from the == overloads.
  EXPECT_FALSE(text != FixedText<8>("abc"));
  EXPECT_TRUE(text != "abx");
  // A text that was longer and was cut back compares by its current bytes.
  FixedText<8> cut("abcdef");
  // The old "def" stays in the buffer beyond the new length of 3.
  cut.assign("abc");
  EXPECT_TRUE(cut == text);
  std::string_view viewed = text;
  EXPECT_EQ(viewed, "abc");
}

}  // namespace
