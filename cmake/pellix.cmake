# Build conventions shared by every folder.
#
# pellix_library(NAME <name> [DEPS ...] [TEST_DEPS ...] [EXCLUDE ...])
#   A static library pellix_<name> from this folder's *.cc files, and, with
#   tests enabled, one test program pellix_<name>_test from its *_test.cc
#   files and the helper files beside them that hold no tests
#   (*_test_util.cc). Platform files are picked by suffix: *_win.cc (and
#   *_win_test.cc, *_win_test_util.cc) only on Windows, *_posix.cc (and its
#   test files) only elsewhere.
#   *_fuzz.cc and *_bench.cc are never part of the library.
#
# pellix_add_test(<target>)
#   Registers a test program with CTest: natively every GoogleTest case is its
#   own CTest test; under Wine the program runs as one test, because each
#   Wine process start costs most of a second.
#
# pellix_fuzzer(NAME <name> SOURCES ... DEPS ...)
#   A libFuzzer program, built only with PELLIX_FUZZ on clang.

# Designated initializers that leave defaulted members out are how option
# records are meant to be written; GCC's -Wextra would call each one a
# missing initializer.
set(PELLIX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Clang checks the locking annotations (base/mutex.h, base/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND PELLIX_WARNINGS -Wthread-safety)
endif()
if(PELLIX_WERROR)
  list(APPEND PELLIX_WARNINGS -Werror)
endif()

function(pellix_filter_platform out)
  set(result)
  foreach(f IN LISTS ARGN)
    get_filename_component(n ${f} NAME_WE)
    if(WIN32 AND n MATCHES "_posix(_test|_test_util)?$")
      continue()
    endif()
    if(NOT WIN32 AND n MATCHES "_win(_test|_test_util)?$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Under Wine, test programs that talk to the local server share the one
# server scripts/test starts, and many change its fault rules or count its
# requests: they run one at a time. A program talks to the server through
# pellix_localserver_testing, so linking it is what puts a program in line;
# a list of names would miss the next such program. Call this after the
# program's target_link_libraries.
function(pellix_add_test target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
    get_target_property(libs ${target} LINK_LIBRARIES)
    if("pellix_localserver_testing" IN_LIST libs)
      set_tests_properties(${target} PROPERTIES RESOURCE_LOCK pellix_shared_server)
    endif()
  else()
    include(GoogleTest)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

function(pellix_library)
  cmake_parse_arguments(L "" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_srcs)
  set(test_srcs)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME)
    if(n IN_LIST L_EXCLUDE)
      continue()
    endif()
    if(n MATCHES "_test(_util)?\\.cc$")
      list(APPEND test_srcs ${f})
    elseif(n MATCHES "_(fuzz|bench)\\.cc$")
    else()
      list(APPEND lib_srcs ${f})
    endif()
  endforeach()
  pellix_filter_platform(lib_srcs ${lib_srcs})
  pellix_filter_platform(test_srcs ${test_srcs})
  set(t pellix_${L_NAME})
  if(lib_srcs)
    add_library(${t} STATIC ${lib_srcs})
    target_include_directories(${t} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${t} PUBLIC ${L_DEPS})
    target_compile_options(${t} PRIVATE ${PELLIX_WARNINGS})
  else()
    add_library(${t} INTERFACE)
    target_include_directories(${t} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${t} INTERFACE ${L_DEPS})
  endif()
  if(PELLIX_BUILD_TESTS AND test_srcs)
    add_executable(${t}_test ${test_srcs})
    target_link_libraries(${t}_test PRIVATE ${t} ${L_TEST_DEPS} pellix::gtest_main)
    target_compile_options(${t}_test PRIVATE ${PELLIX_WARNINGS})
    pellix_add_test(${t}_test)
  endif()
endfunction()

function(pellix_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT PELLIX_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_property(GLOBAL APPEND PROPERTY PELLIX_FUZZERS ${F_NAME})
endfunction()
