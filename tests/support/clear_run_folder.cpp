// Removes a test run's folder (temp_files.hpp) with whatever its tests left
// in it, killed or crashed ones included, and the files they noted having
// made elsewhere; CTest runs it before the first test and after the last. A
// test process holds a shared lock on the folder until the last of its forks
// has ended, so this waits a while for the exclusive lock and, should processes
// still be at work (a tool that runs every listed test at once runs this beside
// them), leaves the folder to them and succeeds: a later run's clean-up takes
// it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "temp_files.hpp"

namespace fs = std::filesystem;

namespace {

// Removes the files that the run's test processes noted having made outside
// their folders and that are still there.
void remove_noted_files(const fs::path& run) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(run, error)) {
    std::ifstream notes(entry.path() / kOutsideNotes);
    for (std::string path; std::getline(notes, path);) {
      if (!path.empty()) ::unlink(path.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RUN_FOLDER\n", argv[0]);
    return 2;
  }
  const char* run = argv[1];
  const int fd = ::open(run, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    std::fprintf(stderr, "opening %s: %s\n", run, std::strerror(errno));
    return 1;
  }
  constexpr int kTries = 100;  // 10 s
  for (int tries = 1; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++tries) {
    if (errno != EWOULDBLOCK) {
      std::fprintf(stderr, "locking %s: %s\n", run, std::strerror(errno));
      return 1;
    }
    if (tries == kTries) {
      std::printf("test processes still use %s: left in place\n", run);
      return 0;
    }
    ::usleep(100000);
  }
  remove_noted_files(run);
  std::error_code error;
  fs::remove_all(run, error);
  if (error) {
    std::fprintf(stderr, "removing %s: %s\n", run, error.message().c_str());
    return 1;
  }
  return 0;
}
