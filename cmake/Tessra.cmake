# Shared build helpers: warnings, test registration, fuzz targets.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(NOT TESSRA_FUZZ)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Mbed TLS 2.28 on Debian ships no pkg-config file.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/sha256.h)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto)
if(MBEDTLS_INCLUDE_DIR AND MBEDCRYPTO_LIBRARY AND NOT TARGET tessra::mbedcrypto)
  add_library(tessra::mbedcrypto UNKNOWN IMPORTED)
  set_target_properties(tessra::mbedcrypto PROPERTIES
    IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})
endif()

function(tessra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

# tessra_add_test(<name> SOURCES <files...> LIBS <targets...> [PROPERTIES <ctest props...>])
# Builds one GoogleTest program and registers each of its tests with CTest.
function(tessra_add_test name)
  if(TESSRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  tessra_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# tessra_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# Only built in the fuzz build (clang, -DTESSRA_FUZZ=ON); `make fuzz` runs each for a bounded time.
function(tessra_add_fuzzer name)
  if(NOT TESSRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_property(GLOBAL APPEND PROPERTY TESSRA_FUZZERS ${name})
  # A seed corpus beside the target's source (seeds/<name>/) goes beside the
  # program, where scripts/run-fuzzers.sh looks for it.
  list(GET F_SOURCES 0 first)
  get_filename_component(src_dir ${first} ABSOLUTE)
  get_filename_component(src_dir ${src_dir} DIRECTORY)
  if(EXISTS ${src_dir}/seeds/${name})
    file(COPY ${src_dir}/seeds/${name} DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/seeds)
  endif()
endfunction()

# Libraries built for the fuzz build carry the sanitizers too.
if(TESSRA_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tessra_glob_library(<name> [RECURSE] [LIBS <public deps...>] [TEST_LIBS <extra test deps...>])
# One static library from the directory's *.cpp files; every *_test.cpp joins one test
# program <name>_test, and every fuzz_*.cpp becomes a fuzz target of its own. New files
# join the build without touching this directory's CMakeLists.txt. RECURSE takes the
# files of the subfolders too, for a module whose internals sit in folders; without it
# a subfolder is left to the directory's own CMakeLists.txt.
function(tessra_glob_library name)
  cmake_parse_arguments(L "RECURSE" "" "LIBS;TEST_LIBS" ${ARGN})
  if(L_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  set(lib_src)
  set(test_src)
  set(fuzz_src)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME)
    if(n MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(n MATCHES "^fuzz_")
      list(APPEND fuzz_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  if(lib_src)
    add_library(${name} STATIC ${lib_src})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR}/apps)
    target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
    tessra_warnings(${name})
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR}/apps)
    target_link_libraries(${name} INTERFACE ${L_LIBS} Threads::Threads)
  endif()
  if(test_src)
    tessra_add_test(${name}_test SOURCES ${test_src} LIBS ${name} ${L_TEST_LIBS})
  endif()
  foreach(f IN LISTS fuzz_src)
    get_filename_component(fname ${f} NAME_WE)
    tessra_add_fuzzer(${fname} SOURCES ${f} LIBS ${name})
  endforeach()
endfunction()
