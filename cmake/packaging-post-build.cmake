# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS),
# which it makes with the builder's user and group, the build's times and
# the builder's umask: a sysop unpacking the .tar.gz into /opt as root would
# leave the programs, which root may run from cron or systemd, writable by
# whoever built them, and no two builds would give the same bytes. So each
# package is made anew, every entry owned by root, its permission bits
# those the install gave, every time that of the commit it was built from
# (SOURCE_DATE_EPOCH when the builder sets it, as Debian's tools read it),
# the entries sorted by name: two builds of one commit give the same bytes,
# whichever directories they are built in.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CPACK_FIDOMAIL_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    # Sources without their history (an unpacked source archive): the time
    # of the changelog, the last file a release changes.
    file(TIMESTAMP ${CPACK_FIDOMAIL_SOURCE_DIR}/CHANGELOG.md epoch "%s" UTC)
  endif()
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    execute_process(COMMAND tar -xpzf ${package} -C ${tree} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
                            --mode=u+rwX,go+rX,go-w --mtime=@${epoch} -cf - -C ${tree} fidomail
                    COMMAND gzip -9n
                    OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
  elseif(package MATCHES "\\.zip$")
    # Info-ZIP's zip with -X stores no owner and no extended times, and with
    # TZ=UTC a DOS time that is the same in every time zone; the folder
    # itself is no entry, so the builder's umask leaves no trace.
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    file(MAKE_DIRECTORY ${tree})
    execute_process(COMMAND unzip -q ${package} -d ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
    list(SORT entries)
    foreach(entry IN LISTS entries)
      if(entry MATCHES "\\.exe$")
        # The strip of CPack stamped the programs' PE headers with the time
        # of the build (and a checksum over it): stripped again, they carry
        # the commit's time, as binutils reads it from SOURCE_DATE_EPOCH.
        execute_process(COMMAND env SOURCE_DATE_EPOCH=${epoch} ${CPACK_STRIP_PROGRAM}
                                ${tree}/${entry}
                        COMMAND_ERROR_IS_FATAL ANY)
        file(CHMOD ${tree}/${entry} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      else()
        file(CHMOD ${tree}/${entry} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      execute_process(COMMAND touch -h -d @${epoch} ${tree}/${entry} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    string(REPLACE ";" "\n" list "${entries}")
    file(WRITE ${package}.list "${list}\n")
    file(REMOVE ${package})
    execute_process(COMMAND env TZ=UTC zip -X -D -q -@ ${package}
                    WORKING_DIRECTORY ${tree} INPUT_FILE ${package}.list
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree} ${package}.list)
  elseif(package MATCHES "\\.deb$")
    execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/packaging-deb.sh ${package}
                            ${CPACK_FIDOMAIL_SOURCE_DIR} ${epoch}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
