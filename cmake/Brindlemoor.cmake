# Helpers shared by every folder's CMakeLists.txt.

set(BM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# The sanitizers the tests use, each with the suffix of its library builds.
set(BM_SANITIZERS "thread" "address,undefined")
set(BM_SANITIZER_SUFFIXES "tsan" "asan")
# Instrumented code and tests are built at -O1 with line tables only (-g1): the level the
# sanitizers are meant for, and about half the compile time of -O2 -g under ASan/UBSan, while
# reports still carry file:line. See docs/build_time.md for the figures.
set(BM_SANITIZER_CODEGEN -O1 -g1 -fno-omit-frame-pointer)
# GCC 12 reports false maybe-uninitialized warnings under the sanitizers (std::optional and the
# like); the plain build still checks them.
set(BM_SANITIZER_FLAGS ${BM_SANITIZER_CODEGEN} -Wno-maybe-uninitialized)
# Test sources are built at -Og with line tables only (a quarter less compile time than -O2 -g);
# the code they test keeps the build type's optimisation and full debug info.
set(BM_TEST_CODEGEN -Og -g1)

# lld links the test programs in about half the time of GNU ld (they carry the libraries' debug
# info, 100-200 MB each).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld BM_HAVE_LLD)
if(BM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sources of one library or one test program are compiled a few to a file (CMake's unity build):
# the shared headers (STL, json, gtest) are then parsed once per batch instead of once per source,
# which halves a clean build. Turn it off for quicker rebuilds of a single file while working.
option(BM_UNITY_BUILD "Compile sources a few to a file (faster clean builds)" ON)
set(BM_UNITY_BATCH 8)
if(BM_UNITY_BUILD)
  # A class of one source with a member whose type is local to that source is fine; once the
  # source is included into a batch file GCC takes it for a header and warns.
  list(APPEND BM_WARNINGS -Wno-subobject-linkage)
endif()

function(_bm_unity target)
  if(BM_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BM_UNITY_BATCH})
  endif()
endfunction()

function(_bm_sanitizer_suffix sanitize out)
  list(FIND BM_SANITIZERS "${sanitize}" _i)
  if(_i LESS 0)
    set(${out} "" PARENT_SCOPE)
  else()
    list(GET BM_SANITIZER_SUFFIXES ${_i} _s)
    set(${out} ${_s} PARENT_SCOPE)
  endif()
endfunction()

# bm_library(NAME SOURCES a.cpp b.cpp [ALONE c.cpp] DEPS other_lib PkgConfig::X)
# Beside NAME, each library has one instrumented build per sanitizer, NAME_tsan and NAME_asan
# (object libraries, built only when a sanitized test needs them), so that every sanitized test
# shares one build of the code it tests instead of compiling it again.
# Sources listed under ALONE are compiled on their own, outside the unity batches: they keep
# file-local names (style constants and the like) that other sources of the library use too, or
# take so long alone that a batch holding them would hold up the build.
function(bm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;ALONE;DEPS" ${ARGN})
  if(A_ALONE)
    set_source_files_properties(${A_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    list(APPEND A_SOURCES ${A_ALONE})
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${BM_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    _bm_unity(${name})
    foreach(_san _suffix IN ZIP_LISTS BM_SANITIZERS BM_SANITIZER_SUFFIXES)
      # The plain library's compile settings are read at generation time, so options added to
      # it after this call (e.g. -O3) apply to the instrumented builds as well.
      add_library(${name}_${_suffix} OBJECT EXCLUDE_FROM_ALL ${A_SOURCES})
      target_include_directories(${name}_${_suffix} PRIVATE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${name}_${_suffix} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
      target_compile_options(${name}_${_suffix} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_OPTIONS>
        -fsanitize=${_san} ${BM_SANITIZER_FLAGS})
      target_include_directories(${name}_${_suffix} INTERFACE $<TARGET_PROPERTY:${name},INTERFACE_INCLUDE_DIRECTORIES>)
      _bm_unity(${name}_${_suffix})
    endforeach()
    foreach(_s ${A_SOURCES})
      get_filename_component(_abs ${_s} ABSOLUTE)
      set_property(GLOBAL PROPERTY BM_SOURCE_OWNER:${_abs} ${name})
    endforeach()
    set_property(GLOBAL PROPERTY BM_LIBRARY_HAS_SOURCES:${name} TRUE)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL PROPERTY BM_LIBRARY_DEPS:${name} "${A_DEPS}")
endfunction()

# bm_test(NAME SOURCES t.cpp DEPS lib [LABELS l] [ENV K=V ...] [SERIAL] [ALONE]
#         [SANITIZE thread|address,undefined [INSTRUMENT lib ...]])
# Each GoogleTest case becomes its own CTest test, run in a process of its own. With SANITIZE, the
# code under test is linked in its instrumented build: name its libraries in INSTRUMENT. (A
# project source listed in SOURCES, as older tests do, stands for its library in INSTRUMENT.)
# DEPS stay uninstrumented.
#
# The tests of one folder that run alike (same sanitizer, ENV, LABELS and SERIAL) are built into
# one program, tests_<folder>[_tsan|_asan][_serial][_<hash>], its sources compiled a few to a
# file: gtest and the project's headers are then parsed and the libraries linked once per
# program rather than once per test. NAME stays a target: an interface library that the program
# links, so a folder can still give one test include paths, definitions (INTERFACE) and
# dependencies. ALONE compiles the test's sources outside the batches (file-local names that
# clash with another test's, or a source slow enough to hold up a batch).
function(bm_test name)
  cmake_parse_arguments(A "SERIAL;ALONE" "SANITIZE" "SOURCES;DEPS;LABELS;ENV;INSTRUMENT" ${ARGN})
  set(_suffix "")
  if(A_SANITIZE)
    _bm_sanitizer_suffix("${A_SANITIZE}" _suffix)
  endif()
  set(_sources "")
  set(_instrument ${A_INSTRUMENT})
  foreach(_s ${A_SOURCES})
    get_filename_component(_abs ${_s} ABSOLUTE)
    if(_suffix)
      get_property(_owner GLOBAL PROPERTY BM_SOURCE_OWNER:${_abs})
      if(_owner)
        list(APPEND _instrument ${_owner})
        continue()
      endif()
      # A project source that no library declared so far claims gets compiled into the test
      # again: say so, since it usually means the library's folder is added after the tests.
      foreach(_tree src tools)
        string(FIND "${_abs}" "${CMAKE_SOURCE_DIR}/${_tree}/" _at)
        if(_at EQUAL 0)
          message(WARNING "bm_test(${name}): ${_s} belongs to no bm_library declared before it; "
                          "it is compiled into the test instead of linked from the library's ${_suffix} build")
        endif()
      endforeach()
    endif()
    list(APPEND _sources ${_abs})
  endforeach()
  # Under ThreadSanitizer every project library the test reaches is instrumented: code left
  # plain makes its threads' accesses and atomics invisible, and the sanitizer then reports
  # their shared objects (a stop callback on a simulator thread's stack, the last release of a
  # result a detached thread shares) as races.
  if(_suffix STREQUAL "tsan")
    set(_queue ${A_DEPS} ${_instrument})
    set(_reached "")
    while(_queue)
      list(POP_FRONT _queue _l)
      if(_l IN_LIST _reached)
        continue()
      endif()
      list(APPEND _reached ${_l})
      get_property(_l_deps GLOBAL PROPERTY BM_LIBRARY_DEPS:${_l})
      list(APPEND _queue ${_l_deps})
    endwhile()
    foreach(_l ${_reached})
      get_property(_known GLOBAL PROPERTY BM_LIBRARY_HAS_SOURCES:${_l})
      if(_known)
        list(APPEND _instrument ${_l})
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES _instrument)
  if(A_INSTRUMENT AND NOT _suffix)
    message(FATAL_ERROR "bm_test(${name}): INSTRUMENT needs SANITIZE thread or address,undefined")
  endif()
  if(A_ALONE)
    set_source_files_properties(${_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  # Every object of an instrumented library goes into the test, so a plain copy that a helper
  # library pulls in (a signal generator, a simulator) never stands in for it.
  set(_links "")
  foreach(_lib ${_instrument})
    get_property(_known GLOBAL PROPERTY BM_LIBRARY_HAS_SOURCES:${_lib})
    if(NOT _known)
      message(FATAL_ERROR "bm_test(${name}): ${_lib} is not a bm_library with sources")
    endif()
    get_property(_lib_deps GLOBAL PROPERTY BM_LIBRARY_DEPS:${_lib})
    list(APPEND _links ${_lib}_${_suffix} ${_lib_deps})
  endforeach()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${A_DEPS})

  file(RELATIVE_PATH _folder "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" _folder "${_folder}")
  set(_group tests_${_folder})
  if(_suffix)
    string(APPEND _group _${_suffix})
  endif()
  if(A_SERIAL)
    string(APPEND _group _serial)
  endif()
  if(A_ENV OR A_LABELS)
    string(MD5 _h "${A_ENV}|${A_LABELS}")
    string(SUBSTRING ${_h} 0 6 _h)
    string(APPEND _group _${_h})
  endif()
  get_directory_property(_groups BM_TEST_GROUPS)
  if(NOT _group IN_LIST _groups)
    set_property(DIRECTORY APPEND PROPERTY BM_TEST_GROUPS ${_group})
    set_property(DIRECTORY PROPERTY BM_TEST_${_group}_SANITIZE "${A_SANITIZE}")
    set_property(DIRECTORY PROPERTY BM_TEST_${_group}_SERIAL "${A_SERIAL}")
    set_property(DIRECTORY PROPERTY BM_TEST_${_group}_ENV "${A_ENV}")
    set_property(DIRECTORY PROPERTY BM_TEST_${_group}_LABELS "${A_LABELS}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY BM_TEST_${_group}_MEMBERS ${name})
  set_property(DIRECTORY APPEND PROPERTY BM_TEST_${_group}_SOURCES ${_sources})
  set_property(DIRECTORY APPEND PROPERTY BM_TEST_${_group}_LINKS ${_links})
  get_directory_property(_deferred BM_TEST_DEFERRED)
  if(NOT _deferred)
    set_property(DIRECTORY PROPERTY BM_TEST_DEFERRED TRUE)
    cmake_language(DEFER CALL _bm_test_programs)
  endif()
endfunction()

# Runs once a folder's CMakeLists.txt is read: one program per group of bm_test calls.
function(_bm_test_programs)
  get_directory_property(_groups BM_TEST_GROUPS)
  foreach(_g ${_groups})
    foreach(_p SANITIZE SERIAL ENV LABELS MEMBERS SOURCES LINKS)
      get_directory_property(_${_p} BM_TEST_${_g}_${_p})
    endforeach()
    list(REMOVE_DUPLICATES _SOURCES)
    add_executable(${_g} ${_SOURCES})
    _bm_unity(${_g})
    target_compile_options(${_g} PRIVATE ${BM_TEST_CODEGEN})
    if(_SANITIZE)
      target_compile_options(${_g} PRIVATE -fsanitize=${_SANITIZE} ${BM_SANITIZER_CODEGEN})
      target_link_options(${_g} PRIVATE -fsanitize=${_SANITIZE})
      list(APPEND _LABELS sanitizer)
    endif()
    target_link_libraries(${_g} PRIVATE ${_LINKS} ${_MEMBERS})
    target_include_directories(${_g} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${_g} PRIVATE ${BM_WARNINGS})
    target_link_libraries(${_g} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests find the source and build trees through these, wherever CTest runs them.
    target_compile_definitions(${_g} PRIVATE BM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BM_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(_props "")
    if(_ENV)
      list(JOIN _ENV "\\;" _env)
      list(APPEND _props ENVIRONMENT "${_env}")
    endif()
    if(_LABELS)
      list(APPEND _props LABELS "${_LABELS}")
    endif()
    # SERIAL: tests that keep pace with a real-time device run alone, not beside a loaded
    # machine's other tests.
    if(_SERIAL)
      list(APPEND _props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${_g} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endforeach()
endfunction()

# bm_tool(NAME SOURCES main.cpp DEPS lib): a program under tools/ that users run. `make run`
# builds these with the program (target `program`), and nothing a test alone needs.
function(bm_tool name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY BM_USER_TOOLS ${name})
endfunction()

# bm_bench(NAME SOURCES b.cpp DEPS lib) -> bench_NAME, run by `make bench` (target `benchmarks`).
function(bm_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  set_property(GLOBAL APPEND PROPERTY BM_BENCHMARKS bench_${name})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(bench_${name} PRIVATE ${BM_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  # All benchmarks land in build/bench/, where `make bench` runs them.
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
