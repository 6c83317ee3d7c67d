# Helpers shared by every folder of the tree.

# tv_static_library(<target> <folder> [SUBDIRS ...] [DEPS ...])
# One static library per folder; its sources are every .cpp/.c below <folder>/src
# (or <folder> itself when it has no src/), headers live beside them. A folder split into
# SUBDIRS stays one library: their sources join it and each is an include folder of it as the
# folder itself is, so headers are still included by their bare names.
function(tv_static_library target folder)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${folder})
  set(dirs ${dir})
  foreach(s ${ARG_SUBDIRS})
    list(APPEND dirs ${dir}/${s})
  endforeach()
  set(globs)
  foreach(d ${dirs})
    list(APPEND globs ${d}/*.cpp ${d}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(NOT srcs)
    # An empty module still gets a target so that dependants link.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${dirs})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# tv_gtest(<name> <test folder> [SUBDIRS ...] [DEPS ...])
# One GoogleTest program per test folder, from every *_test.cpp in it; the *_test.cpp of its
# SUBDIRS join the same program. Support files (*_support.cpp and shared headers) stay in the
# test folder itself, which is the include folder of every test in it or below it.
function(tv_gtest name folder)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${folder})
  set(globs ${dir}/*_test.cpp ${dir}/*_support.cpp)
  foreach(s ${ARG_SUBDIRS})
    list(APPEND globs ${dir}/${s}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/CaseTimeLimit.cpp)
  target_include_directories(${name} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tv_testsupport GTest::gtest_main GTest::gmock)
  # The test cases themselves are built without the undefined-behaviour checks, which double the
  # compile time of gtest's templates; the code under test keeps both sanitizers, and AddressSanitizer
  # still watches the tests' own buffers.
  if(TV_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  # The program runs whole (its cases in their written order, which catches what one case leaves
  # for the next) and once more suite by suite, each suite in a fresh process (which catches a
  # suite that passes only after another one). Every case has a time limit of its own
  # (CaseTimeLimit.cpp), so a hang fails within minutes.
  add_test(NAME ${name}.whole COMMAND ${name})
  add_test(NAME ${name}.suites COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/tools/gtest-by-suite
    $<TARGET_FILE:${name}>)
  set_tests_properties(${name}.whole ${name}.suites PROPERTIES LABELS unit TIMEOUT 1500
    RESOURCE_GROUPS "cpus:4")
endfunction()

# The main program's own modules log without the reset check; everything else keeps it.
function(tv_log_reset_check target value)
  target_compile_definitions(${target} PRIVATE TV_LOG_RESET_CHECK=${value})
endfunction()
