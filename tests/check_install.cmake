# `cmake --install --prefix` must put the tool, its manual page and its plug-in under the prefix
# and nothing elsewhere; the `client` component the library alone into the installing user's
# plug-in folder.
# docs/release.md must say what the library asks of a listener's machine.
file(REMOVE_RECURSE "${DEST}")
set(home "${DEST}/home")
file(MAKE_DIRECTORY "${home}")

function(expect_files root expected what)
  file(GLOB_RECURSE found RELATIVE "${root}" "${root}/*")
  list(SORT found)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${what}: expected ${expected}, found ${found}")
  endif()
endfunction()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "HOME=${home}"
          "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${DEST}/prefix"
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix failed: ${status}")
endif()
set(expected "prefix/lib/calmcrest/${LIBRARY}")
if(TOOL)
  list(APPEND expected "prefix/bin/calmcrest-audition" "prefix/share/man/man1/calmcrest-audition.1")
endif()
expect_files("${DEST}" "${expected}" "install with a prefix")
# The manual page is the tool's help, its exit statuses and examples each a section of the page.
if(TOOL)
  file(READ "${DEST}/prefix/share/man/man1/calmcrest-audition.1" page)
  foreach(part ".TH CALMCREST-AUDITION \"1\"" ".SH \"EXIT STATUS\"" ".SH EXAMPLES" "\\-\\-even")
    string(FIND "${page}" "${part}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the installed manual page lacks ${part}")
    endif()
  endforeach()
endif()

# Into the plug-in folder of whoever installs, found when installing; a set folder is staged.
if(PLUGIN_DIR)
  set(environment "DESTDIR=${DEST}/stage")
  set(expected "stage${PLUGIN_DIR}/${LIBRARY}")
else()
  set(environment "HOME=${home}")
  set(expected "home/.ts3client/plugins/${LIBRARY}")
endif()
file(REMOVE_RECURSE "${DEST}/prefix")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${environment}
          "${CMAKE_COMMAND}" --install "${BUILD}" --component client
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --component client failed: ${status}")
endif()
expect_files("${DEST}" "${expected}" "install into the client's folder")

# What the library needs from the listener's system, by symbol version. docs/release.md names what
# the release library asks for (tests/release/check_needs holds it to that); its Qt node comes from
# our build settings and is the same here, while the C and C++ library versions are this system's.
execute_process(COMMAND "${OBJDUMP}" -T "${DEST}/${expected}" OUTPUT_VARIABLE symbols
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -T failed: ${status}")
endif()
file(READ "${NEEDS_DOC}" readme)
set(newest 0)
string(REGEX MATCHALL "[( ]Qt_[0-9.]+" asked "${symbols}")
foreach(version ${asked})
  string(REGEX REPLACE "^.*_" "" version "${version}")
  if(version VERSION_GREATER newest)
    set(newest "${version}")
  endif()
endforeach()
if(NOT readme MATCHES "`Qt_([0-9.]+)`")
  message(FATAL_ERROR "${NEEDS_DOC} does not say which Qt the library needs")
endif()
if(NOT CMAKE_MATCH_1 VERSION_EQUAL newest)
  message(FATAL_ERROR "the library asks for Qt_${newest}; ${NEEDS_DOC} says Qt_${CMAKE_MATCH_1}")
endif()
file(REMOVE_RECURSE "${DEST}")
