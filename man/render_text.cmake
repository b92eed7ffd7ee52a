# cmake -DGROFF=... -DPAGE=... -DTEXT=... -P render_text.cmake
#
# Writes the manual page PAGE as plain text to TEXT, as man would show it on
# a terminal but without bold or underlining, for systems without man.
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE}
                OUTPUT_FILE ${TEXT}.new RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  file(REMOVE ${TEXT}.new)
  message(FATAL_ERROR "groff could not render ${PAGE} (${status}):\n${err}")
endif()
file(RENAME ${TEXT}.new ${TEXT})
