# Run by `cmake --install`: writes the desktop entry with the launcher's
# installed path and installs it. The path is known only now (--prefix), and
# a user prefix's bin/ is often not on the PATH of the desktop session that
# opens links, so the entry names the program by its full path.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/kelp-plugin-bridge-launch")
# The entry format quotes an argument in double quotes with ", `, $ and \
# escaped by a backslash, and then escapes every backslash once more as a
# string value.
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REGEX REPLACE "([\"`$])" "\\\\\\1" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
set(EXEC "\"${exec}\"")
configure_file("${KELP_ENTRY_TEMPLATE}" "${KELP_ENTRY_FILE}" @ONLY)
file(INSTALL "${KELP_ENTRY_FILE}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
