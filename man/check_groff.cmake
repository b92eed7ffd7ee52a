# cmake -DPAGES=page;... -P check_groff.cmake
#
# Runs groff -ww -z -man over each page: every warning on, no output made.
# A page passes only when groff succeeds and prints nothing.
find_program(GROFF groff)
if(NOT GROFF)
  message(FATAL_ERROR "groff is not installed (Debian: apt-get install groff-base)")
endif()
set(failed FALSE)
foreach(page IN LISTS PAGES)
  execute_process(COMMAND ${GROFF} -ww -z -man ${page}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message("${page}: groff -ww -z -man exit status ${status}\n${out}${err}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "groff warns about a manual page")
endif()
