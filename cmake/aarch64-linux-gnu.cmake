# Cross build for aarch64 Linux with Debian's cross compiler; the tests run
# under qemu-user. .ci/cross-setup installs all it needs, the target's
# GoogleTest, GoogleMock and libseccomp through multiarch included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The cross C library and C++ library live under /usr/aarch64-linux-gnu, the
# multiarch packages under /usr/lib/aarch64-linux-gnu: libraries and packages
# are looked up in both, programs on the build machine alone.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The programs run with the target's multiarch C library, where the target's
# dynamic loader finds it (/lib/aarch64-linux-gnu), not with the cross
# compiler's older copy under /usr/aarch64-linux-gnu (qemu's -L): a program
# that forks under qemu with that copy hangs or crashes in the child.
find_program(RACE_START_QEMU qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RACE_START_QEMU})
