# Cross build for arm64 (aarch64) Linux.
set(RACE_START_CROSS_CPU aarch64)
set(RACE_START_CROSS_ARCH arm64)  # Debian's name
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
