// The program's main routine, built with its main renamed, with the CPU
// count, the record, the draws and the sleeps that it gets from its modules
// chosen here: the linker sends its calls to the versions below, whose
// names tests/CMakeLists.txt gives, mangled, as RACE_START_WRAP_*.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "cpu_count.hpp"
#include "enciphered.hpp"
#include "hidden_message.hpp"
#include "pacing.hpp"
#include "temp_files.hpp"

int race_start_main();

namespace {

std::uint64_t chosen_count = 0;
Flag chosen_flag{};

// Notes what a replacement was asked on standard output, where it lands
// between the lines the routine writes: the stream holds no part of a line
// between its calls.
void note(const std::string& event) {
  const std::string line = event + "\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    _exit(3);
  }
}

}  // namespace

std::uint64_t chosen_cpu_count() __asm__(RACE_START_WRAP_LOGICAL_CPU_COUNT);
std::uint64_t chosen_cpu_count() {
  note("count");
  return chosen_count;
}
Flag chosen_record() __asm__(RACE_START_WRAP_MAKE_FLAG);
Flag chosen_record() {
  return chosen_flag;
}
// The largest draw the bound allows.
std::uint32_t last_below(std::uint32_t limit) __asm__(
    RACE_START_WRAP_RANDOM_BELOW);
std::uint32_t last_below(std::uint32_t limit) {
  note("draw below " + std::to_string(limit));
  return limit - 1;
}
void recorded_pause(PauseInterval) __asm__(RACE_START_WRAP_SLEEP_FOR);
void recorded_pause(PauseInterval pause) {
  note("sleep " + std::to_string(pause.seconds) + " s " +
       std::to_string(pause.nanoseconds) + " ns");
}
// A wrapped name that matches no symbol is ignored by the linker, and the
// routine then calls the module's own function: the runs below expect what
// only the replacements give (their notes, the chosen record's message).
// The replacements keep the signatures their names are mangled from.
static_assert(
    std::is_same_v<decltype(&chosen_cpu_count), decltype(&logical_cpu_count)>);
static_assert(std::is_same_v<decltype(&chosen_record), decltype(&make_flag)>);
static_assert(std::is_same_v<decltype(&last_below), decltype(&random_below)>);
static_assert(std::is_same_v<decltype(&recorded_pause), decltype(&sleep_for)>);

namespace {

// Runs the main routine with `count` and `flag`, standard output in `out`
// and no colour variable set.
void run_with(const TempFile& out, std::uint64_t count, const Flag& flag) {
  chosen_count = count;
  chosen_flag = flag;
  for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) {
    unsetenv(name);
  }
  if (!out.redirect_onto(STDOUT_FILENO)) _exit(2);
  _exit(race_start_main());
}

// What a run writes, without colour, from the lines in tests/expected/NAME:
// the count is read first, then before each status line come its draw
// and its sleep. The largest draw below 3000 ms is 2999 ms, 2 s and
// 999,000,000 ns.
std::string paced_run(const char* name) {
  const std::string lines =
      read_file(std::string(RACE_START_EXPECTED_DIR "/") + name);
  std::string run = "count\n";
  std::size_t start = 0;
  for (int status = 0; status < 6; ++status) {
    const std::size_t end = lines.find('\n', start) + 1;
    run += "draw below 3000\nsleep 2 s 999000000 ns\n" +
           lines.substr(start, end - start);
    start = end;
  }
  return run + lines.substr(start);
}

// The count is read before anything else, once; each status
// line follows its own draw below 3000 and its sleep; no draw and no sleep
// follow the sixth, and the failure line comes then.
TEST(RunRaceStartDeathTest, PausesBeforeEachStatusLineBelowTheBound) {
  const TempFile out;
  EXPECT_EXIT(run_with(out, 6171, Flag{"Licence", enciphered("")}),
              testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(out.read_all(), paced_run("licence.txt"));
}

// On a match the record's payload is deciphered after the ready line is
// written: a message that is valid follows it, and one that is not ends
// the run there, the ready line kept and no part of the message written.
TEST(RunRaceStartDeathTest, DeciphersTheRecordAfterTheReadyLine) {
  // The six status lines and the ready line, without colour.
  const std::string ready_run = paced_run("ready.txt");
  const std::string valid = "Lights out and away we go!";
  const std::string padding(HIDDEN_MESSAGE_LENGTH - valid.size(), 'x');
  {
    const TempFile out;
    EXPECT_EXIT(run_with(out, 6172, Flag{"Licence", enciphered(valid)}),
                testing::ExitedWithCode(0), "^$");
    EXPECT_EQ(out.read_all(), ready_run + valid + padding + "\n");
  }
  {
    const TempFile out;
    EXPECT_EXIT(
        run_with(out, 6172, Flag{"Licence", enciphered("Lights out\x80")}),
        testing::ExitedWithCode(101),
        "\nthe hidden message is not valid UTF-8: an invalid sequence "
        "of 1 byte\\(s\\) at byte 10\n$");
    EXPECT_EQ(out.read_all(), ready_run);
  }
}

}  // namespace
