# Per generator: the .deb installs below /opt/tovx; the archives hold the
# tree itself under one top folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /opt/tovx)
endif()
