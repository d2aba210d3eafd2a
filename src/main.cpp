// race-start: a motor-race start sequence on the terminal, then a gate on the
// number of logical CPUs available to the process.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "cpu_count.hpp"
#include "hidden_message.hpp"
#include "pacing.hpp"
#include "startup.hpp"
#include "styled_line.hpp"

namespace {

constexpr std::array<std::string_view, 6> STATUS_LINES = {
    "[.] Loading circuit...",   "[.] Checking Track Surface...",
    "[.] Preparing Flags...",   "[.] Heating Tire...",
    "[.] Checking Pit Lane...", "[.] Verifying pilot abilities...",
};
constexpr std::string_view READY_LINE = "[+] Pilot is ready to race";
constexpr std::string_view FAILURE_LINE = "[-] Pilot has no driving licence";

constexpr bool fits_a_line(std::string_view text) {
  return text.size() <= LineText::CAPACITY;
}
static_assert(std::ranges::all_of(STATUS_LINES, fits_a_line) &&
              fits_a_line(READY_LINE) && fits_a_line(FAILURE_LINE));

// Pauses are whole milliseconds below this bound.
constexpr std::uint32_t PACE_LIMIT_MS = 3000;

// Where the affinity query works the count is at most 1024, so this gate
// only opens when that query fails and the online count says so.
constexpr std::uint64_t GATE_CPU_COUNT = 6172;

void pace_delay() {
  sleep_for(split_pause(random_below(PACE_LIMIT_MS)));
}

void print_bold(std::string_view text, Colour colour) {
  StyledLine line{{}, colour};
  line.text.assign(text);  // always fits: checked above, when compiling
  print_styled_line(line);
}

void run_race_start() {
  const std::uint64_t cpu_count = logical_cpu_count();
  const Flag flag = make_flag();
  const HiddenKey key = HIDDEN_KEY;

  for (std::string_view status : STATUS_LINES) {
    pace_delay();
    print_bold(status, Colour::Blue);
  }

  if (cpu_count == GATE_CPU_COUNT) {
    print_bold(READY_LINE, Colour::Green);
    print_plain_line(decode_hidden_message(flag.payload, key).view());
  } else {
    print_bold(FAILURE_LINE, Colour::Red);
  }
}

}  // namespace

int main() {
  open_standard_descriptors();
  ignore_sigpipe();
  run_race_start();
  return 0;
}
