# Cross build for s390x Linux with Debian's cross compiler; the tests run
# under qemu-user. .ci/cross-setup installs all it needs, the target's
# GoogleTest, GoogleMock and libseccomp through multiarch included.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

# The cross C library and C++ library live under /usr/s390x-linux-gnu, the
# multiarch packages under /usr/lib/s390x-linux-gnu: libraries and packages
# are looked up in both, programs on the build machine alone.
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The programs run with the target's multiarch C library, where the target's
# dynamic loader finds it (/lib/s390x-linux-gnu), not with the cross
# compiler's older copy under /usr/s390x-linux-gnu (qemu's -L): a program
# that forks under qemu with that copy hangs or crashes in the child.
find_program(RACE_START_QEMU qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RACE_START_QEMU})
