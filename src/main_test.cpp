// The program's main routine, built with its main renamed, with the CPU
// count, the record and the pauses that it gets from its modules chosen
// here: the linker sends its calls to the versions below.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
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

}  // namespace

std::uint64_t chosen_cpu_count() __asm__("__wrap__Z17logical_cpu_countv");
std::uint64_t chosen_cpu_count() {
  return chosen_count;
}
Flag chosen_record() __asm__("__wrap__Z9make_flagv");
Flag chosen_record() {
  return chosen_flag;
}
void no_pause(PauseInterval) __asm__("__wrap__Z9sleep_for13PauseInterval");
void no_pause(PauseInterval) {}
// A wrapped name that matches no symbol is ignored by the linker, so the
// replacements must keep the signatures their names are mangled from.
static_assert(
    std::is_same_v<decltype(&chosen_cpu_count), decltype(&logical_cpu_count)>);
static_assert(std::is_same_v<decltype(&chosen_record), decltype(&make_flag)>);
static_assert(std::is_same_v<decltype(&no_pause), decltype(&sleep_for)>);

namespace {

// Runs the main routine with the gate's count and `flag`, standard output
// in `out` and no colour variable set.
void run_with_record(const TempFile& out, const Flag& flag) {
  chosen_count = 6172;
  chosen_flag = flag;
  for (const char* name : {"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"}) {
    unsetenv(name);
  }
  if (!out.redirect_onto(STDOUT_FILENO)) _exit(2);
  _exit(race_start_main());
}

// On a match the record's payload is deciphered after the ready line is
// written: a message that is valid follows it, and one that is not ends
// the run there, the ready line kept and no part of the message written.
TEST(RunRaceStartDeathTest, DeciphersTheRecordAfterTheReadyLine) {
  // The six status lines and the ready line, without colour.
  const std::string ready_run = read_file(RACE_START_EXPECTED_DIR "/ready.txt");
  const std::string valid = "Lights out and away we go!";
  const std::string padding(HIDDEN_MESSAGE_LENGTH - valid.size(), 'x');
  {
    const TempFile out;
    EXPECT_EXIT(run_with_record(out, Flag{"Licence", enciphered(valid)}),
                testing::ExitedWithCode(0), "^$");
    EXPECT_EQ(out.read_all(), ready_run + valid + padding + "\n");
  }
  {
    const TempFile out;
    EXPECT_EXIT(
        run_with_record(out, Flag{"Licence", enciphered("Lights out\x80")}),
        testing::ExitedWithCode(101),
        "\nthe hidden message is not valid UTF-8: an invalid sequence "
        "of 1 byte\\(s\\) at byte 10\n$");
    EXPECT_EQ(out.read_all(), ready_run);
  }
}

}  // namespace
