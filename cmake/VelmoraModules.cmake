# One CMake target per module.
#
# velmora_module(NAME <target> [DEPS <targets and libraries>...] [SOURCES_GLOB <globs>...]
#                [EXCLUDE <files>...])
#   A static library made from the module folder's *.cpp files (not its tests/),
#   less the files named in EXCLUDE (relative to the folder).
#   A folder that has no source yet gives an INTERFACE target, so that
#   dependents can name it already.
#
# velmora_tests(MODULE <target> [LIBS ...] [GUI_DPR2])
#   tests/*_test.cpp    -> <target>_tests,    CTest label "unit"
#   tests/*_systest.cpp -> <target>_systests, CTest label "system"
#   tests/*_guitest.cpp -> <target>_guitests, CTest label "gui"
#   GUI_DPR2: the GUI tests run a second time on a screen of device pixel
#   ratio 2 (VELMORA_TEST_DPR=2), as CTest tests named "dpr2:<case>".
# Each GoogleTest case becomes one CTest test (discovered before the run,
# so building never runs test code).
#
# velmora_test_program(NAME <target> SOURCES <files>... LIBS <targets>...
#                      FOR <test binary target> DEFINE <macro>)
#   A program that a test binary starts (a second process, a child of a
#   given kind): built with the test binary, which finds it through the
#   macro <macro>, its path. Nothing happens when the test binary is not
#   built.

function(velmora_test_program)
  cmake_parse_arguments(A "" "NAME;FOR;DEFINE" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET ${A_FOR})
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
  add_dependencies(${A_FOR} ${A_NAME})
  target_compile_definitions(${A_FOR} PRIVATE ${A_DEFINE}="$<TARGET_FILE:${A_NAME}>")
endfunction()

function(velmora_module)
  cmake_parse_arguments(A "" "NAME" "DEPS;SOURCES_GLOB;EXCLUDE" ${ARGN})
  if(NOT A_SOURCES_GLOB)
    set(A_SOURCES_GLOB *.cpp *.c)
  endif()
  set(globs)
  foreach(g IN LISTS A_SOURCES_GLOB)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${g})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

# How test code is compiled. Tests' own code is optimised lightly (-O1):
# what they test, the suite's libraries, keeps the build's full
# optimisation. Every test binary reuses a precompiled GoogleTest header:
# parsing GoogleTest costs more than most test files do. A precompiled
# header serves only objects built with the same code-model flags, so there
# are two: one for the Qt tests (position-independent code, as Qt asks of
# its users) and one for all others; every test binary is built with
# -pthread, which some of the suite's libraries bring and the others do not.
option(VELMORA_TEST_PCH "Precompile GoogleTest's header once for every test binary" ON)

function(_velmora_test_compile target label)
  target_compile_options(${target} PRIVATE -O1)
  if(NOT VELMORA_TEST_PCH)
    return()
  endif()
  set(pch velmora_test_pch)
  if(label STREQUAL "gui")
    set(pch velmora_test_pch_qt)
  endif()
  if(NOT TARGET ${pch})
    add_library(${pch} STATIC ${PROJECT_SOURCE_DIR}/testing/test_pch.cpp)
    target_link_libraries(${pch} PRIVATE GTest::gtest)
    if(label STREQUAL "gui")
      target_link_libraries(${pch} PRIVATE Qt6::Core)
    endif()
    target_compile_options(${pch} PRIVATE -pthread -O1)
    target_precompile_headers(${pch} PRIVATE
      <gtest/gtest.h> <string> <vector> <memory> <functional> <filesystem> <chrono> <thread> <map>)
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

function(_velmora_test_binary target label files libs dpr2)
  if(NOT files)
    return()
  endif()
  add_executable(${target} ${files})
  _velmora_test_compile(${target} ${label})
  target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELMORA_ORACLES="${VELMORA_ORACLES}")
  # A folder whose tests are long by nature (a run stopped at every write)
  # sets VELMORA_TEST_TIMEOUT before velmora_tests; the limit only catches
  # a test that hangs.
  if(NOT VELMORA_TEST_TIMEOUT)
    set(VELMORA_TEST_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${VELMORA_TEST_TIMEOUT})
  if(dpr2)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "dpr2:"
      PROPERTIES LABELS ${label} TIMEOUT ${VELMORA_TEST_TIMEOUT} ENVIRONMENT "VELMORA_TEST_DPR=2")
  endif()
endfunction()

function(velmora_tests)
  cmake_parse_arguments(A "GUI_DPR2" "MODULE" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB unit CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB sys CONFIGURE_DEPENDS ${dir}/*_systest.cpp)
  file(GLOB gui CONFIGURE_DEPENDS ${dir}/*_guitest.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  set(libs ${A_MODULE} ${A_LIBS})
  foreach(kind IN ITEMS unit sys gui)
    if(${kind})
      set(files_${kind} ${${kind}} ${support})
    else()
      set(files_${kind} "")
    endif()
  endforeach()
  _velmora_test_binary(${A_MODULE}_tests unit "${files_unit}" "${libs}" OFF)
  _velmora_test_binary(${A_MODULE}_systests system "${files_sys}" "${libs}" OFF)
  _velmora_test_binary(${A_MODULE}_guitests gui "${files_gui}" "${libs}" ${A_GUI_DPR2})
endfunction()
