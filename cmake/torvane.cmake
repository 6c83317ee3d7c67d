# Helpers shared by every folder of the tree.

# tv_static_library(<target> <folder> [DEPS ...])
# One static library per folder; its sources are every .cpp/.c below <folder>/src
# (or <folder> itself when it has no src/), headers live beside them.
function(tv_static_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT srcs)
    # An empty module still gets a target so that dependants link.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${dir})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# tv_gtest(<name> <test folder> [DEPS ...])
# One GoogleTest program per test folder, from every *_test.cpp in it.
function(tv_gtest name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_support.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tv_testsupport GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS unit TIMEOUT 120)
  # The per-case runs above start a fresh process for every case; the program run whole once
  # catches state that one case leaves for the next.
  add_test(NAME ${name}.whole COMMAND ${name})
  set_tests_properties(${name}.whole PROPERTIES LABELS unit TIMEOUT 1200)
endfunction()

# The main program's own modules log without the reset check; everything else keeps it.
function(tv_log_reset_check target value)
  target_compile_definitions(${target} PRIVATE TV_LOG_RESET_CHECK=${value})
endfunction()
