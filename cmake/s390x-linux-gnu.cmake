# Cross build for s390x Linux, big-endian.
set(RACE_START_CROSS_CPU s390x)
set(RACE_START_CROSS_ARCH s390x)  # Debian's name
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
