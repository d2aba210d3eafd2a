// The main of every test executable: GoogleTest and GoogleMock, run inside
// this process's own temporary folder (temp_files.hpp), which goes again at
// the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_files.hpp"

int main(int argc, char** argv) {
  if (!enter_test_folder(argv[0])) return 1;
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  leave_test_folder();
  return status;
}
