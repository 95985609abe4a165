# Read by cpack for each generator: the Debian package installs under /usr; the source package
# keeps the tree's own layout.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
