# `cmake --install` of a built tree into a scratch prefix (with a space and
# a dollar in it, which the desktop entry must quote): both programs side by
# side and the link handler's desktop entry naming the installed launcher.
# Then into a plain prefix, whose entry Debian's xdg-open runs for a
# kelp-plugin-bridge: link outside any desktop session.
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
string(REGEX REPLACE "[ \n]+" " " flat "${err}")  # CMake wraps its warnings
if(NOT flat MATCHES "xdg-open outside a desktop session cannot")
  string(APPEND failures "installing where the entry must quote the path gave no warning:\n${err}\n")
endif()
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

# A plain prefix: the entry names the launcher bare, and Debian's xdg-open,
# reading it itself for want of a desktop session, runs it with the link.
# The installed launcher is swapped for one that writes down its arguments.
set(plain "${WORK}/plain")
if(plain MATCHES "[] \t\n\"'\\><~|&;$*?#()`%[]")
  message(STATUS "the build folder's path needs quoting in a desktop entry; the xdg-open check is left out")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${plain}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR err MATCHES "WARNING")
    string(APPEND failures "cmake --install into ${plain} gave ${rc}:\n${out}${err}\n")
  endif()
  set(plainEntry "${plain}/share/applications/kelp-plugin-bridge-launch.desktop")
  file(STRINGS "${plainEntry}" plainLines)
  list(FIND plainLines "Exec=${plain}/bin/kelp-plugin-bridge-launch --from-url %u" at)
  if(at LESS 0)
    string(APPEND failures "the plain prefix's entry does not name the launcher bare: ${plainLines}\n")
  endif()
  find_program(XDG_OPEN xdg-open)
  find_program(XDG_MIME xdg-mime)
  if(NOT XDG_OPEN OR NOT XDG_MIME)
    string(APPEND failures "xdg-open and xdg-mime are needed (scripts/install-deps.sh installs xdg-utils)\n")
  else()
    file(REMOVE "${plain}/bin/kelp-plugin-bridge-launch")
    file(WRITE "${WORK}/fake-launcher" "#!/bin/sh\nprintf '%s\\n' \"$@\" > '${WORK}/opened'\n")
    file(COPY_FILE "${WORK}/fake-launcher" "${plain}/bin/kelp-plugin-bridge-launch")
    file(CHMOD "${plain}/bin/kelp-plugin-bridge-launch" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(MAKE_DIRECTORY "${WORK}/config" "${WORK}/home")
    # No desktop of any kind to detect: not by its variables, not on the
    # session bus. A display is named, as a user at a bare window manager has.
    set(bare ${CMAKE_COMMAND} -E env --unset=DESKTOP_SESSION --unset=XDG_CURRENT_DESKTOP --unset=XDG_SESSION_DESKTOP
             --unset=KDE_FULL_SESSION --unset=GNOME_DESKTOP_SESSION_ID --unset=MATE_DESKTOP_SESSION_ID
             --unset=LXQT_SESSION_CONFIG --unset=DESKTOP --unset=DBUS_SESSION_BUS_ADDRESS --unset=BROWSER
             --unset=WAYLAND_DISPLAY DISPLAY=:93 HOME=${WORK}/home XDG_DATA_HOME=${plain}/share
             XDG_DATA_DIRS=${WORK}/no-data XDG_CONFIG_HOME=${WORK}/config XDG_CONFIG_DIRS=${WORK}/no-config)
    execute_process(COMMAND ${bare} ${XDG_MIME} default kelp-plugin-bridge-launch.desktop
                            x-scheme-handler/kelp-plugin-bridge RESULT_VARIABLE rc ERROR_VARIABLE err)
    set(link "kelp-plugin-bridge://open?url=http%3A%2F%2Flocalhost%3A5173%2F")
    execute_process(COMMAND ${bare} ${XDG_OPEN} "${link}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    TIMEOUT 60)
    if(NOT EXISTS "${WORK}/opened")
      string(APPEND failures "xdg-open did not run the installed launcher (${rc}): ${out}${err}\n")
    else()
      file(STRINGS "${WORK}/opened" opened)
      if(NOT rc EQUAL 0 OR NOT opened STREQUAL "--from-url;${link}")
        string(APPEND failures "xdg-open gave ${rc} and ran the launcher with: ${opened}\n")
      endif()
    endif()
  endif()
endif()

if(failures)
  file(READ "${entry}" text)
  message(FATAL_ERROR "${failures}the entry:\n${text}")
endif()
