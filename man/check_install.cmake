# cmake -DBUILD_DIR=... -DPREFIX=... -DCONFIG=... -DBINDIR=... -DMANDIR=...
#       -DEXE=... -DSOURCE_DIR=... [-DTEXT_PAGES_DIR=...] -P check_install.cmake
#
# Installs the build BUILD_DIR into the empty directory PREFIX, as a sysop
# would with cmake --install, and checks that the two programs and the three
# manual pages are there, the pages as they stand in SOURCE_DIR; or, with
# TEXT_PAGES_DIR (Windows), the pages as text in that folder, each beginning
# with its title. PREFIX is removed again when all is well.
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
  if(TEXT_PAGES_DIR)
    # daemon.1 as text begins "DAEMON(1)".
    set(file ${PREFIX}/${TEXT_PAGES_DIR}/${name}.txt)
    string(REGEX MATCH "^(.*)\\.(.)$" title ${name})
    string(TOUPPER ${CMAKE_MATCH_1} title)
    set(title "${title}(${CMAKE_MATCH_2})")
    if(NOT EXISTS ${file})
      list(APPEND missing ${file})
    else()
      file(STRINGS ${file} first LIMIT_COUNT 1)
      string(FIND "${first}" "${title} " at)
      if(NOT at EQUAL 0)
        list(APPEND missing "${file} (begins \"${first}\", not with ${title})")
      endif()
    endif()
  elseif(NOT EXISTS ${file})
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
