# bm_fuzz(NAME SOURCES a.cpp ... [LIBS -lx ...] [ARGS ...]): a libFuzzer target built by clang++
# beside the GCC build (libFuzzer needs clang), with ASan and UBSan, run by CTest with ARGS
# (a bounded number of inputs). Without a libFuzzer-capable clang the test reports a skip.
include_guard(GLOBAL)

find_program(BM_FUZZ_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
# Cached: this file is read once, and every folder that calls bm_fuzz needs the answer.
set(BM_FUZZ_AVAILABLE FALSE CACHE INTERNAL "")
if(BM_FUZZ_CLANGXX)
  execute_process(COMMAND ${BM_FUZZ_CLANGXX} -print-resource-dir OUTPUT_VARIABLE _bm_fuzz_res
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _bm_fuzz_rc)
  if(_bm_fuzz_rc EQUAL 0 AND EXISTS "${_bm_fuzz_res}/lib/linux/libclang_rt.fuzzer-x86_64.a")
    set(BM_FUZZ_AVAILABLE TRUE CACHE INTERNAL "")
  endif()
endif()

function(bm_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  if(BM_FUZZ_AVAILABLE)
    set(_bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${_bin}
      COMMAND ${BM_FUZZ_CLANGXX} -std=c++20 -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
              -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/tools
              ${A_SOURCES} ${A_LIBS} -lfmt -pthread -o ${_bin}
      DEPENDS ${A_SOURCES}
      COMMENT "Building the fuzz target ${name} with clang++"
      VERBATIM)
    add_custom_target(${name}_build ALL DEPENDS ${_bin})
    # New inputs go to a corpus folder in the build tree, never into the sources.
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${name} COMMAND ${_bin} ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus ${A_ARGS})
    set_tests_properties(${name} PROPERTIES LABELS "fuzz;sanitizer" TIMEOUT 600)
  else()
    add_test(NAME ${name} COMMAND sh -c "echo 'SKIPPED: clang++ with libFuzzer (Debian packages clang, libclang-rt-14-dev) is not installed'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS fuzz)
  endif()
endfunction()
