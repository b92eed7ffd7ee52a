# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). This
# CPack writes the builder's user and group into a .tar.gz, and tar run as
# root keeps them: a sysop unpacking into /opt would leave the programs,
# which root may run from cron or systemd, writable by whoever built them.
# So each .tar.gz is made anew with root as the owner of every entry.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  execute_process(COMMAND tar -xpzf ${package} -C ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar --owner=0 --group=0 --numeric-owner -czf ${package} -C ${tree} fidomail
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
