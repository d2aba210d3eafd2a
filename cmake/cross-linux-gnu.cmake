# The part of a cross build for Linux that every target shares, included by
# the target's toolchain file once it has set RACE_START_CROSS_CPU (the GNU
# name of its processor). Debian's cross compiler builds; the tests run
# under qemu-user. .ci/cross-setup installs all it needs, the target's
# GoogleTest, GoogleMock and libseccomp through multiarch included.
set(race_start_cross_triplet ${RACE_START_CROSS_CPU}-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${RACE_START_CROSS_CPU})
set(CMAKE_CXX_COMPILER ${race_start_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${race_start_cross_triplet})

# The cross C library and C++ library live under /usr/TRIPLET, the multiarch
# packages under /usr/lib/TRIPLET: libraries and packages are looked up in
# both, programs on the build machine alone.
set(CMAKE_FIND_ROOT_PATH /usr/${race_start_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The programs run with the target's multiarch C library, where the target's
# dynamic loader finds it (/lib/TRIPLET), not with the cross compiler's older
# copy under /usr/TRIPLET (qemu's -L): a program that forks under qemu with
# that copy hangs or crashes in the child.
find_program(RACE_START_QEMU qemu-${RACE_START_CROSS_CPU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RACE_START_QEMU})
