# `cmake --install` must put the library into the client's plug-in folder (staged under DEST).
file(REMOVE_RECURSE "${DEST}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${DEST}" "${CMAKE_COMMAND}" --install "${BUILD}"
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
if(NOT EXISTS "${DEST}${PLUGIN_DIR}/${LIBRARY}")
  message(FATAL_ERROR "${LIBRARY} is not in ${PLUGIN_DIR}")
endif()
file(GLOB_RECURSE installed RELATIVE "${DEST}" "${DEST}/*")
list(LENGTH installed count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "installed more than the library: ${installed}")
endif()
file(REMOVE_RECURSE "${DEST}")
