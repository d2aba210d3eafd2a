// Checks the built program's linkage: it needs the C library and nothing
// else, and carries no piece of the C++ runtime (exception handling, the
// unwinder, guarded statics, the demangler).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "build_kind.hpp"

namespace {

// What `readelf OPTIONS program` prints.
std::string readelf(const std::string& options) {
  const std::string command =
      "readelf -W " + options + " '" RACE_START_BINARY "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"),
                                             pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    out.append(buffer, n);
  }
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
