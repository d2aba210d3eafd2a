// Linked into the coverage build only: a process that ends through _exit,
// _Exit or abort skips the exit handlers from which gcov writes its
// counters, so these write them first. Without it, a test whose program
// ends in a fatal error would seem to execute nothing.
extern "C" {
void __gcov_dump(void);
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real__Exit(int status);
[[noreturn]] void __real_abort(void);

[[noreturn]] void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
[[noreturn]] void __wrap__Exit(int status) {
  __gcov_dump();
  __real__Exit(status);
}
[[noreturn]] void __wrap_abort(void) {
  __gcov_dump();
  __real_abort();
}
}
