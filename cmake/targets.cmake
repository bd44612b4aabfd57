# Helpers that keep flags and test registration in one place.
#
#   add_lib(name SOURCES a.cc b.cc DEPS other_lib)
#   add_unit_test(name SOURCES a_test.cc DEPS lib [LABELS unit])
#   add_bench(name SOURCES a_bench.cc DEPS lib)        (only with -DBENCH=ON)
#   add_fuzz_target(name DEPS lib [MAX_LEN bytes] [TIMEOUT seconds])

# Warnings are errors for developers and CI (scripts/build turns WERROR on); packagers and users build
# with newer or older compilers whose new warnings must not break their build, so it is off by default.
option(WERROR "Treat compiler warnings as errors" OFF)
set(PROJECT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# The plain build's GCC warnings are the gate; the sanitizer builds (other optimisation, instrumented
# code) and clang's different set in the fuzz build must not stop a build whose job is to find faults
# at run time.
if(WERROR AND NOT FUZZ AND NOT SANITIZE)
  list(APPEND PROJECT_WARNINGS -Werror)
endif()

function(project_target_flags target)
  target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(add_lib name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  project_target_flags(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

function(add_program name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  project_target_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# sentrel's event loop. Asio chooses its backend when it is compiled, and every translation unit of one
# program must agree on it (the socket types and the inline code of the scheduler differ), so a library
# that uses Asio is built once per backend, named with the backend's suffix, and hands the backend's
# macros on to whatever links it:
#   io_uring  fewer system calls per request: completions come back in batches, and a receive or a send
#             needs no readiness wake-up first. sentrel runs on it.
#   epoll     for hosts whose kernel or seccomp policy refuses io_uring: sentrel starts sentrel-epoll,
#             which lies beside it, in its place (sentrel/uring_probe.cc).
# The thread sanitizer follows data handed between threads through its intercepted system calls; data
# that the kernel moves through the ring passes unseen, so its build runs the same code on epoll. The
# sanitizer and fuzz builds skip the second build (SENTREL_EPOLL_FALLBACK), to save their time.
if(SANITIZE STREQUAL "thread")
  set(io_uring_default OFF)
else()
  set(io_uring_default ON)
endif()
option(SENTREL_IO_URING "Run sentrel's event loop on io_uring" ${io_uring_default})
if(SENTREL_IO_URING AND NOT SANITIZE AND NOT FUZZ)
  set(fallback_default ON)
else()
  set(fallback_default OFF)
endif()
option(SENTREL_EPOLL_FALLBACK "Also build sentrel-epoll, for hosts that refuse io_uring" ${fallback_default})
if(SENTREL_IO_URING)
  pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
  set(SENTREL_BACKENDS uring)
else()
  set(SENTREL_BACKENDS epoll)
endif()
if(SENTREL_IO_URING AND SENTREL_EPOLL_FALLBACK)
  list(APPEND SENTREL_BACKENDS epoll)
endif()

# The library name for a backend: the first of SENTREL_BACKENDS gets the plain name.
function(asio_lib_name out name backend)
  list(GET SENTREL_BACKENDS 0 first)
  if(backend STREQUAL first)
    set(${out} ${name} PARENT_SCOPE)
  else()
    set(${out} ${name}_${backend} PARENT_SCOPE)
  endif()
endfunction()

#   add_asio_lib(name SOURCES a.cc DEPS other_lib ASIO_DEPS lib_made_by_add_asio_lib PCH <header> ...)
function(add_asio_lib name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;ASIO_DEPS;PCH" ${ARGN})
  foreach(backend IN LISTS SENTREL_BACKENDS)
    asio_lib_name(lib ${name} ${backend})
    set(deps ${A_DEPS})
    foreach(dep IN LISTS A_ASIO_DEPS)
      asio_lib_name(d ${dep} ${backend})
      list(APPEND deps ${d})
    endforeach()
    add_lib(${lib} SOURCES ${A_SOURCES} DEPS ${deps} Boost::headers)
    if(backend STREQUAL "uring")
      target_compile_definitions(${lib} PUBLIC BOOST_ASIO_HAS_IO_URING BOOST_ASIO_DISABLE_EPOLL SENTREL_IO_URING=1)
      # Whatever links a library on io_uring gets sentrel's ring: its size and flags, and submissions
      # that leave no stale user data behind (sentrel/uring_ring.cc, sentrel/uring_submit.cc).
      target_link_libraries(${lib} PUBLIC sentrel_uring_ring PkgConfig::LIBURING)
    endif()
    if(A_PCH)
      target_precompile_headers(${lib} PRIVATE ${A_PCH})
    endif()
  endforeach()
endfunction()

# Tests are discovered when ctest runs, so a build does not pay for running every test binary.
# Test binaries know where the built programs and stand-ins live through BIN_DIR.
#
# UNITY_TESTS compiles each test program's sources as one translation unit (CI turns it on): the
# GoogleTest, JSON and library headers are parsed, and their templates compiled, once per program
# instead of once per file. Off by default, so that editing one test recompiles only that file.
option(UNITY_TESTS "Compile each test program as one translation unit" OFF)
function(add_unit_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  if(UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  project_target_flags(${name})
  # In the address build, the undefined-behaviour checks instrument the code under test (libraries,
  # programs, stand-ins, fuzz targets), not the test programs' own code: those checks double the
  # compile time of a GoogleTest translation unit, and the address checks stay on everywhere.
  if(SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE BIN_DIR="${PROJECT_BINARY_DIR}/bin"
                                             SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

function(add_bench name)
  if(NOT BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  project_target_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# A fuzz target lives beside the code it exercises: <folder>/fuzz/<name>_fuzz.cc defines
# LLVMFuzzerTestOneInput, and <folder>/fuzz/corpus/<name>/ holds its seed inputs.
#
#   add_fuzz_target(tar_header DEPS filevalidator MAX_LEN 65536)
#
# With FUZZ=ON (clang) the target is a libFuzzer fuzzer, run by scripts/fuzz. Otherwise it links a
# replay main() and ctest runs it over its corpus (test "fuzz.<name>", label "fuzz"), so every build's
# tests exercise the targets and the inputs that once broke them. MAX_LEN is the longest input the
# fuzzer makes (default 4096 bytes); TIMEOUT the seconds one input may take before it counts as a hang
# (default 10). Both go to the list scripts/fuzz reads (fuzz_targets.tsv in the build directory).
define_property(GLOBAL PROPERTY PROJECT_FUZZ_TARGETS
                BRIEF_DOCS "fuzz targets" FULL_DOCS "name, binary, corpus, max_len, timeout per target")
if(NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
endif()

function(add_fuzz_target name)
  cmake_parse_arguments(A "" "MAX_LEN;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    set(A_SOURCES fuzz/${name}_fuzz.cc)
  endif()
  if(NOT A_MAX_LEN)
    set(A_MAX_LEN 4096)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 10)
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target '${name}' has no seed corpus: ${corpus} does not exist")
  endif()
  set(target ${name}_fuzz)
  add_executable(${target} ${A_SOURCES})
  project_target_flags(${target})
  target_link_libraries(${target} PRIVATE ${A_DEPS} fuzz_support)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # libFuzzer runs each file of a directory once with -runs=0 and stops.
    add_test(NAME fuzz.${name} COMMAND ${target} -runs=0 ${corpus})
  else()
    target_link_libraries(${target} PRIVATE fuzz_replay_main)
    add_test(NAME fuzz.${name} COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  add_dependencies(fuzz_all ${target})
  set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZ_TARGETS
               "${name}\t$<TARGET_FILE:${target}>\t${corpus}\t${A_MAX_LEN}\t${A_TIMEOUT}")
endfunction()

# Writes fuzz_targets.tsv (one target a line: name, binary, corpus, max_len, timeout) for scripts/fuzz.
function(write_fuzz_target_list)
  get_property(rows GLOBAL PROPERTY PROJECT_FUZZ_TARGETS)
  list(JOIN rows "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.tsv CONTENT "${text}\n")
endfunction()
