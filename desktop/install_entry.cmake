# Run by `cmake --install`: writes the desktop entry with the launcher's
# installed path and installs it. The path is known only now (--prefix), and
# a user prefix's bin/ is often not on the PATH of the desktop session that
# opens links, so the entry names the program by its full path.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/kelp-plugin-bridge-launch")
# Debian's xdg-open outside a desktop session (no DESKTOP_SESSION, as under
# a bare window manager) reads Exec itself: it takes the first word up to a
# space as the program, quotes and all, and looks that up. So a path that
# needs no quoting is written bare, which that reader and every desktop's
# reader run alike. A path with a character the entry format reserves (a
# space, a quote, "$" ...) can only be written quoted, which desktops run and
# that reader cannot: say so.
if(exec MATCHES "[] \t\n\"'\\><~|&;$*?#()`%[]")
  message(WARNING "The launcher's path ${exec} holds a character that the desktop entry must quote. "
                  "Desktops run it, but xdg-open outside a desktop session cannot: links to the bridge will not "
                  "start it there. Install into a prefix without spaces or shell characters to avoid this.")
  # The entry format quotes an argument in double quotes with ", `, $ and \
  # escaped by a backslash, and then escapes every backslash once more as a
  # string value; "%" is doubled, as everywhere in Exec.
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REGEX REPLACE "([\"`$])" "\\\\\\1" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  set(EXEC "\"${exec}\"")
else()
  set(EXEC "${exec}")
endif()
configure_file("${KELP_ENTRY_TEMPLATE}" "${KELP_ENTRY_FILE}" @ONLY)
file(INSTALL "${KELP_ENTRY_FILE}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
