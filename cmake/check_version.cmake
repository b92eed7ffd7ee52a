# cmake -DVERSION=... -DPAGES=page;... -DCHANGELOG=... -P check_version.cmake
#
# A release names its version in three places besides project(): the title
# line of every manual page ("fidomail 1.0.0"), and the first entry of the
# changelog ("## 1.0.0 ..."). A version raised in one place and not in the
# others fails here.
set(failed FALSE)
foreach(page IN LISTS PAGES)
  file(STRINGS ${page} title REGEX "^\\.TH ")
  if(NOT title MATCHES "^\\.TH [A-Z]+ [0-9] [0-9-]+ \"fidomail ([^\"]*)\"")
    message("${page}: no title line .TH NAME SECTION DATE \"fidomail VERSION\": ${title}")
    set(failed TRUE)
  elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message("${page}: the title line has version ${CMAKE_MATCH_1}, project() has ${VERSION}")
    set(failed TRUE)
  endif()
endforeach()
file(STRINGS ${CHANGELOG} entries REGEX "^## ")
list(GET entries 0 latest)
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT latest MATCHES "^## ${version_pattern}( |$)")
  message("${CHANGELOG}: the latest entry is \"${latest}\", not version ${VERSION}")
  set(failed TRUE)
endif()
if(failed)
  message(FATAL_ERROR "the version is not the same everywhere")
endif()
