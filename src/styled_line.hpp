// Styled lines on standard output and the colour decision.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "fixed_text.hpp"

// The foreground colours the program prints, SGR parameters 34, 32 and 31.
enum class Colour : unsigned char { Blue, Green, Red };

// Room for the text of any line the program styles.
using LineText = FixedText<64>;

struct StyledLine {
  LineText text;  // printable ASCII, no line end
  Colour colour;
  // Every line the program styles is bold, so no line can be built without.
  static constexpr bool bold = true;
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
