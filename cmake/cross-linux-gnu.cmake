# The part of a cross build for Linux that every target shares, included by
# the target's toolchain file once it has set RACE_START_CROSS_CPU (the GNU
# name of its processor) and RACE_START_CROSS_ARCH (Debian's). Debian's cross compiler builds; the tests run
# under qemu-user, with the target's libraries from a sysroot that
# tests/target-cache makes (tests/CMakeLists.txt).
set(race_start_cross_triplet ${RACE_START_CROSS_CPU}-linux-gnu)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${RACE_START_CROSS_CPU})
set(CMAKE_CXX_COMPILER ${race_start_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${race_start_cross_triplet})

# The cross C library and C++ library live under /usr/TRIPLET; the tests
# add the target's own libraries (tests/CMakeLists.txt). Programs are looked
# up on the build machine alone.
set(CMAKE_FIND_ROOT_PATH /usr/${race_start_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(RACE_START_QEMU qemu-${RACE_START_CROSS_CPU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RACE_START_QEMU})
