# tarvel_library(NAME [DEPS target...] [TEST_DEPS target...] [SUBDIRS folder...])
#
# Makes the library tarvel_NAME from every .cc in the calling folder except *_test.cc,
# *_fuzz.cc and *_bench.cc, and one test program NAME_test from the *_test.cc files,
# linked with GoogleTest and registered with CTest. Each of SUBDIRS (relative to the
# calling folder) adds its sources to the same library and its tests to the same test
# program: a group of files gets a folder without becoming a library of its own. The
# include root is src/, so a header is included as "base/json.h".
function(tarvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dir ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  set(srcs)
  set(tests)
  foreach(dir ${globs})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${dir}/*.cc)
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
    list(APPEND srcs ${dir_srcs})
    list(APPEND tests ${dir_tests})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cc$")
  set(lib tarvel_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      TARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "TARVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};TARVEL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# tarvel_fuzz_target(NAME SOURCE file DEPS target... CORPUS dir... [OPTIONS flag...] [NO_REPLAY])
#
# A fuzz target: SOURCE defines LLVMFuzzerTestOneInput. Always built as NAME_replay, a
# plain program that feeds it every file of the CORPUS directories, each file's
# truncations and some byte flips, registered with CTest (NO_REPLAY when a test program
# replays the corpus already). With TARVEL_FUZZ=ON also the libFuzzer binary NAME, listed
# with its corpus and libFuzzer OPTIONS in fuzz_targets.txt of the build directory, which
# scripts/fuzz reads.
function(tarvel_fuzz_target name)
  cmake_parse_arguments(ARG "NO_REPLAY" "SOURCE" "DEPS;CORPUS;OPTIONS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SOURCE})
  set(corpus)
  foreach(dir ${ARG_CORPUS})
    list(APPEND corpus ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  if(NOT ARG_NO_REPLAY)
    add_executable(${name}_replay ${src} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cc)
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  endif()
  if(TARVEL_FUZZ)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
    list(JOIN corpus "," corpus_list)
    list(JOIN ARG_OPTIONS " " options)
    set_property(GLOBAL APPEND PROPERTY TARVEL_FUZZ_LINES
      "${name} $<TARGET_FILE:${name}> ${corpus_list} ${options}")
  endif()
endfunction()
