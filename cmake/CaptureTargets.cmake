# capture_library(NAME [SOURCES ...] DEPS ... [PRIVATE_DEPS ...] [OPTIONS ...]
#                 [PRECOMPILE header ...])
# A static library rooted at the repository top, so includes read
# "foundation/Json.h", "CaptureClientCore/diagnostics/CaptureDiagnostics.h".
# A folder is one library: without SOURCES it takes every .cpp file of the
# folder whose CMakeLists.txt calls it. PRECOMPILE names headers (from the
# repository top) that most of its files parse: they are precompiled once
# for the library.
function(capture_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;OPTIONS;PRECOMPILE" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_OPTIONS)
    target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  endif()
  capture_precompile_project_headers(${name} ${ARG_PRECOMPILE})
endfunction()

# capture_precompile_project_headers(TARGET header ...): precompiles the
# headers, named from the repository top, for every file of the target.
option(CAPTURE_PRECOMPILE_PROJECT_HEADERS "Precompile the headers targets name with PRECOMPILE" ON)
function(capture_precompile_project_headers target)
  if(NOT CAPTURE_PRECOMPILE_PROJECT_HEADERS)
    return()
  endif()
  set(headers)
  foreach(header IN LISTS ARGN)
    list(APPEND headers "${PROJECT_SOURCE_DIR}/${header}")
  endforeach()
  if(headers)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# The optimization of test code (test binaries and their support libraries)
# in optimized builds. The libraries under test keep the build type's level,
# so what is tested is what ships and the benchmarks measure it; the test
# bodies are drivers, mostly coroutines and GoogleTest macros, whose code
# generation at -O2 was most of a clean build. -Og still optimizes (and keeps
# the code debuggable); it compiles faster here than -O0 and -O1.
set(CAPTURE_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimization flag of test code in optimized builds (empty: the build type's)")

# capture_test_code_options(): applies CAPTURE_TEST_OPTIMIZATION to every
# target defined after it in the calling directory and below (tests/).
macro(capture_test_code_options)
  if(CAPTURE_TEST_OPTIMIZATION)
    add_compile_options($<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${CAPTURE_TEST_OPTIMIZATION}>)
  endif()
endmacro()

# capture_precompile_headers(TARGET SOURCES ... HEADERS ...): precompiles
# the heavy HEADERS for those SOURCES of the target only (the files that
# include them); the target's other files are compiled without them.
function(capture_precompile_headers target)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS" ${ARGN})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  get_target_property(all_sources ${target} SOURCES)
  foreach(source IN LISTS all_sources)
    if(NOT source IN_LIST ARG_SOURCES)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Headers every test file includes, precompiled once per test binary of at
# least four files (for fewer the precompiling costs more than it saves).
# GoogleTest alone took 12% off the test files' compile time; adding the
# JSON library or Asio made it slower, as most test files do not use them.
set(CAPTURE_TEST_PRECOMPILED_HEADERS <gtest/gtest.h> CACHE STRING "Headers precompiled for each test binary (empty: none)")

function(capture_test_precompile_headers target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(CAPTURE_TEST_PRECOMPILED_HEADERS AND count GREATER_EQUAL 4)
    target_precompile_headers(${target} PRIVATE ${CAPTURE_TEST_PRECOMPILED_HEADERS})
  endif()
endfunction()

# capture_tests(NAME [GLOBS ...] [EXCLUDE regex] DEPS ... [LABELS ...] [PRECOMPILE header ...])
# One test binary from the files matching the globs, relative to the folder
# whose CMakeLists.txt calls it (default "*Tests.cpp": the folder's tests).
# Files named *IntegrationTests.cpp go into NAME_integration, labelled
# "integration"; the rest are labelled "unit" (LABELS are appended: "unit-tsan").
# PRECOMPILE: headers (from the repository top) most of the unit files parse.
function(capture_tests name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "GLOBS;DEPS;LABELS;PRECOMPILE" ${ARGN})
  if(NOT ARG_GLOBS)
    set(ARG_GLOBS "*Tests.cpp")
  endif()
  set(unit_sources)
  set(integration_sources)
  foreach(pattern IN LISTS ARG_GLOBS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    foreach(f IN LISTS found)
      if(ARG_EXCLUDE AND f MATCHES "${ARG_EXCLUDE}")
        continue()
      endif()
      if(f MATCHES "IntegrationTests\\.cpp$")
        list(APPEND integration_sources ${f})
      else()
        list(APPEND unit_sources ${f})
      endif()
    endforeach()
  endforeach()
  # Discovered tests take one label each (a list does not survive the trip
  # through the discovery step): "unit", "unit-tsan", "integration", ...
  # `ctest -L` matches labels as regular expressions, so "-L unit" selects
  # every unit binary and "-L tsan" the ones built for ThreadSanitizer.
  list(JOIN ARG_LABELS "-" extra_labels)
  set(unit_labels unit)
  set(integration_labels integration)
  if(extra_labels)
    string(APPEND unit_labels "-${extra_labels}")
    string(APPEND integration_labels "-${extra_labels}")
  endif()
  if(unit_sources)
    add_executable(${name} ${unit_sources})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} capture_test_support GTest::gmock GTest::gtest_main)
    capture_test_precompile_headers(${name})
    capture_precompile_project_headers(${name} ${ARG_PRECOMPILE})
    gtest_discover_tests(${name} PROPERTIES LABELS "${unit_labels}" DISCOVERY_TIMEOUT 120)
    if("tsan" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY CAPTURE_TSAN_TEST_TARGETS ${name})
    endif()
  endif()
  if(integration_sources)
    add_executable(${name}_integration ${integration_sources})
    target_link_libraries(${name}_integration PRIVATE ${ARG_DEPS} capture_test_support GTest::gmock GTest::gtest_main)
    capture_test_precompile_headers(${name}_integration)
    gtest_discover_tests(${name}_integration PROPERTIES LABELS "${integration_labels}" DISCOVERY_TIMEOUT 120)
  endif()
endfunction()

# capture_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark program.
function(capture_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
