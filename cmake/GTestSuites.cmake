# One CTest test per GoogleTest suite of a test program: `ctest` names what failed by suite
# (host/LanSleepSmmTest, Faults/DeadEcTest) while a program starts once per suite, not once per
# test — the start of a sanitizer build costs more than most tests. The suites are listed from the
# program itself after each build (--gtest_list_tests), so a new suite needs no registration.
#
#   platform_gtest_suites(<target> [PREFIX <text>] [EXTRA_ARG <argument>])

function(platform_gtest_suites target)
  cmake_parse_arguments(ARG "" "PREFIX;EXTRA_ARG" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}_${ARG_PREFIX}" stem)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${stem}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${stem}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            "-DPREFIX=${ARG_PREFIX}" "-DEXTRA_ARG=${ARG_EXTRA_ARG}" "-DOUTPUT=${list_file}"
            -P "${PLATFORM_SOURCE_DIR}/cmake/ListGTestSuites.cmake"
    BYPRODUCTS "${list_file}"
    VERBATIM)
  file(WRITE "${include_file}" "if(EXISTS \"${list_file}\")\n  include(\"${list_file}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
