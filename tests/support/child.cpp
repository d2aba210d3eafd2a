/*
 * Runs a test's callback in a forked child, gathers what it sends through a pipe, and sorts its
 * end into a refusal, a success or a failed gtest expectation.
 */
#include "child.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "descriptors.hpp"
#include "run_program.hpp"

ChildReport run_in_child(const std::function<int(int report_fd)>& body) {
  Pipe pipe;
  // Taken before the fork, since getpid() in the child would give the child's own id.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    if (!die_with_parent(parent)) ::_exit(1);
    ::close(pipe.read_end);
    ::_exit(body(pipe.write_end));
  }
  ::close(std::exchange(pipe.write_end, -1));
  ChildReport report;
  char buffer[4096];
  // Reads to end of file before waiting, or a child sending more than the pipe holds would block
  // for ever.
  for (ssize_t n; (n = ::read(pipe.read_end, buffer, sizeof buffer)) > 0;) {
    report.sent.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  report.refused = WIFEXITED(status) && WEXITSTATUS(status) == REFUSED_STATUS;
  if (!report.refused) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status;
  }
  return report;
}

// Ends the calling process. If the reason can't be written whole, status 1 makes run_in_child
// record a failure instead of a refusal.
void refuse(int report_fd, std::string_view why) {
  const bool sent = ::write(report_fd, why.data(), why.size()) ==
                    static_cast<ssize_t>(why.size());
  ::_exit(sent ? REFUSED_STATUS : 1);
}
