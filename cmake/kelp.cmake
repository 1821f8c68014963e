# kelp_add_library(NAME DIR [DEPS ...]): one library per src/ folder, its sources
# globbed so that new files need no edit here.
function(kelp_add_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE kelp_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kelp_add_test_dir(NAME DIR [DEPS ...]): every *_test.cpp in DIR goes into one
# GoogleTest executable, its tests discovered by CTest.
function(kelp_add_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock kelp_warnings)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KELP_BRIDGE_EXE="$<TARGET_FILE:kelp-plugin-bridge>"
    KELP_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KELP_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KELP_TEST_VST3_DIR="${CMAKE_BINARY_DIR}/test-vst3")
  if(NOT name MATCHES "^(formats|net)_tests$")
    add_dependencies(${name} kelp-plugin-bridge)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
