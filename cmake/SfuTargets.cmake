# Helpers that give every module the same shape.
#
#   sfu_library(<name> SOURCES a.cpp ... [DEPS dep ...] [PUBLIC_DEPS dep ...])
#     DEPS link PRIVATE; PUBLIC_DEPS only what the library's headers include.
#   sfu_test(<name> SOURCES a_test.cpp ... [DEPS dep ...] [LABELS l ...])
#   sfu_bench(<name> SOURCES a_bench.cpp ... [DEPS dep ...])
#   sfu_fuzzer(<name> SOURCES a_fuzz.cpp ... [DEPS dep ...])
#
# Library names follow the directory: "pkg/utils" -> "pkg_utils".

set(SFU_WARNINGS -Wall -Wextra)
if(SFU_SANITIZE STREQUAL "thread")
  set(SFU_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(SFU_SANITIZE)
  set(SFU_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
else()
  set(SFU_SANITIZE_FLAGS "")
endif()

function(sfu_common_options target)
  target_compile_options(${target} PRIVATE ${SFU_WARNINGS})
  if(SFU_SANITIZE)
    target_compile_options(${target} PRIVATE ${SFU_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${SFU_SANITIZE_FLAGS})
  endif()
endfunction()

# DEPS are what the library's sources use; PUBLIC_DEPS what its public headers
# include, which its users then need too. The include roots are the build
# tree's only: an installed or exported target never points at the sources.
function(sfu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(roots $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}> $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}>)
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${roots})
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
    sfu_common_options(${name})
  else()
    # Header-only: everything it uses is included by its headers.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${roots})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_DEPS} ${A_DEPS})
  endif()
endfunction()

function(sfu_test name)
  if(NOT SFU_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  sfu_common_options(${name})
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${A_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(sfu_bench name)
  if(NOT SFU_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  sfu_common_options(${name})
endfunction()

# A fuzz target is built one of two ways. In the clang build of scripts/fuzz
# (SFU_FUZZ) it links libFuzzer. In a test build it links the plain driver of
# cmake/fuzz_replay.cpp instead and is a test (label "fuzz") that runs the
# target once over each seed of its checked-in corpus,
# <module>/fuzz/corpus/<name>/, under the build's sanitizers: the targets
# keep compiling with the tree's compiler and their seeds keep passing,
# without a second build. The replay runs in a network namespace with only
# loopback, as scripts/fuzz does: targets that negotiate take remote
# candidates from their input.
if(SFU_BUILD_TESTS AND NOT SFU_FUZZ)
  add_library(sfu_fuzz_replay OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay.cpp)
  sfu_common_options(sfu_fuzz_replay)
endif()

function(sfu_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(SFU_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -g)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  elseif(SFU_BUILD_TESTS)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "fuzz target ${name} has no seed corpus at ${corpus}")
    endif()
    add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:sfu_fuzz_replay>)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    sfu_common_options(${name})
    add_test(NAME ${name}.seeds
      COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" \"$@\"" $<TARGET_FILE:${name}> ${corpus}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}.seeds PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# sfu_result_ok_tests(<target>...): every add_test whose command is one of
# these executables passes only when it exits 0 and prints the line
# "result: ok" (cmake/ResultOk.cmake runs it and judges both). The launcher
# goes in through the target's CROSSCOMPILING_EMULATOR, which CMake 3.25 puts
# before a target's test commands (TEST_LAUNCHER, made for this, comes with
# 3.29); none of these targets runs in a custom command. Their tests set no
# PASS_REGULAR_EXPRESSION: with one, CTest would ignore the launcher's status.
function(sfu_result_ok_tests)
  set_property(TARGET ${ARGN} PROPERTY CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -P ${CMAKE_SOURCE_DIR}/cmake/ResultOk.cmake --)
endfunction()
