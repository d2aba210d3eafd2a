// Tests of the temporary files: where they are made, that they go, and what
// a fork or a file made elsewhere leaves.
#include "temp_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(TempFiles, LiveInTheProcessFolderUntilTheirEnd) {
  ASSERT_FALSE(test_folder().empty());
  fs::path dir_path;
  std::string file_path;
  {
    const TempDir dir;
    const TempFile file("contents");
    dir_path = dir.path();
    file_path = file.path();
    write_file(dir.path() / "inner", "x");
    EXPECT_EQ(dir_path.parent_path(), test_folder());
    EXPECT_EQ(fs::path(file_path).parent_path(), test_folder());
    EXPECT_EQ(file.read_all(), "contents");
    EXPECT_EQ(read_file(file_path), "contents");
  }
  EXPECT_FALSE(fs::exists(dir_path));
  EXPECT_FALSE(fs::exists(file_path));
  EXPECT_TRUE(fs::is_directory(test_folder()));
}

// What finds a temporary directory on its own finds the process's folder.
TEST(TempFiles, TmpdirNamesTheProcessFolder) {
  const char* tmpdir = std::getenv("TMPDIR");
  ASSERT_NE(tmpdir, nullptr);
  EXPECT_EQ(fs::path(tmpdir), test_folder());
  EXPECT_EQ(fs::temp_directory_path(), test_folder());
  EXPECT_EQ(fs::path(testing::TempDir()).parent_path(), test_folder());
}

// Only the process that made the folder removes it: a fork that ends the
// way the test process does leaves it to its parent.
TEST(TempFilesDeathTest, AForkLeavesTheFolderInPlace) {
  EXPECT_EXIT(
      {
        leave_test_folder();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_directory(test_folder()));
}

// A file that mkstemp makes outside the folder is noted in it, for the
// run's clean-up; one made inside is not.
TEST(TempFiles, NotesFilesMadeOutsideTheFolder) {
  std::string outside =
      (test_folder().parent_path() / "temp_files_test.XXXXXX").string();
  std::string inside = (test_folder() / "inside.XXXXXX").string();
  const int outside_fd = ::mkstemp(outside.data());
  const int inside_fd = ::mkstemp(inside.data());
  ASSERT_GE(outside_fd, 0);
  ASSERT_GE(inside_fd, 0);
  ::close(outside_fd);
  ::close(inside_fd);
  const std::string notes = read_file(test_folder() / kOutsideNotes);
  ::unlink(outside.c_str());
  ::unlink(inside.c_str());
  EXPECT_THAT(notes, testing::HasSubstr(outside + "\n"));
  EXPECT_THAT(notes, testing::Not(testing::HasSubstr(inside)));
}

}  // namespace
