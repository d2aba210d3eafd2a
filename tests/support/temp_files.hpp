// Test support: temporary files and directories. Each test process keeps
// them in a folder of its own, made by the support library's main inside
// the test run's folder, so that whatever a killed or crashed test leaves
// behind goes when the run's folder does. TMPDIR names that folder, so
// testing::TempDir() and std::filesystem::temp_directory_path() lead there
// too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The run's folder is named by this variable (CTest sets it); without it,
// the process's folder is made under $TMPDIR, or /tmp.
inline constexpr const char* kRunFolderVariable = "RACE_START_TEST_RUN_DIR";

// The file in a process's folder that lists the files it made elsewhere:
// one path a line.
inline constexpr const char* kOutsideNotes = "made-outside";

// Makes this process's folder, or joins the one its parent made when this
// is a re-executed death-test child, and points TMPDIR at it. False, with a
// message on standard error, when that fails.
bool enter_test_folder(const char* program_name);

// Removes the folder, when this process made it.
void leave_test_folder();

// This process's folder, once entered.
const std::filesystem::path& test_folder();

// A fresh directory in this process's folder, removed with all it holds at
// the end. Throws std::system_error when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh file holding `contents`, open for reading and writing (closed on
// exec), removed at the end. Throws std::system_error when it cannot be
// made or written.
class TempFile {
 public:
  explicit TempFile(std::string_view contents = {});
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Makes descriptor `target` another descriptor of the file, so that what
  // reaches `target` (in a death test's child, say) can be read back.
  bool redirect_onto(int target) const;

  // The whole file, whatever its offset. Throws std::system_error.
  std::string read_all() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Writes `bytes` as the whole of a file. Throws std::system_error.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole of a file. Throws std::system_error.
std::string read_file(const std::filesystem::path& path);
