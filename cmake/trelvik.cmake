# One static library per subsystem, built from the package folders it lists.
# A package folder holds foo.cpp with foo_test.cpp beside it; platform
# variants are foo_mac.cpp and foo_linux.cpp, of which CMake picks one;
# foo_fuzz.cpp files are libFuzzer entry points.

# The checkout and the built program, for tests (src/testing/paths.hpp).
# Written into one generated file so that no test source carries a path of
# this checkout on its command line.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/testing_paths.cpp CONTENT
"#include \"testing/paths.hpp\"
namespace trelvik::testing {
const char* SourceDir() { return \"${CMAKE_SOURCE_DIR}\"; }
const char* TrelvikBinary() { return \"$<TARGET_FILE:trelvik>\"; }
}  // namespace trelvik::testing
")

# A generated folder of links, one per package folder of `base`, that a
# target puts on its include path: a source then sees exactly the headers of
# the packages linked there. Links left from an earlier package list go
# first.
function(trelvik_include_root root base)
  file(MAKE_DIRECTORY ${root})
  file(GLOB old LIST_DIRECTORIES true ${root}/*)
  foreach(link IN LISTS old)
    file(REMOVE ${link})
  endforeach()
  foreach(pkg IN LISTS ARGN)
    if(EXISTS ${base}/${pkg})
      file(CREATE_LINK ${base}/${pkg} ${root}/${pkg} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# The shared test helpers (src/testing), seen by test binaries only.
trelvik_include_root(${CMAKE_BINARY_DIR}/include/testing ${CMAKE_SOURCE_DIR}/src testing)

function(trelvik_package_wanted pkg out)
  if(TRELVIK_PACKAGES STREQUAL "" OR pkg IN_LIST TRELVIK_PACKAGES)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# trelvik_unity(TARGET): compiles a library's sources a few at a time as one
# source each (TRELVIK_UNITY). Most of a source's compile time goes to the
# headers and the inline code they bring, which a batch then compiles once.
# Names at file scope must therefore differ between the sources of one
# library, also inside anonymous namespaces.
function(trelvik_unity target)
  if(TRELVIK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A type of an anonymous namespace used by a class of another source of
    # the batch is fine here: the batch is one source only for the compiler.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# trelvik_subsystem(NAME PACKAGES pkg... DEPS lib... LIBS external...)
function(trelvik_subsystem name)
  cmake_parse_arguments(ARG "" "" "PACKAGES;DEPS;LIBS;TEST_LIBS" ${ARGN})
  set(sources)
  set(tests)
  set(fuzzers)
  if(APPLE)
    set(other_platform "_linux")
  else()
    set(other_platform "_mac")
  endif()
  set(partial FALSE)
  foreach(pkg IN LISTS ARG_PACKAGES)
    trelvik_package_wanted(${pkg} wanted)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${pkg})
      continue()
    endif()
    if(NOT wanted)
      set(partial TRUE)
      continue()
    endif()
    file(GLOB pkg_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pkg}/*.cpp)
    foreach(f IN LISTS pkg_files)
      get_filename_component(stem ${f} NAME_WE)
      if(stem MATCHES "_test$")
        list(APPEND tests ${f})
      elseif(stem MATCHES "_fuzz$")
        list(APPEND fuzzers ${f})
      elseif(stem MATCHES "${other_platform}$")
        continue()
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()

  # The library's headers: its own packages' folders, reached as
  # "pkg/foo.hpp". Its users see them through the library, PUBLIC along the
  # DEPS chain, so a library sees its own headers and those below it, and an
  # include of a higher library's header does not compile.
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  trelvik_include_root(${root} ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_PACKAGES})

  if(NOT sources)
    # A subsystem whose packages are not built yet still links its lower ones.
    add_library(trelvik_${name} INTERFACE)
    target_include_directories(trelvik_${name} INTERFACE ${root} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(trelvik_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(trelvik_${name} STATIC ${sources})
  target_include_directories(trelvik_${name} PUBLIC ${root} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(trelvik_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_LIBS})
  # A library built without some of its packages (the fuzz run) compiles
  # its sources one by one: a batch may reach into a package left out, and a
  # target then could not link the one source it needs from that batch.
  if(NOT partial)
    trelvik_unity(trelvik_${name})
  endif()

  if(TRELVIK_TESTS AND tests)
    add_executable(${name}_test ${tests} ${CMAKE_BINARY_DIR}/generated/testing_paths.cpp)
    # Tests also see the shared test helpers of src/testing.
    target_include_directories(${name}_test PRIVATE ${CMAKE_BINARY_DIR}/include/testing)
    target_link_libraries(${name}_test PRIVATE trelvik_${name} ${ARG_LIBS} ${ARG_TEST_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # GoogleTest's header costs a test source more to compile than most of
    # its own code: the sources of one test binary share it precompiled.
    target_precompile_headers(${name}_test PRIVATE <gtest/gtest.h>)
    # Most of a test source's compile time goes to optimising it; a test's
    # own code runs little, so it is compiled without (the code under test
    # keeps the build's level).
    target_compile_options(${name}_test PRIVATE -O0)
    trelvik_unity(${name}_test)
    if(TRELVIK_PACKAGES STREQUAL "")
      add_dependencies(${name}_test trelvik)
    endif()
    # Each binary runs as shards of about 20 tests: one process per test
    # would start a sanitized binary, which costs more than most tests, for
    # each, while a shard of a hundred tests that run the built program
    # takes minutes beside a build, near CTest's time limit. The tests are
    # counted at configure time, by their definitions.
    set(defined 0)
    foreach(f IN LISTS tests)
      file(STRINGS ${f} definitions REGEX "^TEST(_F|_P)?\\(")
      list(LENGTH definitions n)
      math(EXPR defined "${defined} + ${n}")
    endforeach()
    math(EXPR shards "(${defined} + 19) / 20")
    if(shards LESS 1)
      set(shards 1)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name}_test --gtest_brief=1)
      set_tests_properties(${name}_${i} PROPERTIES ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};TRELVIK_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    endforeach()
  endif()

  if(TRELVIK_FUZZ AND fuzzers)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE trelvik_${name} ${ARG_LIBS})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzzers ${stem})
    endforeach()
  endif()
endfunction()

# trelvik_layering_check(LIBRARY HEADER): a test that a source of LIBRARY
# including HEADER, a header of the library above it, does not compile. The
# source is built on its own by the test, so the build itself stays green;
# the test passes only when the compiler names that header as not found.
function(trelvik_layering_check library header)
  if(NOT TRELVIK_TESTS OR NOT TARGET trelvik_${library})
    return()
  endif()
  set(probe layering_${library})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layering/${library}.cpp CONTENT
"// A source of trelvik_${library} that reaches up a layer: it must not compile.
#include \"${header}\"
")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/layering/${library}.cpp)
  target_link_libraries(${probe} PRIVATE trelvik_${library})
  add_test(NAME ${probe}_sees_no_higher_header
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  string(REPLACE "." "\\." pattern ${header})
  set_tests_properties(${probe}_sees_no_higher_header PROPERTIES
    PASS_REGULAR_EXPRESSION "${pattern}: No such file or directory;'${pattern}' file not found"
    # Builds in the shared build folder take turns.
    RESOURCE_LOCK build_folder)
endfunction()

# trelvik_embed(TARGET NAMESPACE DIR SYMBOL FILE [SYMBOL FILE]...): each FILE
# of DIR (below the current source folder) becomes the std::string_view
# NAMESPACE::SYMBOL, compiled into TARGET.
function(trelvik_embed target namespace dir)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} symbol)
    list(GET pairs ${j} file)
    set(in ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${file})
    set(out ${CMAKE_BINARY_DIR}/generated/embed/${symbol}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
      DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
      COMMENT "Embedding ${dir}/${file}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
