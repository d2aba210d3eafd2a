// Styled lines on standard output, the colour decision, and the line-buffered
// stream that every line of the program goes through.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Foreground colours; each value is its SGR parameter.
enum class Colour : unsigned char { Blue = 34, Green = 32, Red = 31 };

struct StyledLine {
  std::string text;  // printable ASCII, no line end
  Colour colour;
  bool bold;
};

// Writes the line, wrapped in SGR sequences when colour is enabled, and a
// line feed to standard output. Write failures are fatal.
void print_styled_line(const StyledLine& line);

// Writes `text` and a line feed to standard output, never styled.
void print_plain_line(std::string_view text);

// The process-wide colour decision, made from the environment and the
// terminal test on the first call and unchanged after it.
bool colour_enabled();

// An environment variable as the colour rule sees it: absent, or its value.
// A value that is not valid UTF-8 counts as absent.
using EnvValue = std::optional<std::string_view>;

struct ColourVariables {
  EnvValue clicolor_force;
  EnvValue no_color;
  EnvValue clicolor;
};

// The three variables from an environment block ("NAME=value" entries up to
// a null pointer), read in one pass; the first entry of a name counts, as
// with getenv.
ColourVariables colour_variables(const char* const* environment);

// Whether the terminal test is made at all: not when CLICOLOR is "0".
bool asks_terminal(EnvValue clicolor);

// The colour rule over the three variables and the terminal verdict.
bool colour_rule(EnvValue clicolor_force, EnvValue no_color, EnvValue clicolor,
                 bool stdout_is_terminal);

// The bytes written for a styled line, without the line feed.
struct StyledPieces {
  std::string_view prefix;  // empty when colour is disabled
  std::string_view text;
  std::string_view reset;  // empty when colour is disabled
};
StyledPieces styled_pieces(const StyledLine& line, bool colour);

// Outcome of writing a run of bytes to a descriptor.
struct WriteOutcome {
  std::size_t written;
  int error;  // 0, an error number, or WRITE_ZERO
};
inline constexpr int WRITE_ZERO = -1;  // the system accepted no bytes

// Writes all of `bytes`, continuing after partial writes and repeating
// writes interrupted by a signal; stops at the first other failure.
WriteOutcome write_all(int fd, std::string_view bytes);

// A line-buffered output stream over one descriptor. A piece holding a line
// feed goes out, with what was buffered before it, in one write; bytes after
// its last line feed stay buffered. The lock may be taken again by its
// holder, so a line's pieces are written under one hold.
class LineStream {
 public:
  constexpr LineStream(int fd, std::string_view name) : fd_(fd), name_(name) {}
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  // Writes what is still buffered, ignoring errors.
  ~LineStream();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Adds a piece; write failures are fatal.
  void put(std::string_view piece);
  // The same, for a caller that holds the lock already.
  void put_locked(std::string_view piece);
  // Writes what is buffered once more and forgets it, ignoring errors.
  void flush_quietly();

 private:
  // Writes the buffer; returns the error of a failed write (0 on success)
  // and keeps the bytes the system did not accept.
  int write_buffer();
  void append(std::string_view bytes);

  int fd_;
  std::string_view name_;
  std::recursive_mutex mutex_;
  std::size_t length_ = 0;
  std::array<char, 1024> buffer_{};
};

// The stream over descriptor 1.
LineStream& stdout_stream();
