# The build switches and the source check of cmake/kelp.cmake, seen from
# outside: configures a copy of the tree (so that a probe file never lands in
# the real one) with each switch and checks what the configure says.
#   cmake -DSOURCE=<tree> -DWORK=<scratch dir> -DGENERATOR=<generator>
#         -DCXX=<compiler> -DCC=<compiler> -DVST3_SDK=<dir> -P build_options_test.cmake
cmake_minimum_required(VERSION 3.25)

set(tree ${WORK}/tree)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${tree})
file(COPY ${SOURCE}/CMakeLists.txt ${SOURCE}/cmake ${SOURCE}/src ${SOURCE}/tests DESTINATION ${tree})
set(failures 0)

# configure(OK|FAIL TEXT [-Dx=y...]): one configure of the copy; OK expects
# success, FAIL a failure whose message contains TEXT (lines unwrapped).
function(configure expect text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DKELP_VST3_SDK=${VST3_SDK}
            -DKELP_BENCH=OFF ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${err}")
  set(why "")
  if(expect STREQUAL "OK" AND NOT rc EQUAL 0)
    set(why "failed:\n${err}")
  elseif(expect STREQUAL "FAIL" AND rc EQUAL 0)
    set(why "succeeded, expected the error \"${text}\"")
  elseif(expect STREQUAL "FAIL")
    string(FIND "${said}" "${text}" at)
    if(at LESS 0)
      set(why "did not say \"${text}\":\n${err}")
    endif()
  endif()
  if(why)
    message(SEND_ERROR "configure ${ARGN} ${why}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

# expect_config(TEXT...): the generated build description holds each TEXT.
function(expect_config)
  file(READ ${build}/generated/kelp_build_config.h header)
  foreach(text IN LISTS ARGN)
    string(FIND "${header}" "${text}" at)
    if(at LESS 0)
      message(SEND_ERROR "kelp_build_config.h lacks '${text}':\n${header}")
      math(EXPR n "${failures} + 1")
      set(failures ${n} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# expect_built(YES|NO FILE): whether FILE is compiled by the generated build.
function(expect_built expect file)
  file(READ ${build}/build.ninja ninja)
  string(FIND "${ninja}" "${file}" at)
  if((expect STREQUAL "YES" AND at LESS 0) OR (expect STREQUAL "NO" AND NOT at LESS 0))
    message(SEND_ERROR "${file}: expected built ${expect}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

set(none -DKELP_EDITORS=none -DKELP_AUDIO=none -DKELP_LV2=OFF -DKELP_TESTS=OFF)

# The defaults are the backends in the tree, and so is each at none/OFF.
configure(OK "" -DKELP_TESTS=OFF)
expect_config("kEditors = \"x11\"" "kAudio = \"portaudio\"" "#define KELP_BUILD_LV2 1")
expect_built(YES "src/plugins/lv2/lv2_discovery.cpp")
expect_built(YES "src/platform/editor_window_x11.cpp")
expect_built(NO "src/platform/editor_window_none.cpp")
expect_built(YES "src/monitor/audio_devices_portaudio.cpp")
expect_built(NO "src/monitor/monitor_none.cpp")
configure(OK "" ${none})
expect_config("kEditors = \"none\"" "kAudio = \"none\"" "#define KELP_BUILD_LV2 0")
expect_built(NO "src/plugins/lv2/lv2_discovery.cpp")
expect_built(YES "src/monitor/monitor_none.cpp")
expect_built(NO "src/monitor/audio_devices_portaudio.cpp")
expect_built(YES "src/platform/editor_window_none.cpp")
expect_built(NO "src/platform/editor_window_x11.cpp")

# A value no backend has, and a backend that is not in the tree yet.
configure(FAIL "KELP_EDITORS must be x11 or none, not \"wayland\"." ${none} -DKELP_EDITORS=wayland)
configure(FAIL "KELP_AUDIO must be portaudio or none, not \"\"." ${none} -DKELP_AUDIO=)
# A tree without the LV2 folder (as a trimmed copy might be) says so.
file(RENAME ${tree}/src/plugins/lv2 ${WORK}/lv2-aside)
configure(FAIL "KELP_LV2=ON: src/plugins/lv2/ is not in this tree yet. Configure with -DKELP_LV2=OFF." ${none} -DKELP_LV2=ON)
configure(OK "" ${none})
file(RENAME ${WORK}/lv2-aside ${tree}/src/plugins/lv2)

# A source file that no list names stops the configure, naming it.
file(WRITE ${tree}/src/net/unlisted_probe.cpp "int unlistedProbe() { return 1; }\n")
configure(FAIL "These source files are in no target's list" ${none})
configure(FAIL "src/net/unlisted_probe.cpp" ${none})
file(REMOVE ${tree}/src/net/unlisted_probe.cpp)
configure(OK "" ${none})

# A format folder behind its switch: left out whole when off, with its tests
# and its test plug-ins (an unlisted file in it then goes unnoticed); built,
# with them, when on, and then the source check covers it.
file(WRITE ${tree}/src/plugins/lv2/lv2_unlisted_probe.cpp "int lv2Probe() { return 2; }\n")
configure(OK "" ${none} -DKELP_TESTS=ON)
expect_config("#define KELP_BUILD_LV2 0")
expect_built(NO "src/plugins/lv2/lv2_discovery.cpp")
expect_built(NO "tests/plugins/lv2/lv2_discovery_test.cpp")
expect_built(NO "tests/fixtures/lv2/gain/gain.cpp")
# The test of a backend left out is left out with it.
expect_built(NO "editor_window_x11_test.cpp")
configure(FAIL "src/plugins/lv2/lv2_unlisted_probe.cpp" ${none} -DKELP_TESTS=ON -DKELP_LV2=ON)
file(REMOVE ${tree}/src/plugins/lv2/lv2_unlisted_probe.cpp)
configure(OK "" ${none} -DKELP_TESTS=ON -DKELP_LV2=ON)
expect_config("#define KELP_BUILD_LV2 1")
expect_built(YES "src/plugins/lv2/lv2_discovery.cpp")
expect_built(YES "tests/plugins/lv2/lv2_discovery_test.cpp")
expect_built(YES "tests/fixtures/lv2/gain/gain.cpp")
configure(OK "" ${none} -DKELP_TESTS=ON -DKELP_EDITORS=x11)
expect_config("kEditors = \"x11\"")
expect_built(YES "tests/platform/editor_window_x11_test.cpp")
expect_built(NO "tests/monitor/audio_devices_portaudio_test.cpp")
configure(OK "" ${none} -DKELP_TESTS=ON -DKELP_AUDIO=portaudio)
expect_config("kAudio = \"portaudio\"")
expect_built(YES "tests/monitor/audio_devices_portaudio_test.cpp")
expect_built(NO "tests/monitor/monitor_none_test.cpp")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} build option check(s) failed")
endif()
message(STATUS "build options: all checks passed")
