# The suite built for s390x to run inside the target's virtual machine, where
# its own kernel installs the seccomp filters: no emulator runs the tests,
# so they are compiled as for a native machine, and GoogleTest lists them
# when they run, not on this machine after the build.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/s390x-linux-gnu.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR "")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
