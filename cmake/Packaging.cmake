# What `cmake --install` puts beside brinmoss-diff (cli/CMakeLists.txt installs the program, its
# video module, manual page and completion: component "cli"), and the Debian package of them.

# The Windows program, when it was built (the one named to the build, else scripts/build-windows.sh's
# dist/Brinmoss.exe if it is there at install time): a file to copy to Windows, so a data file
# here. It is not part of the Debian package, which holds the command-line tool alone.
if(BRINMOSS_WINDOWS_PROGRAM)
  set(windows_program ${BRINMOSS_WINDOWS_PROGRAM})
else()
  set(windows_program ${PROJECT_SOURCE_DIR}/dist/Brinmoss.exe)
endif()
install(FILES ${windows_program} DESTINATION ${CMAKE_INSTALL_DATADIR}/brinmoss COMPONENT windows OPTIONAL)

# `cpack -G DEB` in the build folder: brinmoss-diff_VERSION_amd64.deb, installing into /usr.
# Its dependencies are read from the binaries by dpkg-shlibdeps (dpkg-dev), never listed here.
set(CPACK_PACKAGE_NAME brinmoss-diff)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brinmoss")
set(CPACK_PACKAGE_CONTACT "Brinmoss developers <brinmoss@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shows where two videos differ")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "brinmoss-diff compares two videos, or two still images, frame by frame and pixel by pixel "
    "and writes where they differ: a difference video or image, per-frame statistics (CSV or "
    "JSON), an HTML report, and an exit status for scripts and CI. It compares many pairs at "
    "once from a CSV list, also as shards across machines or a Slurm cluster.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};cli;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The video module is a private library of the program, not one for other packages to link.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_GENERATOR DEB)
include(CPack)
