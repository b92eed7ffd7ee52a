# The packages, made by CPack from a build without tests (the release
# presets): on Linux a .tar.gz of the tree /opt/fidomail, for a machine
# without dpkg, and a .deb that installs where Debian keeps each thing, the
# daemon as /usr/bin/fidomail-daemon beside Debian's unrelated package
# "daemon", with its systemd units (see packaging-deb.sh); on Windows a .zip
# of one folder with the programs, the sysop's guide as README.txt, the
# licence, the changelog, the manual pages as text, the example batch file
# and the probe of what only real Windows shows.
# The project has no mail address of its own, and the .deb needs one in its
# Maintainer field: the default is one under the reserved top-level domain
# .invalid, which no mail ever reaches and which nobody can take for a real
# address. Faults go to the issue tracker. Whoever builds the packages for
# others to install gives the address that answers for them.
set(FIDOMAIL_CONTACT "fidomail authors <no-address@fidomail.invalid>" CACHE STRING
    "Who answers for the packages: the Maintainer of the .deb, Name <address>")

set(CPACK_PACKAGE_NAME fidomail)
set(CPACK_PACKAGE_VENDOR "the fidomail authors")
set(CPACK_PACKAGE_CONTACT "${FIDOMAIL_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "daemon makes one pass over the stored messages (*.MSG) in the mail area\n"
       "of a FidoNet-style BBS: it returns mail for users whom the BBS doesn't\n"
       "know to its senders, and replaces nicknames by the users' names.\n"
       "hdrdump prints the header of one message file.\n"
       "The daemon is installed as fidomail-daemon, beside Debian's unrelated\n"
       "package daemon, with systemd units that route each mail area as soon as\n"
       "the tosser writes into it, enabled for no area until the sysop says so.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/")
# Each archive unpacks to one folder "fidomail": /opt/fidomail from
# "tar -xzf ... -C /opt", C:\fidomail from a zip unpacked into C:\.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging-generator.cmake)
# The zip's text files get CR LF line ends, the Linux programs lose the
# compilers' notes.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-pre-build.cmake)
set(CPACK_STRIP_PROGRAM ${CMAKE_STRIP})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME fidomail-${PROJECT_VERSION}-windows-x86_64)
  # The zip is made anew from what CPack made, the same bytes from every
  # build of one commit (see packaging-post-build.cmake).
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-post-build.cmake)
  set(CPACK_FIDOMAIL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/fidomail)
  set(CPACK_PACKAGE_FILE_NAME fidomail-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The .deb and the .tar.gz are made anew from what CPack made: the same
  # bytes from every build of one commit, and the .deb laid out as Debian's
  # own packages are (see packaging-post-build.cmake and packaging-deb.sh).
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging-post-build.cmake)
  set(CPACK_FIDOMAIL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
endif()
include(CPack)
