// Owned texts of bounded size, held inline: a line, a group path, a mount
// point. The program keeps its texts here instead of on the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

template <std::size_t Capacity>
class FixedText {
 public:
  static constexpr std::size_t CAPACITY = Capacity;

  constexpr FixedText() = default;
  // Copies move only the bytes in use, not the whole buffer.
  constexpr FixedText(const FixedText& other) { assign(other.view()); }
  constexpr FixedText& operator=(const FixedText& other) {
    if (this != &other) assign(other.view());
    return *this;
  }

  // A string literal; one that does not fit does not compile. (Debian 12's
  // clang-format and Debian 13's lay out a requires clause differently, so
  // this one keeps its layout by hand.)
  // clang-format off
  template <std::size_t N>
    requires(N - 1 <= Capacity)
  constexpr FixedText(const char (&literal)[N]) {
    assign({literal, N - 1});
  }
  // clang-format on

  // Replaces the text; false, with the text emptied, when it does not fit.
  constexpr bool assign(std::string_view text) {
    length_ = 0;
    return append(text);
  }

  // Adds to the end; false, with the text unchanged, when it does not fit.
  constexpr bool append(std::string_view text) {
    if (text.size() > Capacity - length_) return false;
    std::copy_n(text.data(), text.size(), bytes_.data() + length_);
    length_ += text.size();
    return true;
  }

  constexpr bool push_back(char c) { return append({&c, 1}); }
  constexpr void clear() { length_ = 0; }

  constexpr std::string_view view() const { return {bytes_.data(), length_}; }
  constexpr operator std::string_view() const { return view(); }
  constexpr std::size_t size() const { return length_; }

  friend constexpr bool operator==(const FixedText& a, std::string_view b) {
    return a.view() == b;
  }
  friend constexpr bool operator==(const FixedText& a, const FixedText& b) {
    return a.view() == b.view();
  }
  template <std::size_t N>
  friend constexpr bool operator==(const FixedText& a, const char (&b)[N]) {
    return a.view() == std::string_view(b, N - 1);
  }

 private:
  // Left uninitialised: only the first length_ bytes are ever read, and
  // pages of a large buffer nobody fills are never touched.
  std::array<char, Capacity> bytes_;
  std::size_t length_ = 0;
};
