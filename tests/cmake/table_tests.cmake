# SPDX-License-Identifier: Apache-2.0
# Read by ctest (a TEST_INCLUDE_FILES entry of tests/CMakeLists.txt): adds one
# test per table of the GoogleTest executable ${binary}, that is per
# parameterised test, running all its rows in one process
# (--gtest_filter=Prefix/Suite.Test/*), with the label ${label}. The list is
# made again whenever the executable is newer than ${tests_file}.
#   binary, label, tests_file: set by the including file
if(NOT EXISTS "${binary}")
  return()  # not built: its other tests say so
endif()
if(NOT EXISTS "${tests_file}" OR NOT "${tests_file}" IS_NEWER_THAN "${binary}"
   OR NOT "${tests_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(COMMAND "${binary}" --gtest_list_tests "--gtest_filter=*/*"
                  WORKING_DIRECTORY "${working_dir}" TIMEOUT 10
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tables of ${binary} failed (${status}):\n${listing}${errors}")
  endif()
  # "Prefix/Suite." lines, each followed by "  Test/Row  # GetParam() = ..."
  # lines; the printed parameters go first (they may hold any character).
  string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(tables "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  (.+)/[^/]+$")
      list(APPEND tables "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES tables)
  set(script "")
  foreach(table IN LISTS tables)
    string(APPEND script
           "add_test([==[${table}]==] [==[${binary}]==] [==[--gtest_filter=${table}/*]==])\n"
           "set_tests_properties([==[${table}]==] PROPERTIES LABELS ${label} WORKING_DIRECTORY [==[${working_dir}]==])\n")
  endforeach()
  file(WRITE "${tests_file}" "${script}")
endif()
include("${tests_file}")
