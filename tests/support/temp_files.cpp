#include "temp_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Tells a re-executed death-test child which folder its parent made.
constexpr const char* kFolderVariable = "RACE_START_TEST_FOLDER";

fs::path folder;
pid_t owner = -1;  // the process that made `folder`

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A shared lock on the run's folder, held as long as this process or any of
// its forks lives (the kernel drops it when the last of them ends, killed or
// not): the run's clean-up takes the folder away only under an exclusive
// lock, so never from under a live test, even when a tool runs the clean-up
// beside the tests. Closed on exec, so a program a test starts holds none.
// -1 when the folder cannot be made or locked.
int lock_run_folder(const fs::path& run) {
  for (;;) {
    if (::mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    const int fd = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // removed since the mkdir
      return -1;
    }
    struct stat locked = {};
    struct stat named = {};
    if (::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &locked) == 0 &&
        ::stat(run.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      return fd;
    }
    // The clean-up removed the folder between the open and the lock.
    ::close(fd);
  }
}

}  // namespace

// GoogleTest makes the file that holds a death test's standard error in
// /tmp, whatever TMPDIR says, and removes it only when the test ends. The
// test executables are linked with --wrap=mkstemp, so that each file made
// outside this process's folder is noted in it (kOutsideNotes), for the
// run's clean-up to remove when the test was killed before it could.
extern "C" int __real_mkstemp(char* pattern);
extern "C" int __wrap_mkstemp(char* pattern) {
  const int fd = __real_mkstemp(pattern);
  if (fd < 0 || folder.empty() ||
      std::string_view(pattern).starts_with(folder.native() + "/")) {
    return fd;
  }
  const std::string path = (folder / kOutsideNotes).string();
  const int notes =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (notes >= 0) {
    const std::string line = std::string(pattern) + "\n";
    (void)!::write(notes, line.data(), line.size());
    ::close(notes);
  }
  return fd;
}

bool enter_test_folder(const char* program_name) {
  if (const char* inherited = std::getenv(kFolderVariable)) {
    if (fs::is_directory(inherited)) {
      folder = inherited;
      return true;
    }
  }
  fs::path parent;
  if (const char* run = std::getenv(kRunFolderVariable); run && *run) {
    parent = run;
    if (lock_run_folder(parent) < 0) {
      std::fprintf(stderr, "cannot make or lock the test run's folder %s: %s\n",
                   parent.c_str(), std::strerror(errno));
      return false;
    }
  } else {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern =
      (parent / (fs::path(program_name).filename().string() + ".XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a test folder %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    return false;
  }
  folder = pattern;
  owner = ::getpid();
  ::setenv(kFolderVariable, pattern.c_str(), 1);
  ::setenv("TMPDIR", pattern.c_str(), 1);
  return true;
}

void leave_test_folder() {
  // A fork that ends by exit() runs this too: only the maker removes.
  if (owner != ::getpid()) return;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

const fs::path& test_folder() {
  return folder;
}

TempDir::TempDir() {
  std::string pattern = (folder / "dir.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

TempFile::TempFile(std::string_view contents)
    : path_((folder / "file.XXXXXX").string()) {
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) fail("mkostemp " + path_);
  if (::write(fd_, contents.data(), contents.size()) !=
      static_cast<ssize_t>(contents.size())) {
    fail("writing " + path_);
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

bool TempFile::redirect_onto(int target) const {
  return ::dup2(fd_, target) == target;
}

std::string TempFile::read_all() const {
  std::string data;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0) fail("reading " + path_);
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) fail("writing " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("opening " + path.string());
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}
