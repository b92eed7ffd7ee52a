# Run by cpack for each generator on the files it is about to pack, after
# the install into its staging directory (CPACK_PRE_BUILD_SCRIPTS).
if(CPACK_GENERATOR STREQUAL "ZIP")
  # The text files (the guide, the licence, the changelog, the manual pages
  # as text and the batch file) get CR LF line ends, which every Windows
  # editor shows as lines (Notepad before Windows 10 1809 shows LF alone as
  # one long line) and cmd reads a batch file by.
  file(GLOB_RECURSE texts ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.txt
                          ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.md
                          ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.cmd)
  if(NOT texts)
    message(FATAL_ERROR "No text file in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  foreach(text IN LISTS texts)
    file(READ ${text} content)
    string(REPLACE "\r\n" "\n" content "${content}")
    string(REPLACE "\n" "\r\n" content "${content}")
    file(WRITE ${text} "${content}")
  endforeach()
else()
  # The programs, already stripped, lose the compilers' notes too, as
  # Debian's own programs do: nothing runs them.
  file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*)
  list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
  if(NOT programs)
    message(FATAL_ERROR "No program in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  execute_process(COMMAND ${CPACK_STRIP_PROGRAM} --remove-section=.comment --remove-section=.note
                          ${programs}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
