// Test support: a function run in a child process of its own, which sends
// what it found back through a pipe, or refuses: says why what the test
// needs cannot be set up here, so that the test skips.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The exit status of a child that refused.
inline constexpr int REFUSED_STATUS = 77;

struct ChildReport {
  bool refused = false;  // the child refused; `sent` says why
  std::string sent;      // all the child wrote to its descriptor
};

// Forks; the child, which dies with the thread that forked it
// (die_with_parent), runs `body` with the write end of a pipe and exits with
// the status it returns (0: done; any other but REFUSED_STATUS: a fault,
// which fails the test). The parent reads the pipe to its end and waits.
// Throws std::system_error when no pipe or child can be made.
ChildReport run_in_child(const std::function<int(int report_fd)>& body);

// In the child: sends `why` and exits with REFUSED_STATUS.
[[noreturn]] void refuse(int report_fd, std::string_view why);
