# Helpers that give every project target the same warnings, sanitizers and
# precompiled header, and every component the same layout:
#   libs/<component>/include/lw/<name>/*.hpp, src/*.cpp, tests/*_test.cpp

set(LW_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Warnings (errors when LW_WERROR) for code we write; third-party headers are
# system includes and stay quiet.
function(lw_project_target target)
  target_compile_options(${target} PRIVATE ${LW_WARNINGS})
  if(LW_WERROR)
    # A precompiled header that does not fit only costs time; it is no error.
    target_compile_options(${target} PRIVATE -Werror -Wno-error=invalid-pch)
  endif()
endfunction()

# Unity builds: a component's sources (and its tests) are compiled a batch at a
# time, so the heavy headers (Asio, GoogleTest, Boost.JSON) are parsed and
# their templates instantiated once per batch instead of once per file.
# Sources in one batch share a translation unit: names in anonymous
# namespaces and `static` functions must differ between the files of a
# component. A file that cannot share one is marked
#   set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# GCC's -Wsubobject-linkage takes every file a batch includes for a header
# (a type using an anonymous-namespace type "in a header" would differ per
# translation unit); a batch includes each file exactly once, so it is off.
function(lw_unity target)
  if(LW_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${LW_UNITY_BUILD_BATCH_SIZE})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Test code (test executables, fakes, test seams): under UBSan it reports
# undefined behaviour with a trap (the sanitizer's stack trace names the
# line) instead of calling the runtime with a message. That drops most of the
# code the checks add, and test code is most of what a sanitizer build
# compiles.
# GCC cannot trap its dynamic-type (vptr) check, so test code goes without
# it; the program's own code keeps every check and the full messages.
function(lw_test_code target)
  if(LW_SANITIZE MATCHES "undefined" AND LW_UBSAN_TRAP_IN_TESTS)
    target_compile_options(${target} PRIVATE -fsanitize-undefined-trap-on-error)
  endif()
endfunction()

function(lw_use_pch target)
  if(LW_USE_PCH AND TARGET lw_pch)
    target_precompile_headers(${target} REUSE_FROM lw_pch)
  endif()
endfunction()

# lw_component(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES every src/*.cpp is compiled; without any source the
# component is header-only (an INTERFACE library).
function(lw_component target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  endif()
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                         PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    lw_project_target(${target})
    lw_use_pch(${target})
    lw_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# lw_tests(<component target> [TSAN] [COST seconds] [SOURCES ...] [DEPS ...])
# Builds <target>_tests from tests/*_test.cpp (or SOURCES) and registers it
# with CTest as "<target>", so `ctest -R <target>` selects one component's
# tests. With LW_TEST_PER_CASE every case is registered on its own as
# "<target>.<Suite>.<Case>": finer reports, but each case then pays the
# start-up of a large sanitizer binary (about a second), which costs a
# two-core CI machine a quarter of an hour for ~1800 cases.
# TSAN marks tests that also run under ThreadSanitizer (code with threads of
# its own): they carry the label "tsan" and are built by the target
# lw_tsan_tests, which is all `make test` builds in its TSan stage.
# COST is about how many seconds the tests take in the sanitizer builds. CTest
# starts the costliest tests first, but a fresh checkout has no record of their
# times yet: without it a two-core run started the longest suite last and
# ended with it running alone (about 35 s of a cold `make test`).
function(lw_tests target)
  if(NOT LW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "COST" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  endif()
  if(NOT ARG_SOURCES)
    return()  # a component whose tests are not written yet
  endif()
  set(exe ${target}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${target} ${ARG_DEPS} lw_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${exe} PRIVATE
    LW_FIXTURES_DIR="${LW_FIXTURES_DIR}"
    LW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  lw_project_target(${exe})
  lw_test_code(${exe})
  lw_use_pch(${exe})
  lw_unity(${exe})
  set(labels ${target})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(lw_tsan_tests ${exe})
  endif()
  if(LW_TEST_PER_CASE)
    gtest_discover_tests(${exe} TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
  else()
    add_test(NAME ${target} COMMAND ${exe})
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 1800)
    if(ARG_COST)
      set_tests_properties(${target} PROPERTIES COST ${ARG_COST})
    endif()
  endif()
endfunction()

# lw_fuzz(<target> NAME <test name> LABEL <component target> SOURCES ... [DEPS ...]
#         [INCLUDES ...] SEEDS <dir or file>... [DICT <file>] [SECONDS <s>])
# A fuzz target of a reader of outside input: its LLVMFuzzerTestOneInput
# linked with the project's seeded mutation driver (tests/support/src/
# fuzz_driver.cpp), built with the project's compiler and sanitizers, so that
# readers built on std::expected are fuzzed too. With tests on, the test run
# gives it SECONDS (default LW_READER_FUZZ_SECONDS) from the seeds; `make
# fuzz` runs it long.
set(LW_READER_FUZZ_SECONDS 10 CACHE STRING "Seconds the test run gives each reader's fuzz target")
function(lw_fuzz target)
  cmake_parse_arguments(ARG "" "NAME;LABEL;DICT;SECONDS" "SOURCES;DEPS;INCLUDES;SEEDS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/tests/support/src/fuzz_driver.cpp")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
  lw_project_target(${target})
  if(NOT LW_BUILD_TESTS)
    return()
  endif()
  set(seconds ${LW_READER_FUZZ_SECONDS})
  if(ARG_SECONDS)
    set(seconds ${ARG_SECONDS})
  endif()
  set(args -max_total_time=${seconds})
  if(ARG_DICT)
    list(APPEND args -dict=${ARG_DICT})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${target} ${args} ${ARG_SEEDS})
  # The driver exits 0 only when no input broke an invariant (a broken one
  # aborts, as does a sanitizer's report).
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABEL};fuzz" TIMEOUT 300 COST ${seconds})
endfunction()
