# A cross build's test programs link the target's libraries from a sysroot
# of Debian's packages for the target (tests/target-cache, in the user's
# cache), and run under qemu-user with its C library: included where they
# are found, after the toolchain file has named the target.
if(CMAKE_CROSSCOMPILING)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tests/target-cache sysroot ${RACE_START_CROSS_ARCH}
    OUTPUT_VARIABLE race_start_sysroot OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The ${RACE_START_CROSS_ARCH} tests need the target's "
      "libraries, which tests/target-cache could not fetch (above).")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${race_start_sysroot})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${race_start_sysroot})
  endif()
endif()
