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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# lw_tests(<component target> [SOURCES ...] [DEPS ...])
# Builds <target>_tests from tests/*_test.cpp (or SOURCES) and registers it
# with CTest as "<target>", so `ctest -R <target>` selects one component's
# tests. With LW_TEST_PER_CASE every case is registered on its own as
# "<target>.<Suite>.<Case>": finer reports, but each case then pays the
# start-up of a large sanitizer binary (about a second), which costs a
# two-core CI machine a quarter of an hour for ~1800 cases.
function(lw_tests target)
  if(NOT LW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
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
    LW_FIXTURES_DIR="${LW_SHARED_DIR}/fixtures"
    LW_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  lw_project_target(${exe})
  lw_use_pch(${exe})
  if(LW_TEST_PER_CASE)
    gtest_discover_tests(${exe} TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${target} TIMEOUT 300)
  else()
    add_test(NAME ${target} COMMAND ${exe})
    set_tests_properties(${target} PROPERTIES LABELS ${target} TIMEOUT 1800)
  endif()
endfunction()
