# Build helpers. Every library names its sources: a folder may hold one file
# per system or per backend side by side, and CMake picks the ones this build
# uses. kelp_check_sources() then makes sure no file under src/ was simply
# forgotten.

# The source files under src/ that this configuration leaves out on purpose
# (other systems, other backends, formats switched off), as absolute paths,
# and whole folders left out the same way.
define_property(GLOBAL PROPERTY KELP_UNBUILT_SOURCES
  BRIEF_DOCS "Source files left out of this build on purpose" FULL_DOCS "See cmake/kelp.cmake.")
define_property(GLOBAL PROPERTY KELP_UNBUILT_DIRS
  BRIEF_DOCS "Source folders left out of this build on purpose" FULL_DOCS "See cmake/kelp.cmake.")

# kelp_backend_option(NAME DOC DEFAULT VALUE...): a cache string that must be
# one of the VALUEs; anything else stops the configure with a sentence.
function(kelp_backend_option name doc default)
  set(values ${ARGN})
  list(JOIN values " or " choices)
  set(${name} ${default} CACHE STRING "${doc}: ${choices}")
  set_property(CACHE ${name} PROPERTY STRINGS ${values})
  if(NOT ${name} IN_LIST values)
    message(FATAL_ERROR "${name} must be ${choices}, not \"${${name}}\".")
  endif()
endfunction()

# kelp_optional_format(NAME DOC DEFAULT): a plug-in format a build can leave
# out, one row each: the switch KELP_<NAME> (upper case), on by DEFAULT, its
# folder src/plugins/NAME/ and, in the build config, KELP_BUILD_<NAME> (0 or 1)
# for its row of src/formats/format_facts.cpp and its entry in the table of
# src/plugins/plugin_formats.cpp. Call before kelp_write_build_config.
define_property(GLOBAL PROPERTY KELP_OPTIONAL_FORMATS
  BRIEF_DOCS "Plug-in formats a build can leave out" FULL_DOCS "See kelp_optional_format.")
function(kelp_optional_format name doc default)
  string(TOUPPER ${name} upper)
  option(KELP_${upper} "${doc}" ${default})
  set_property(GLOBAL APPEND PROPERTY KELP_OPTIONAL_FORMATS ${name})
endfunction()

# kelp_write_build_config(TEMPLATE OUTPUT): the build config header, with
# @KELP_FORMAT_SWITCHES@ (a #define KELP_BUILD_<NAME> line per optional
# format) and @KELP_FORMAT_CONSTANTS@ (a bool k<Name> per optional format)
# filled in from the rows of kelp_optional_format.
function(kelp_write_build_config template output)
  get_property(formats GLOBAL PROPERTY KELP_OPTIONAL_FORMATS)
  set(KELP_FORMAT_SWITCHES "")
  set(KELP_FORMAT_CONSTANTS "")
  foreach(name IN LISTS formats)
    string(TOUPPER ${name} upper)
    string(SUBSTRING ${name} 0 1 first)
    string(SUBSTRING ${name} 1 -1 rest)
    string(TOUPPER ${first} first)
    if(KELP_${upper})
      set(on 1)
    else()
      set(on 0)
    endif()
    string(APPEND KELP_FORMAT_SWITCHES "#define KELP_BUILD_${upper} ${on}\n")
    string(APPEND KELP_FORMAT_CONSTANTS "inline constexpr bool k${first}${rest} = KELP_BUILD_${upper} != 0;\n")
  endforeach()
  configure_file(${template} ${output} @ONLY)
endfunction()

# kelp_optional_format_folders(): each optional format's folder under the
# calling folder (src/plugins/), added when its switch is on.
function(kelp_optional_format_folders)
  get_property(formats GLOBAL PROPERTY KELP_OPTIONAL_FORMATS)
  foreach(name IN LISTS formats)
    string(TOUPPER ${name} upper)
    kelp_optional_folder(KELP_${upper} ${name})
  endforeach()
endfunction()

# kelp_choose_sources(OUT SWITCH CASE FILE... [CASE FILE...]...): the FILEs
# (relative to the calling folder) of the case that equals the value of the
# variable SWITCH go into OUT; the files of every other case are recorded as
# left out on purpose. A token ending in .c, .cpp or .mm is a file, any other
# starts a case, and a case may have no files. A value without a case is not
# in this tree yet: the configure stops and says which value would work.
function(kelp_choose_sources out switch)
  set(value "${${switch}}")
  set(case "")
  set(cases "")
  set(chosen "")
  set(matched FALSE)
  foreach(token IN LISTS ARGN)
    if(token MATCHES "\\.(c|cpp|mm)$")
      if(case STREQUAL "")
        message(FATAL_ERROR "kelp_choose_sources: ${token} comes before any case")
      endif()
      set(file ${CMAKE_CURRENT_SOURCE_DIR}/${token})
      if(case STREQUAL value)
        list(APPEND chosen ${file})
      else()
        set_property(GLOBAL APPEND PROPERTY KELP_UNBUILT_SOURCES ${file})
      endif()
    else()
      set(case "${token}")
      list(APPEND cases "${token}")
      if(case STREQUAL value)
        set(matched TRUE)
      endif()
    endif()
  endforeach()
  if(NOT matched)
    file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    list(JOIN cases " or " existing)
    message(FATAL_ERROR
      "${switch}=${value}: ${where} has no \"${value}\" backend in this tree yet. "
      "Configure with -D${switch}=${existing}.")
  endif()
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()

# kelp_optional_folder(SWITCH FOLDER): adds the subfolder FOLDER when the
# boolean SWITCH is on (the folder must then exist), and records it as left
# out on purpose when it is off. For parts that are a folder of their own,
# such as a plug-in format.
function(kelp_optional_folder switch folder)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  if(${switch})
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      file(RELATIVE_PATH where ${CMAKE_SOURCE_DIR} ${dir})
      message(FATAL_ERROR "${switch}=ON: ${where}/ is not in this tree yet. Configure with -D${switch}=OFF.")
    endif()
    add_subdirectory(${folder})
  else()
    set_property(GLOBAL APPEND PROPERTY KELP_UNBUILT_DIRS ${dir})
  endif()
endfunction()

# kelp_add_library(NAME SOURCES FILE... [DEPS DEP...]): one static library per
# src/ folder from the files it names (relative to the calling folder), with
# src/ as its include root. With no files it is an interface library.
function(kelp_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs "")
  foreach(src IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE src)
    list(APPEND srcs ${src})
  endforeach()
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

# Whether path lies in a file or folder left out on purpose.
function(_kelp_unbuilt path out)
  get_property(files GLOBAL PROPERTY KELP_UNBUILT_SOURCES)
  get_property(dirs GLOBAL PROPERTY KELP_UNBUILT_DIRS)
  set(${out} FALSE PARENT_SCOPE)
  if(path IN_LIST files)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(dir IN LISTS dirs)
    cmake_path(IS_PREFIX dir "${path}" NORMALIZE inside)
    if(inside)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Every source file of every target defined in dir and below, made absolute.
function(_kelp_target_sources dir out)
  set(all "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(srcs ${target} SOURCES)
    get_target_property(base ${target} SOURCE_DIR)
    if(NOT srcs)
      continue()
    endif()
    foreach(src IN LISTS srcs)
      if(src MATCHES "^\\$<")
        continue()  # a generator expression: not a file of ours
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE src)
      list(APPEND all ${src})
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kelp_target_sources(${sub} more)
    list(APPEND all ${more})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# kelp_check_sources(): stops the configure when a source file under src/ is
# neither compiled into a target nor left out on purpose, so that a new file
# nobody listed cannot silently drop out of the build. The glob is checked
# again at every build, so a file added later re-runs this check.
function(kelp_check_sources)
  file(GLOB_RECURSE present CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.c ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.mm)
  _kelp_target_sources(${CMAKE_SOURCE_DIR} listed)
  set(missing "")
  foreach(file IN LISTS present)
    if(file IN_LIST listed)
      continue()
    endif()
    _kelp_unbuilt(${file} unbuilt)
    if(NOT unbuilt)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
      list(APPEND missing ${rel})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR
      "These source files are in no target's list; name each in its folder's CMakeLists.txt "
      "(or in a kelp_choose_sources case):\n  ${text}")
  endif()
endfunction()

# kelp_add_test_dir(NAME DIR [DEPS ...]): every *_test.cpp in DIR and its
# subfolders goes into one GoogleTest executable, its tests discovered by
# CTest. Tests mirror src/: the test of a source file or folder this build
# leaves out (tests/X/y_test.cpp for src/X/y.cpp, anything in tests/X/ for a
# left-out src/X/) is left out with it.
function(kelp_add_test_dir name dir)
  cmake_parse_arguments(ARG "" "LOCK" "DEPS" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(srcs "")
  foreach(test IN LISTS found)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${test})
    string(REGEX REPLACE "_test\\.cpp$" ".cpp" mirrored "${CMAKE_SOURCE_DIR}/src/${rel}")
    _kelp_unbuilt(${mirrored} unbuilt)
    if(NOT unbuilt)
      list(APPEND srcs ${test})
    endif()
  endforeach()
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
  # LOCK: a resource the executable's tests must not share with each other
  # at once (CTest runs them one by one, beside the other executables').
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${lock})
endfunction()
