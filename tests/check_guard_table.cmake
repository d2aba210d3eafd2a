# Keeps the table of tests/README.md honest: every test it names
# (`executable.Suite.Name` in backticks, in the rows of its table) must be
# one that the executable lists. Run as
#   cmake -DTABLE=tests/README.md -DTEST_DIR=build/default/tests
#         [-DEMULATOR="qemu-aarch64 -L /usr/aarch64-linux-gnu"]
#         -P tests/check_guard_table.cmake
# It names each entry that is missing, with its row, and fails.
cmake_minimum_required(VERSION 3.25)

foreach(variable TABLE TEST_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_guard_table: -D${variable}=... is needed")
  endif()
endforeach()
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")

# Lines are split into a list by hand: CMake would split a row at a ';'
# and join rows across an unmatched '[', so both are set aside first.
file(READ "${TABLE}" text)
string(REPLACE ";" "<semicolon>" text "${text}")
string(REPLACE "[" "<open>" text "${text}")
string(REPLACE "]" "<close>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(rows)
foreach(line IN LISTS lines)
  if(line MATCHES "^\\|")
    list(APPEND rows "${line}")
  endif()
endforeach()
set(named)
set(executables)
set(row_count 0)
foreach(row IN LISTS rows)
  string(REGEX MATCHALL "`[a-z0-9_]+_test\\.[^` ]+`" entries "${row}")
  if(NOT entries)
    continue()
  endif()
  math(EXPR row_count "${row_count} + 1")
  string(REGEX MATCH "^\\| *([^|]*[^ |]) *\\|" first_cell "${row}")
  set(row_name "${CMAKE_MATCH_1}")
  string(REPLACE "<semicolon>" ";" row_name "${row_name}")
  string(REPLACE "<open>" "[" row_name "${row_name}")
  string(REPLACE "<close>" "]" row_name "${row_name}")
  foreach(entry IN LISTS entries)
    string(REPLACE "`" "" entry "${entry}")
    string(REGEX MATCH "^[a-z0-9_]+_test" executable "${entry}")
    list(APPEND executables ${executable})
    list(APPEND named "${entry}")
    set("row_of_${entry}" "${row_name}")
  endforeach()
endforeach()
if(row_count EQUAL 0)
  message(FATAL_ERROR "check_guard_table: no row of ${TABLE} names a test")
endif()
list(REMOVE_DUPLICATES executables)

# The suite's tests as `executable.Suite.Name`, from each executable's own
# list ("Suite." lines, then "  Name" lines, parameters after a '#').
set(listed)
foreach(executable IN LISTS executables)
  set(path "${TEST_DIR}/${executable}")
  if(NOT EXISTS "${path}")
    continue()
  endif()
  execute_process(COMMAND ${emulator} "${path}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "check_guard_table: ${path} --gtest_list_tests "
                        "failed: ${status}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      list(APPEND listed "${executable}.${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()

set(missing 0)
list(REMOVE_DUPLICATES named)
foreach(entry IN LISTS named)
  if(NOT entry IN_LIST listed)
    message("not a test of the suite: ${entry} (row: ${row_of_${entry}})")
    math(EXPR missing "${missing} + 1")
  endif()
endforeach()
if(missing GREATER 0)
  message(FATAL_ERROR "check_guard_table: ${missing} entries of ${TABLE} "
                      "name no test")
endif()
