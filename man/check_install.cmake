# cmake -DBUILD_DIR=... -DPREFIX=... -DCONFIG=... -DBINDIR=... -DMANDIR=...
#       -DEXE=... -DSOURCE_DIR=... -P check_install.cmake
#
# Installs the build BUILD_DIR into the empty directory PREFIX, as a sysop
# would with cmake --install, and checks that the two programs and the three
# manual pages are there, the pages as they stand in SOURCE_DIR. PREFIX is
# removed again when all is well.
file(REMOVE_RECURSE ${PREFIX})
set(config_option)
if(CONFIG)
  set(config_option --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} ${config_option}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed (${status}):\n${out}${err}")
endif()

set(missing)
foreach(program daemon hdrdump)
  set(file ${PREFIX}/${BINDIR}/${program}${EXE})
  if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
    list(APPEND missing ${file})
  endif()
endforeach()
foreach(page man1/daemon.1 man1/hdrdump.1 man5/fidomail.5)
  set(file ${PREFIX}/${MANDIR}/${page})
  get_filename_component(name ${page} NAME)
  if(NOT EXISTS ${file})
    list(APPEND missing ${file})
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/${name} ${file}
                    RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
      list(APPEND missing "${file} (not the same as ${SOURCE_DIR}/${name})")
    endif()
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " list)
  message(FATAL_ERROR "cmake --install put these not in place:\n  ${list}\n${out}")
endif()
file(REMOVE_RECURSE ${PREFIX})
