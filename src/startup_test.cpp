// Tests of the start-up set-up: closed standard descriptors end on
// /dev/null, however the check for them has to be made.
#include "startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

std::string target_of(int fd) {
  char link[PATH_MAX] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(path.c_str(), link, sizeof link - 1) < 0) return "(closed)";
  return link;
}

// In a child: closes `closed`, lowers the open-file limit to `limit` when
// it is not 0, runs the set-up, and exits 0 when the descriptor is on
// /dev/null afterwards.
void reopen_after_closing(int closed, rlim_t limit) {
  close(closed);
  if (limit != 0) {
    rlimit low{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
  }
  open_standard_descriptors();
  _exit(target_of(closed) == "/dev/null" ? 0 : 1);
}

TEST(OpenStandardDescriptorsDeathTest, ReopensAClosedDescriptorOnDevNull) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    SCOPED_TRACE(fd);
    EXPECT_EXIT(reopen_after_closing(fd, 0), testing::ExitedWithCode(0), "");
  }
}

// Below three descriptors poll refuses to check all three at once; the
// closed one must still end on /dev/null, not on the next file opened.
TEST(OpenStandardDescriptorsDeathTest, ReopensUnderAnOpenFileLimitOfTwo) {
  EXPECT_EXIT(reopen_after_closing(STDOUT_FILENO, 2),
              testing::ExitedWithCode(0), "");
}

}  // namespace
