// Preloaded into race-start by end-to-end tests, to see the pauses the
// program asks for, and where they fall among its output, without waiting
// for them. Each event is a line of the file RACE_START_SHIM_LOG names:
// nanosleep(2) returns at once and records "sleep SECONDS NANOSECONDS";
// write(2) to standard output writes and records "write BYTES". When
// RACE_START_RANDOM_KEY holds 64 hexadecimal digits, getrandom(2) gives
// those bytes.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

unsigned char key[32];
bool have_key = false;
const char* log_path = nullptr;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

__attribute__((constructor)) void read_settings() {
  log_path = std::getenv("RACE_START_SHIM_LOG");
  const char* text = std::getenv("RACE_START_RANDOM_KEY");
  if (text == nullptr || std::strlen(text) != 2 * sizeof key) return;
  for (std::size_t i = 0; i < sizeof key; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  have_key = true;
}

// Appends one event line to the log.
void log_event(const char* line, int length) {
  if (log_path == nullptr || length <= 0) return;
  const int fd =
      ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::syscall(SYS_write, fd, line, static_cast<std::size_t>(length));
  ::close(fd);
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, std::size_t size,
                             unsigned int flags) {
  if (!have_key) return ::syscall(SYS_getrandom, buffer, size, flags);
  const std::size_t n = size < sizeof key ? size : sizeof key;
  std::memcpy(buffer, key, n);
  return static_cast<ssize_t>(n);
}

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  if (remaining != nullptr) *remaining = {};
  char line[64];
  log_event(line, std::snprintf(line, sizeof line, "sleep %lld %ld\n",
                                static_cast<long long>(request->tv_sec),
                                request->tv_nsec));
  return 0;
}

extern "C" ssize_t write(int fd, const void* bytes, std::size_t size) {
  const long n = ::syscall(SYS_write, fd, bytes, size);
  if (fd == STDOUT_FILENO && n >= 0) {
    char line[64];
    log_event(line, std::snprintf(line, sizeof line, "write %ld\n", n));
  }
  return n;
}
