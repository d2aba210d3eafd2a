// Included ahead of every file of the mutation check's coverage build. The
// program's fatal ends (_Exit, abort) and a death test's child (_exit) skip
// the exit handlers that write the coverage counters, so the linker sends
// them here first (--wrap) and the lines they ran still count. Every file
// holds a weak copy; one is kept.
#pragma once

extern "C" {
void __gcov_dump(void);
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real__Exit(int status);
[[noreturn]] void __real_abort(void);

[[gnu::weak, noreturn]] void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
[[gnu::weak, noreturn]] void __wrap__Exit(int status) {
  __gcov_dump();
  __real__Exit(status);
}
[[gnu::weak, noreturn]] void __wrap_abort(void) {
  __gcov_dump();
  __real_abort();
}
}
