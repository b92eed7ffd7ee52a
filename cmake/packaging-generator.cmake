# Read by cpack for each generator in turn: an archive holds the tree of
# /opt/fidomail (or C:\fidomail) under the one folder "fidomail".
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  set(CPACK_PACKAGING_INSTALL_PREFIX /fidomail)
endif()
