// Shared by the fuzz targets: a check that stops the run on a broken
// invariant, and splits of an input into the pieces the parsers see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cgroup_text.hpp"

// A broken invariant ends the run with a crash that libFuzzer records, the
// input kept as an artifact. __builtin_trap() allocates nothing and, unlike
// assert, is not turned off by NDEBUG.
#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)

inline std::string_view fuzz_input(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between `separator`s. A separator at the very end
// ends the last piece rather than starting an empty one, as a final line
// feed ends a file's last line; empty text has no pieces.
inline std::vector<std::string_view> split_at(std::string_view text,
                                              char separator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

inline std::vector<std::string_view> split_lines(std::string_view text) {
  return split_at(text, '\n');
}

// Whether `part` is a view into the bytes of `whole` (an empty view can
// point anywhere).
// A path the caller has checked fits a PathText.
inline PathText path_text(std::string_view text) {
  PathText path;
  FUZZ_CHECK(path.assign(text));
  return path;
}

inline bool lies_within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  auto at = reinterpret_cast<std::uintptr_t>(part.data());
  return at >= begin && at - begin <= whole.size() &&
         part.size() <= whole.size() - (at - begin);
}

// Whether the comma-separated `list` has an item equal to `name`, by the
// same rule for a trailing comma as split_at.
inline bool list_has(std::string_view list, std::string_view name) {
  for (std::string_view item : split_at(list, ',')) {
    if (item == name) return true;
  }
  return false;
}
