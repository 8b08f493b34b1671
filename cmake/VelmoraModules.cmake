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

# How test code is compiled. Tests' own code is not optimised (-O0): it is
# mostly assertions, each compiled once and run a few times, and optimising
# it cost a quarter of its compile time; what the tests test, the suite's
# libraries, keeps the build's full optimisation. Every test binary reuses a
# precompiled GoogleTest header: parsing GoogleTest costs more than most test
# files do. A precompiled header serves only objects built with the same
# code-model flags, so there are two: one for the tests whose code is
# position-independent (those that use Qt, which asks it of its users) and
# one for all others. GCC frees its own memory in collections, each once its heap has
# grown by ggc-min-expand percent over at least ggc-min-heapsize KiB; test
# code, with the floor at 512 MiB, rarely collects, which took a sixteenth
# off its compile time for up to a third more memory a step (a gigabyte at
# most). The optimised libraries gained nothing from it.
option(VELMORA_TEST_PCH "Precompile GoogleTest's header once for every test binary" ON)

function(_velmora_test_options out)
  set(test_options -O0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND test_options --param=ggc-min-expand=400 --param=ggc-min-heapsize=524288)
  endif()
  set(${out} ${test_options} PARENT_SCOPE)
endfunction()

function(_velmora_test_compile target)
  set_property(TARGET ${target} PROPERTY VELMORA_TEST_CODE ON)
  _velmora_test_options(test_options)
  target_compile_options(${target} PRIVATE ${test_options})
  if(NOT VELMORA_TEST_PCH)
    return()
  endif()
  # Called once the binary's libraries are linked: whether its code is
  # position-independent follows from them (Qt asks it of its users, and so
  # does any of the suite's libraries that passes Qt on). A folder may link
  # more libraries afterwards: velmora_library_pch() chooses again once
  # every folder is read.
  _velmora_needs_pic(${target} own pic)
  _velmora_test_pch(${target} ${pic})
endfunction()

# Makes <target> reuse the GoogleTest header compiled for its code model
# (pic 1: position-independent), made when first needed.
function(_velmora_test_pch target pic)
  set(pch velmora_test_pch)
  if(pic)
    set(pch velmora_test_pch_pic)
  endif()
  if(NOT TARGET ${pch})
    add_library(${pch} STATIC ${PROJECT_SOURCE_DIR}/testing/test_pch.cpp)
    set_property(TARGET ${pch} PROPERTY POSITION_INDEPENDENT_CODE ${pic})
    target_link_libraries(${pch} PRIVATE GTest::gtest)
    _velmora_test_options(test_options)
    target_compile_options(${pch} PRIVATE ${test_options})
    target_precompile_headers(${pch} PRIVATE
      <gtest/gtest.h> <string> <vector> <memory> <functional> <filesystem> <chrono> <thread> <map>)
  endif()
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT reused STREQUAL pch)
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${pch})
    add_dependencies(${target} ${pch})
  endif()
endfunction()

function(_velmora_test_binary target label files libs dpr2)
  if(NOT files)
    return()
  endif()
  add_executable(${target} ${files})
  # Every test program keeps its settings in a scratch folder of its own.
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/testing/isolated_defaults.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/testing/isolated_defaults.cpp
    TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gmock GTest::gtest_main)
  _velmora_test_compile(${target})
  target_compile_definitions(${target} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELMORA_ORACLES="${VELMORA_ORACLES}")
  # A folder whose tests are long by nature (a run stopped at every write)
  # sets VELMORA_TEST_TIMEOUT before velmora_tests; the limit only catches
  # a test that hangs.
  # Where CTest has no times of an earlier run (a fresh build folder), it
  # starts the tests of highest COST first: the long ones, then the system
  # tests (seconds each), the desktop tests, and last the unit tests (a
  # fraction of a second each), which fill the gaps; a long test started last
  # would hold up the end of the run while the other cores idle.
  if(VELMORA_TEST_TIMEOUT)
    set(cost 30)
  elseif(label STREQUAL "system")
    set(cost 10)
  elseif(label STREQUAL "gui")
    set(cost 2)
  else()
    set(cost 1)
  endif()
  if(NOT VELMORA_TEST_TIMEOUT)
    set(VELMORA_TEST_TIMEOUT 300)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${VELMORA_TEST_TIMEOUT} COST ${cost})
  if(dpr2)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX "dpr2:"
      PROPERTIES LABELS ${label} TIMEOUT ${VELMORA_TEST_TIMEOUT} COST ${cost}
                 ENVIRONMENT "VELMORA_TEST_DPR=2")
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

# The suite's own libraries and programs (every target that is not test
# code) reuse precompiled standard-library headers: a batch of sources
# spends a second and a half parsing them otherwise, about a tenth of the
# libraries' compile time. The headers are the standard ones nearly every
# batch includes anyway; none of the suite's own, so that a floor still sees
# only what it includes. A precompiled header serves only objects compiled
# with the same code model, and the Qt libraries ask position-independent
# code (-fPIC) of their users: there is one header for the targets that use
# Qt, through their own dependencies or those of a dependency, and one for
# the others. GCC only; -DVELMORA_LIBRARY_PCH=OFF turns it off.
# velmora_library_pch() runs once, after every folder is read; it also
# chooses each test binary's GoogleTest header again.
option(VELMORA_LIBRARY_PCH "Precompile the standard headers once for the suite's libraries and programs" ON)

# Sets <out> to 1 when the target's own options (scope "own") or those it
# passes on to its dependents (scope "interface") make its code
# position-independent, else to 0. Only targets visible in the top folder
# are followed: a folder's own pkg-config targets are taken to pass on no
# -fPIC (a wrong guess shows as GCC's warning that the header is not used).
# The answers are kept per pass: velmora_library_pch() starts a pass of its
# own, so that no answer given before a folder linked more is reused.
function(_velmora_needs_pic target scope out)
  get_property(pass GLOBAL PROPERTY _VELMORA_PIC_PASS)
  set(key _VELMORA_PIC${pass}_${scope}_${target})
  get_property(known GLOBAL PROPERTY ${key} SET)
  if(known)
    get_property(pic GLOBAL PROPERTY ${key})
    set(${out} ${pic} PARENT_SCOPE)
    return()
  endif()
  set(pic 0)
  if(scope STREQUAL "own")
    set(option_properties COMPILE_OPTIONS)
    set(link_properties LINK_LIBRARIES)
    get_target_property(own_pic ${target} POSITION_INDEPENDENT_CODE)
    if(own_pic)
      set(pic 1)
    endif()
  else()
    set(option_properties INTERFACE_COMPILE_OPTIONS)
    set(link_properties INTERFACE_LINK_LIBRARIES)
  endif()
  get_target_property(interface_pic ${target} INTERFACE_POSITION_INDEPENDENT_CODE)
  if(interface_pic)
    set(pic 1)
  endif()
  foreach(property IN LISTS option_properties)
    get_target_property(options ${target} ${property})
    if(options MATCHES "-fPIC|-fpic")
      set(pic 1)
    endif()
  endforeach()
  foreach(property IN LISTS link_properties)
    get_target_property(deps ${target} ${property})
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      # A dependency named for linking only passes on no compile options.
      if(pic OR dep MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET ${dep})
        continue()
      endif()
      _velmora_needs_pic(${dep} interface pic)
    endforeach()
  endforeach()
  set_property(GLOBAL PROPERTY ${key} ${pic})
  set(${out} ${pic} PARENT_SCOPE)
endfunction()

function(_velmora_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _velmora_targets_below(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(velmora_library_pch)
  set_property(GLOBAL PROPERTY _VELMORA_PIC_PASS _final)
  _velmora_targets_below(${PROJECT_SOURCE_DIR} targets)
  # Each test binary's GoogleTest header again, now that every folder has
  # linked what it links.
  if(VELMORA_TEST_PCH)
    foreach(target IN LISTS targets)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(reused MATCHES "^velmora_test_pch")
        _velmora_needs_pic(${target} own pic)
        _velmora_test_pch(${target} ${pic})
      endif()
    endforeach()
  endif()
  if(NOT VELMORA_LIBRARY_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(pch_source ${PROJECT_BINARY_DIR}/velmora_library_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT
    "// Carries the precompiled standard headers of the suite's libraries and programs.\n")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(test_code ${target} VELMORA_TEST_CODE)
    get_target_property(own_pch ${target} PRECOMPILE_HEADERS)
    get_target_property(reused_pch ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(test_code OR own_pch OR reused_pch)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    _velmora_needs_pic(${target} own pic)
    set(pch velmora_library_pch)
    if(pic)
      set(pch velmora_library_pch_pic)
    endif()
    if(NOT TARGET ${pch})
      add_library(${pch} STATIC ${pch_source})
      set_property(TARGET ${pch} PROPERTY POSITION_INDEPENDENT_CODE ${pic})
      target_precompile_headers(${pch} PRIVATE
        <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
        <deque> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
        <string_view> <system_error> <thread> <tuple> <unordered_map> <utility> <variant>
        <vector>)
    endif()
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${pch})
    add_dependencies(${target} ${pch})
  endforeach()
endfunction()
