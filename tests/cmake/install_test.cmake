# `cmake --install` of a built tree into a scratch prefix (with a space and
# a dollar in it, which the desktop entry must quote): both programs side by
# side and the link handler's desktop entry naming the installed launcher.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
set(prefix "${WORK}/pre fix$1")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}${err}")
endif()
set(failures "")
execute_process(COMMAND "${prefix}/bin/kelp-plugin-bridge" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"protocol\":1")
  string(APPEND failures "the installed bridge does not run: ${rc} ${out}\n")
endif()
set(entry "${prefix}/share/applications/kelp-plugin-bridge-launch.desktop")
if(NOT EXISTS "${entry}")
  message(FATAL_ERROR "no desktop entry at ${entry}\n${failures}")
endif()
file(STRINGS "${entry}" lines)
string(REPLACE "$" "\\\\$" quotedPrefix "${prefix}")
foreach(expected IN ITEMS
    "[Desktop Entry]"
    "Type=Application"
    "NoDisplay=true"
    "Exec=\"${quotedPrefix}/bin/kelp-plugin-bridge-launch\" --from-url %u"
    "MimeType=x-scheme-handler/kelp-plugin-bridge;")
  list(FIND lines "${expected}" at)
  if(at LESS 0)
    string(APPEND failures "the entry lacks the line: ${expected}\n")
  endif()
endforeach()
# The installed launcher runs: a page it refuses gives its sentence and 65.
execute_process(COMMAND "${prefix}/bin/kelp-plugin-bridge-launch" "file:///etc/passwd"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 65 OR NOT err MATCHES "refused to open")
  string(APPEND failures "the installed launcher gave ${rc}: ${err}\n")
endif()
if(failures)
  file(READ "${entry}" text)
  message(FATAL_ERROR "${failures}the entry:\n${text}")
endif()
