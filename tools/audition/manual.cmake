# calmcrest-audition(1), made by help2man from the tool's own --help and --version so that the
# page cannot drift from the tool. help2man heads a section of its own only for the names it
# knows; the help's "Exit status:" becomes the page's EXIT STATUS.
execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1
          "--name=play recordings through the Calmcrest plug-in and measure them" "${TOOL}"
  OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${TOOL}: ${status}")
endif()
string(REPLACE ".SS \"Exit status:\"" ".SH \"EXIT STATUS\"" page "${page}")
if(NOT page MATCHES "\\.SH \"EXIT STATUS\"" OR NOT page MATCHES "\\.SH EXAMPLES")
  message(FATAL_ERROR "the help of ${TOOL} gave no exit statuses or examples to the manual page")
endif()
file(WRITE "${OUT}" "${page}")
