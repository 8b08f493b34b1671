# Fuzz targets.
#
# velmora_fuzz_target(NAME <target> ENTRY <file> [LIBS ...] [CORPUS <folder>]
#                     [ARGS <libFuzzer options>...])
#   ENTRY defines velmora_fuzz::run_one (testing/fuzz/fuzz_entry.h). Every
#   build makes <target>_corpus_tests (label "unit"), which runs each file of
#   the corpus folder (default: fuzz/corpus/<target> of the module) through
#   it. A build configured with -DVELMORA_FUZZ=ON (clang only; fuzz/run makes
#   one in build-fuzz/) also makes the libFuzzer program <target> and lists
#   it, with its corpus and options, in <build>/fuzz_targets.tsv.
#
# With VELMORA_FUZZ every object of the build is instrumented for coverage
# and built with AddressSanitizer and UndefinedBehaviorSanitizer, so that a
# target sees into the libraries it links.

option(VELMORA_FUZZ "Build the libFuzzer targets, with every object instrumented (clang only)" OFF)
if(VELMORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

define_property(GLOBAL PROPERTY VELMORA_FUZZ_MANIFEST
  BRIEF_DOCS "Lines of fuzz_targets.tsv" FULL_DOCS "name, program, corpus folder, libFuzzer options")

# Adds one line to the list fuzz/run reads.
function(velmora_fuzz_register name program corpus)
  string(JOIN " " args ${ARGN})
  set_property(GLOBAL APPEND_STRING PROPERTY VELMORA_FUZZ_MANIFEST "${name}\t${program}\t${corpus}\t${args}\n")
endfunction()

function(velmora_fuzz_target)
  cmake_parse_arguments(A "" "NAME;ENTRY;CORPUS" "LIBS;ARGS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${A_NAME})
  endif()
  add_library(${A_NAME}_entry STATIC ${A_ENTRY})
  target_include_directories(${A_NAME}_entry PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME}_entry PUBLIC ${A_LIBS} velmora_fuzz_support)

  add_executable(${A_NAME}_corpus_tests ${PROJECT_SOURCE_DIR}/testing/fuzz/corpus_replay_test.cpp)
  target_link_libraries(${A_NAME}_corpus_tests PRIVATE ${A_NAME}_entry GTest::gtest GTest::gtest_main)
  _velmora_test_compile(${A_NAME}_corpus_tests)
  target_compile_definitions(${A_NAME}_corpus_tests PRIVATE VELMORA_FUZZ_CORPUS="${A_CORPUS}")
  gtest_discover_tests(${A_NAME}_corpus_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${A_NAME}."
    PROPERTIES LABELS unit TIMEOUT 300)

  if(VELMORA_FUZZ)
    add_executable(${A_NAME} ${PROJECT_SOURCE_DIR}/testing/fuzz/libfuzzer_main.cpp)
    target_link_libraries(${A_NAME} PRIVATE ${A_NAME}_entry)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    velmora_fuzz_register(${A_NAME} $<TARGET_FILE:${A_NAME}> ${A_CORPUS} ${A_ARGS})
  endif()
endfunction()

# Writes <build>/fuzz_targets.tsv; called once, after every module.
function(velmora_fuzz_write_manifest)
  if(VELMORA_FUZZ)
    get_property(lines GLOBAL PROPERTY VELMORA_FUZZ_MANIFEST)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.tsv CONTENT "${lines}")
  endif()
endfunction()
