// Checks the built program's linkage: it needs the C library and nothing
// else, and carries no piece of the C++ runtime (exception handling, the
// unwinder, guarded statics, the demangler).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "build_kind.hpp"
#include "descriptors.hpp"

namespace {

// What `readelf -W OPTION program` prints on either stream. It runs without
// a shell, so the program's path may hold any character.
std::string readelf(const std::string& option) {
  Pipe pipe;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe.write_end, STDERR_FILENO);
  std::vector<std::string> words = {"readelf", "-W", option, RACE_START_BINARY};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "readelf", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(std::exchange(pipe.write_end, -1));
  if (spawned != 0) return {};
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe.read_end, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::waitpid(pid, nullptr, 0);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One row of `readelf --syms`: "Num: Value Size Type Bind Vis Ndx Name".
struct Symbol {
  std::string bind;
  std::string section;  // "UND" when undefined
  std::string name;     // with "@VERSION" when versioned
};

std::vector<Symbol> symbols(const std::string& options) {
  std::vector<Symbol> found;
  for (const std::string& line : lines_of(readelf(options))) {
    std::istringstream fields(line);
    std::string number, value, size, type;
    Symbol symbol;
    std::string visibility;
    if (!(fields >> number >> value >> size >> type >> symbol.bind >>
          visibility >> symbol.section >> symbol.name) ||
        number.back() != ':') {
      continue;
    }
    found.push_back(symbol);
  }
  return found;
}

TEST(Linkage, NeedsOnlyTheCLibrary) {
  if (kBuiltWithAddressSanitizer)
    GTEST_SKIP() << "the sanitizer runtimes bring libstdc++";
  if (program_is_static()) GTEST_SKIP() << "a static program needs no library";
  std::vector<std::string> needed;
  for (const std::string& line : lines_of(readelf("--dynamic"))) {
    const std::size_t at = line.find("Shared library: [");
    if (at == std::string::npos) continue;
    const std::size_t start = at + 17;
    needed.push_back(line.substr(start, line.find(']', start) - start));
  }
  EXPECT_THAT(needed, testing::ElementsAre("libc.so.6"));

  std::vector<std::string> unversioned;
  bool any_undefined = false;
  for (const Symbol& symbol : symbols("--dyn-syms")) {
    if (symbol.section != "UND") continue;
    any_undefined = true;
    // Weak references of the start files (__gmon_start__, the transactional
    // memory hooks) resolve to null when nothing defines them.
    if (symbol.bind == "WEAK") continue;
    if (symbol.name.find("@GLIBC_") == std::string::npos) {
      unversioned.push_back(symbol.name);
    }
  }
  EXPECT_TRUE(any_undefined) << "no undefined symbol read from readelf";
  EXPECT_THAT(unversioned, testing::IsEmpty());
}

TEST(Linkage, CarriesNoPartOfTheCxxRuntime) {
  if (kBuiltWithAddressSanitizer)
    GTEST_SKIP() << "the sanitizer runtimes bring libstdc++";
  std::vector<std::string> forbidden = {"__gxx_personality_v0", "__cxa_throw",
                                        "__cxa_guard_acquire", "__cxa_demangle",
                                        "_Unwind_RaiseException"};
  // A static C library links the unwinder in for thread cancellation.
  if (program_is_static()) forbidden.pop_back();
  const std::vector<Symbol> all = symbols("--syms");
  ASSERT_FALSE(all.empty()) << "no symbol read from readelf";
  std::vector<std::string> defined;
  for (const Symbol& symbol : all) {
    if (symbol.section == "UND") continue;
    const std::string name = symbol.name.substr(0, symbol.name.find('@'));
    for (const std::string& bad : forbidden) {
      if (name == bad) defined.push_back(name);
    }
  }
  EXPECT_THAT(defined, testing::IsEmpty());
}

}  // namespace
