// Preloaded into race-start by an end-to-end test, to see the pauses the
// program asks for without waiting for them: getrandom(2) gives the bytes
// spelt in RACE_START_RANDOM_KEY (64 hexadecimal digits), and nanosleep(2)
// returns at once, recording each request as "SECONDS NANOSECONDS" on a line
// of the file RACE_START_SHIM_LOG names.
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
  if (log_path == nullptr) return 0;
  char line[64];
  const int length =
      std::snprintf(line, sizeof line, "%lld %ld\n",
                    static_cast<long long>(request->tv_sec), request->tv_nsec);
  const int fd =
      ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || length <= 0) return 0;
  (void)!::syscall(SYS_write, fd, line, static_cast<std::size_t>(length));
  ::close(fd);
  return 0;
}
