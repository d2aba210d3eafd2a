#include "styled_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fatal.hpp"
#include "utf8.hpp"

namespace {

// The one stream over descriptor 1. Its constructor is constexpr, so it
// exists before any code runs; its destructor writes what is left at exit.
constinit LineStream stdout_instance(STDOUT_FILENO, "stdout");

// One SGR sequence that sets bold (when asked) and then the colour.
std::string_view prefix_of(Colour colour, bool bold) {
  switch (colour) {
    case Colour::Blue: return bold ? "\x1b[1;34m" : "\x1b[34m";
    case Colour::Green: return bold ? "\x1b[1;32m" : "\x1b[32m";
    case Colour::Red: return bold ? "\x1b[1;31m" : "\x1b[31m";
  }
  return {};
}

[[noreturn]] void write_failed(
    std::string_view stream_name, int error,
    SourceLocation where = SourceLocation::current()) {
  if (error == WRITE_ZERO) {
    fatal_error({"failed printing to ", stream_name,
                 ": failed to write the buffered data"},
                where);
  }
  fatal_os_error({"failed printing to ", stream_name}, error, where);
}

bool is_zero(EnvValue value) {
  return value && *value == "0";
}

}  // namespace

ColourVariables colour_variables(const char* const* environment) {
  ColourVariables found;
  bool seen[3] = {false, false, false};
  struct Name {
    std::string_view prefix;
    EnvValue ColourVariables::*slot;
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
    std::string_view entry(text);
    for (std::size_t i = 0; i < 3; ++i) {
      if (seen[i] || !entry.starts_with(NAMES[i].prefix)) continue;
      seen[i] = true;
      std::string_view value = entry.substr(NAMES[i].prefix.size());
      if (check_utf8(value).valid) found.*NAMES[i].slot = value;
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
  static const bool enabled = [] {
    ColourVariables env = colour_variables(environ);
    bool terminal = asks_terminal(env.clicolor) && ::isatty(STDOUT_FILENO) == 1;
    return colour_rule(env.clicolor_force, env.no_color, env.clicolor,
                       terminal);
  }();
  return enabled;
}

StyledPieces styled_pieces(const StyledLine& line, bool colour) {
  if (!colour) return {{}, line.text, {}};
  return {prefix_of(line.colour, line.bold), line.text, "\x1b[0m"};
}

void print_styled_line(const StyledLine& line) {
  StyledPieces pieces = styled_pieces(line, colour_enabled());
  LineStream& out = stdout_stream();
  std::lock_guard hold(out);
  out.put_locked(pieces.prefix);
  out.put_locked(pieces.text);
  out.put_locked(pieces.reset);
  out.put_locked("\n");
}

void print_plain_line(std::string_view text) {
  LineStream& out = stdout_stream();
  std::lock_guard hold(out);
  out.put_locked(text);
  out.put_locked("\n");
}

WriteOutcome write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, errno};
    }
    if (n == 0) return {written, WRITE_ZERO};
    written += static_cast<std::size_t>(n);
  }
  return {written, 0};
}

LineStream::~LineStream() {
  flush_quietly();
}

void LineStream::flush_quietly() {
  std::lock_guard hold(mutex_);
  write_buffer();
  length_ = 0;
}

int LineStream::write_buffer() {
  WriteOutcome outcome = write_all(fd_, {buffer_.data(), length_});
  // A descriptor open only for reading cannot take output; the bytes are
  // dropped as if written, so such a run still completes quietly.
  if (outcome.error == 0 || outcome.error == EBADF) {
    length_ = 0;
    return 0;
  }
  std::memmove(buffer_.data(), buffer_.data() + outcome.written,
               length_ - outcome.written);
  length_ -= outcome.written;
  return outcome.error;
}

void LineStream::append(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), buffer_.size() - length_);
    std::memcpy(buffer_.data() + length_, bytes.data(), n);
    length_ += n;
    bytes.remove_prefix(n);
    if (length_ == buffer_.size() && !bytes.empty()) {
      int error = write_buffer();
      if (error != 0) write_failed(name_, error);
    }
  }
}

void LineStream::put(std::string_view piece) {
  std::lock_guard hold(mutex_);
  put_locked(piece);
}

void LineStream::put_locked(std::string_view piece) {
  if (piece.empty()) return;
  std::size_t last_line_feed = piece.rfind('\n');
  if (last_line_feed == std::string_view::npos) {
    append(piece);
    return;
  }
  append(piece.substr(0, last_line_feed + 1));
  int error = write_buffer();
  if (error != 0) write_failed(name_, error);
  append(piece.substr(last_line_feed + 1));
}

LineStream& stdout_stream() {
  return stdout_instance;
}
