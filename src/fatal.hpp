// Fatal errors: the one place where the program reports a failure and ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

// Where a failing check stands in the source. GCC provides
// std::source_location; Clang 14 over libstdc++ 12 does not, so the compiler
// built-ins it is made of are used there.
struct SourceLocation {
  const char* file;
  std::uint_least32_t line;
  std::uint_least32_t column;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(
      std::source_location here = std::source_location::current()) noexcept {
    return {here.file_name(), here.line(), here.column()};
  }
#else
  static constexpr SourceLocation current(
      const char* file = __builtin_FILE(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    return {file, line, column};
  }
#endif
};

// Exit status of a run that ended in a fatal error.
inline constexpr int FATAL_EXIT_STATUS = 101;

// The longest report written: a longer one is cut at this many bytes.
inline constexpr std::size_t FATAL_REPORT_MAX_BYTES = 1024;

// Writes a report naming the thread and `where`, then the description (the
// concatenation of `description`) on a line of its own, to standard error;
// flushes standard output, ignoring its errors; exits with status 101.
[[noreturn]] void fatal_error(
    std::initializer_list<std::string_view> description,
    SourceLocation where = SourceLocation::current());

// Decimal digits of a number, held without allocation.
struct DecimalText {
  char digits[20];
  std::uint8_t length;
  std::string_view view() const { return {digits, length}; }
};
DecimalText decimal_text(std::uint64_t value);

// Reports `context`, ": ", the C library's message for the error number and
// " (os error N)", and exits as fatal_error does.
[[noreturn]] void fatal_os_error(
    std::string_view context, int error_number,
    SourceLocation where = SourceLocation::current());
