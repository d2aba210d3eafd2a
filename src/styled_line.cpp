#include "styled_line.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

#include "fatal.hpp"
#include "line_stream.hpp"
#include "utf8.hpp"

namespace {

// The SGR sequence that starts a styled line: bold ("1"), which every line
// has, then the colour's foreground parameter, 30 + its colour number, in
// one sequence. One row per Colour, in the order of its values. Rows of
// bytes rather than string_views, so that loading the program relocates no
// pointers to them.
constexpr char BOLD_PREFIXES[][sizeof "\x1b[1;34m"] = {
    "\x1b[1;34m",  // Blue
    "\x1b[1;32m",  // Green
    "\x1b[1;31m",  // Red
};
static_assert(StyledLine::bold);

std::string_view bold_prefix(Colour colour) {
  const auto& prefix = BOLD_PREFIXES[static_cast<std::size_t>(colour)];
  return {prefix, sizeof prefix - 1};  // without the terminating zero
}

// Ends the run after a failed write to standard output; `error` is what the
// stream reported.
[[noreturn]] void write_failed(
    int error, SourceLocation where = SourceLocation::current()) {
  if (error == WRITE_ZERO) {
    fatal_error(
        {"failed printing to stdout: failed to write the buffered data"},
        where);
  }
  fatal_os_error("failed printing to stdout", error, where);
}

// The decision: -1 until it is made, then 0 or 1. It is made once, under
// the lock, even when several threads ask at once; later calls only read it.
std::atomic<signed char> colour_decision{-1};
pthread_mutex_t colour_decision_lock = PTHREAD_MUTEX_INITIALIZER;

bool decide_colour() {
  ColourVariables env = colour_variables(environ);
  bool terminal = asks_terminal(env.clicolor) && ::isatty(STDOUT_FILENO) == 1;
  return colour_rule(env.clicolor_force, env.no_color, env.clicolor, terminal);
}

// The value of an environment entry that starts with `prefix` ("NAME="),
// comparing no further than the entry's end, so only a match is measured.
std::optional<std::string_view> value_after(const char* entry,
                                            std::string_view prefix) {
  for (char c : prefix) {
    if (*entry != c) return std::nullopt;
    ++entry;
  }
  return std::string_view(entry);
}

bool is_zero(EnvValue value) {
  return value && *value == "0";
}

}  // namespace

ColourVariables colour_variables(const char* const* environment) {
  ColourVariables found;
  bool seen[3] = {false, false, false};
  // The member of ColourVariables that holds a variable's value.
  using Slot = EnvValue ColourVariables::*;
  struct Name {
    std::string_view prefix;
    Slot slot;
  };
  static constexpr Name NAMES[3] = {
      {"CLICOLOR_FORCE=", &ColourVariables::clicolor_force},
      {"NO_COLOR=", &ColourVariables::no_color},
      {"CLICOLOR=", &ColourVariables::clicolor},
  };
  for (; *environment != nullptr; ++environment) {
    const char* text = *environment;
    // Every name of interest starts with C or N: most entries stop here.
    if (text[0] != 'C' && text[0] != 'N') continue;
    for (std::size_t i = 0; i < 3; ++i) {
      if (seen[i]) continue;
      std::optional<std::string_view> value =
          value_after(text, NAMES[i].prefix);
      if (!value) continue;
      seen[i] = true;
      if (check_utf8(*value).valid) found.*NAMES[i].slot = *value;
    }
  }
  return found;
}

bool asks_terminal(EnvValue clicolor) {
  return !is_zero(clicolor);
}

bool colour_rule(EnvValue clicolor_force, EnvValue no_color, EnvValue clicolor,
                 bool stdout_is_terminal) {
  if (clicolor_force && !is_zero(clicolor_force)) return true;
  if (no_color) return false;
  if (is_zero(clicolor)) return false;
  return stdout_is_terminal;
}

bool colour_enabled() {
  signed char decided = colour_decision.load(std::memory_order_acquire);
  if (decided >= 0) return decided == 1;
  pthread_mutex_lock(&colour_decision_lock);
  decided = colour_decision.load(std::memory_order_relaxed);
  if (decided < 0) {
    decided = decide_colour() ? 1 : 0;
    colour_decision.store(decided, std::memory_order_release);
  }
  pthread_mutex_unlock(&colour_decision_lock);
  return decided == 1;
}

StyledPieces styled_pieces(const StyledLine& line, bool colour) {
  if (!colour) return {{}, line.text.view(), {}};
  return {bold_prefix(line.colour), line.text.view(), "\x1b[0m"};
}

namespace {

// Writes the pieces of a line, its line feed last, under one hold of the
// stream's lock, so the line leaves in one write; a failed write is fatal.
void print_line(std::initializer_list<std::string_view> pieces) {
  LineStream& out = stdout_stream();
  StreamLock hold(out);
  for (std::string_view piece : pieces) {
    if (int error = out.put_locked(piece); error != 0) write_failed(error);
  }
}

}  // namespace

void print_styled_line(const StyledLine& line) {
  StyledPieces pieces = styled_pieces(line, colour_enabled());
  print_line({pieces.prefix, pieces.text, pieces.reset, "\n"});
}

void print_plain_line(std::string_view text) {
  print_line({text, "\n"});
}
