// The run-time switch of a mutant build: included ahead of every file
// (-include), it tells a mutation point whether RACE_START_MUTANT names its
// mutant. It needs nothing but getenv, allocates nothing and throws
// nothing, so it fits the program. Constant evaluation always sees the
// original code.
#pragma once

#include <stdlib.h>

// -2 until the variable is read, then its number, or -1 without one.
inline int race_start_mutant_chosen = -2;

inline int race_start_mutant_read() {
  const char* text = getenv("RACE_START_MUTANT");
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  int number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number * 10 + (*text - '0');
  }
  return number;
}

constexpr bool race_start_mutant_on(int number) {
  if (__builtin_is_constant_evaluated()) return false;
  int chosen = __atomic_load_n(&race_start_mutant_chosen, __ATOMIC_RELAXED);
  if (chosen == -2) {
    chosen = race_start_mutant_read();
    __atomic_store_n(&race_start_mutant_chosen, chosen, __ATOMIC_RELAXED);
  }
  return chosen == number;
}
